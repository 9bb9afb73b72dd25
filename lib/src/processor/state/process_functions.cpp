// Function processing: records resolve to functions, the functions whose
// call leaves a reference are known, recorded imports and exports get their
// new signatures, and every other local function is transformed.
#include <string>

#include "reference_flow.h"
#include "state.h"
#include "zarvane/trace/trace.h"
#include "zarvane/wasm/validate.h"

namespace zarvane {

namespace {

using wasm::FuncHandle;

constexpr const char* kTarget = "zarvane::processor::state";

}  // namespace

Result<void, ProcessingError> process_functions(wasm::WasmModule& module, const PatchedFunctions& patched,
                                                const std::vector<FunctionRecord>& records,
                                                const FunctionSet& guarded_fns, ChangedFunctions& changed) {
  ZARVANE_SPAN(span, trace::Level::Info, kTarget, "process_functions");
  std::vector<std::optional<FuncHandle>> handles;
  handles.reserve(records.size());
  std::optional<wasm::NameIndex> names;
  if (!records.empty()) names.emplace(module);
  for (const FunctionRecord& record : records) {
    Result<std::optional<FuncHandle>, ProcessingError> handle = function_id(module, *names, record);
    if (!handle) return fail(std::move(handle).error());
    handles.push_back(*handle);
  }

  FunctionSet ref_returning_fns(module.function_slots(), false);
  if (patched.get_fn) ref_returning_fns[patched.get_fn->id] = true;
  for (size_t i = 0; i < records.size(); ++i) {
    if (!handles[i]) continue;
    const FunctionRecord& record = records[i];
    FuncHandle f = *handles[i];
    // The single result's bit is the slice's last one.
    const BitSlice& bits = record.ref_bits;
    if (module.func_type(module.function_type(f)).results.size() == 1 && bits.bit_len > 0 &&
        bits.bit(bits.bit_len - 1))
      ref_returning_fns[f.id] = true;
    if (record.kind.is_import()) {
      Result<void, ProcessingError> done = transform_import(module, record, f);
      if (!done) return done;
    }
  }

  // The last record of each function counts. Every recorded function gets a
  // new signature.
  std::vector<int32_t> record_of(module.function_slots(), -1);
  FunctionSet retyped_fns(module.function_slots(), false);
  for (size_t i = 0; i < records.size(); ++i) {
    if (!handles[i]) continue;
    record_of[handles[i]->id] = static_cast<int32_t>(i);
    retyped_fns[handles[i]->id] = true;
  }

  // Where references go in and out of calls once the pass is done: the
  // insert and get replacements and the recorded functions.
  RefPositions positions(module.function_slots());
  if (patched.insert_fn) positions.set(*patched.insert_fn, std::vector<bool>{true, false});
  if (patched.get_fn) positions.set(*patched.get_fn, std::vector<bool>{false, true});
  for (uint32_t f = 0; f < record_of.size(); ++f) {
    if (record_of[f] < 0) continue;
    const BitSlice& bits = records[record_of[f]].ref_bits;
    std::vector<bool> marks(bits.bit_len);
    bool any = false;
    for (size_t i = 0; i < bits.bit_len; ++i) any |= marks[i] = bits.bit(i);
    if (any) positions.set(FuncHandle(f), marks);
  }

  for (FuncHandle f : module.local_function_handles()) {
    Result<void, ProcessingError> done =
        record_of[f.id] >= 0
            ? transform_export(module, records[record_of[f.id]], f, ref_returning_fns, changed, &positions)
            : transform_local_fn(module, f, ref_returning_fns, retyped_fns, contains(guarded_fns, f), changed,
                                 &positions);
    if (!done) return done;
  }
  return {};
}

Result<void, ProcessingError> validate_changed(wasm::WasmModule& module, const ChangedFunctions& changed) {
  for (FuncHandle f : changed.list()) {
    if (!module.function_live(f) || !module.is_local(f)) continue;
    Result<void, wasm::WasmError> valid = wasm::apply_check(module, f, wasm::check_function(module, f));
    if (valid) continue;
    std::optional<std::string> name;
    if (std::optional<std::string_view> n = module.function_name(f)) name = std::string(*n);
    return fail(ProcessingError(ProcessingError::InvalidFunction{std::move(name), std::move(valid).error()}));
  }
  return {};
}

}  // namespace zarvane
