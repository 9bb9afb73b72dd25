// The processing pass as a whole: the order of its steps, the early exit for
// modules without the signature section, and the pass's own log output.
#include <string_view>
#include <vector>

#include "functions.h"
#include "state/state.h"
#include "zarvane/processor/processor.h"
#include "zarvane/processor/signature.h"
#include "zarvane/trace/trace.h"
#include "zarvane/wasm/remove_unused.h"

namespace zarvane {

namespace {

constexpr const char* kTarget = "zarvane::processor";
constexpr std::string_view kSectionName = "__externrefs";

// The index of the first custom section named exactly kSectionName.
std::optional<uint32_t> find_signature_section(const wasm::WasmModule& module) {
  const std::vector<wasm::CustomSection>& sections = module.custom_sections();
  for (uint32_t i = 0; i < sections.size(); ++i)
    if (sections[i].name == kSectionName) return i;
  return std::nullopt;
}

// Whether anything outside function code still names the function behind
// `guard` (an export, the start function, an element segment, an
// initialiser); uses in code are found by call replacement.
bool named_outside_code(const wasm::WasmModule& module, wasm::FuncHandle f) {
  auto in_expr = [&](const wasm::ConstExpr& e) {
    for (uint32_t i = 0; i < e.size(); ++i)
      if (e[i].op == wasm::Op::RefFunc && e[i].index == f.id) return true;
    return false;
  };
  for (wasm::ExportHandle e : module.export_handles()) {
    const wasm::Export& ex = module.get_export(e);
    if (ex.kind == wasm::ExternKind::Func && ex.item == f.id) return true;
  }
  if (module.start() && *module.start() == f) return true;
  for (uint32_t i = 0; i < module.elem_slots(); ++i) {
    if (!module.elem_live(wasm::ElemHandle(i))) continue;
    const wasm::ElemSegment& s = module.elem(wasm::ElemHandle(i));
    for (wasm::FuncHandle g : s.funcs)
      if (g == f) return true;
    for (const wasm::ConstExpr& e : s.exprs)
      if (in_expr(e)) return true;
  }
  for (uint32_t i = 0; i < module.global_slots(); ++i)
    if (module.global_live(wasm::GlobalHandle(i)) && in_expr(module.global(wasm::GlobalHandle(i)).init)) return true;
  for (uint32_t i = 0; i < module.table_slots(); ++i)
    if (module.table_live(wasm::TableHandle(i)) && module.table(wasm::TableHandle(i)).init &&
        in_expr(*module.table(wasm::TableHandle(i)).init))
      return true;
  return false;
}

Result<void, ProcessingError> run_pass(const Processor& processor, wasm::WasmModule& module) {
  std::optional<uint32_t> section = find_signature_section(module);
  if (!section) {
    ZARVANE_EVENT(trace::Level::Info, kTarget, "module contains no custom section; skipping");
    return {};
  }
  // The payload stays owned by the module, so the records may refer into it
  // for the rest of the pass. Further sections of the same name stay.
  std::span<const uint8_t> payload = module.remove_custom_section(*section);
  Result<std::vector<FunctionRecord>, ReadError> records = read_signature_section(payload);
  if (!records) return fail(ProcessingError(ProcessingError::Read{std::move(records).error()}));
  ZARVANE_EVENT(trace::Level::Info, kTarget, "parsed custom section", trace::field("functions.len", records->size()));

  ReferenceImports imports;
  {
    auto take = [&](std::string_view name, std::optional<wasm::FuncHandle>& out,
                    wasm::ImportHandle* taken) -> Result<void, ProcessingError> {
      Result<std::optional<wasm::FuncHandle>, ProcessingError> f = take_reference_import(module, name, taken);
      if (!f) return fail(std::move(f).error());
      out = *f;
      return {};
    };
    ZARVANE_TRY(take("insert", imports.insert, nullptr));
    ZARVANE_TRY(take("get", imports.get, nullptr));
    ZARVANE_TRY(take("drop", imports.drop, nullptr));
    ZARVANE_TRY(take("guard", imports.guard, &imports.guard_import));
  }
  ZARVANE_TRY(check_reference_imports_unused(module, imports));
  if (processor.table_export_name && module.find_export(*processor.table_export_name).valid())
    return fail(ProcessingError(ProcessingError::ExportNameTaken{std::string(*processor.table_export_name)}));

  PatchedFunctions patched =
      patch_imports(module, imports, processor.table_export_name, processor.drop_hook, processor.slots);
  ChangedFunctions changed;
  for (const auto& [from, to] : patched.replacements) changed.add(to);
  redirect_declarations(module, patched.replacements);

  bool guard_named_in_code = false;
  Result<FunctionSet, ProcessingError> guarded = replace_functions(module, patched, changed, &guard_named_in_code);
  if (!guarded) return fail(std::move(guarded).error());
  ZARVANE_TRY(process_functions(module, patched, *records, *guarded, changed));

  // A guard function that is still named keeps its import, so that the
  // output stays valid and links as before.
  if (patched.guard_fn && (guard_named_in_code || named_outside_code(module, *patched.guard_fn)))
    module.restore_import(imports.guard_import);

  wasm::remove_unused_items(module);
  return validate_changed(module, changed);
}

}  // namespace

Result<void, ProcessingError> Processor::process(wasm::WasmModule& module) const {
  ZARVANE_SPAN(span, trace::Level::Info, kTarget, "process");
  Result<void, ProcessingError> result = run_pass(*this, module);
  if (!result.ok())
    ZARVANE_EVENT(trace::Level::Error, kTarget, trace::field("error", trace::display(result.error().message())));
  return result;
}

}  // namespace zarvane
