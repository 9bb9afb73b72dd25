// The processing pass as a whole: the order of its steps, the early exit for
// modules without the signature section, and the pass's own log output.
#include <string_view>
#include <vector>

#include "functions.h"
#include "state/state.h"
#include "zarvane/processor/processor.h"
#include "zarvane/processor/signature.h"
#include "zarvane/trace/trace.h"
#include "zarvane/wasm/limits.h"
#include "zarvane/wasm/remove_unused.h"
#include "zarvane/wasm/validate.h"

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

// Custom sections that name functions by index or code by offset, which the
// pass changes: "linking" and "reloc.*" make a relocatable object file,
// which cannot be processed; the others (code metadata such as branch
// hints, V8's compilation hints) are only hints, and are dropped rather
// than left wrong. The name section is rewritten by the toolkit, the
// debugging sections are dropped by it, and the rest ("producers",
// "target_features", "dylink.0", "sourceMappingURL", ...) hold no indices.
bool relocation_section(std::string_view name) { return name == "linking" || name.starts_with("reloc."); }
bool stale_hint_section(std::string_view name) {
  return name.starts_with("metadata.code.") || name == "compilationHints";
}

Result<void, ProcessingError> drop_index_sections(wasm::WasmModule& module) {
  const std::vector<wasm::CustomSection>& sections = module.custom_sections();
  for (const wasm::CustomSection& c : sections)
    if (relocation_section(c.name)) return fail(ProcessingError(ProcessingError::RelocatableModule{std::string(c.name)}));
  for (uint32_t i = static_cast<uint32_t>(sections.size()); i-- > 0;) {
    if (!stale_hint_section(sections[i].name)) continue;
    ZARVANE_EVENT(trace::Level::Warn, kTarget, "dropped a custom section whose indices the pass changes",
                  trace::field("name", sections[i].name));
    module.remove_custom_section(i);
  }
  return {};
}

// Whether anything outside function code still names the function behind
// `guard` (an export, the start function, an element segment, an
// initialiser); uses in code are found by call replacement.
bool named_outside_code(const wasm::WasmModule& module, wasm::FuncHandle f) {
  return find_function_outside_code(module, [&](wasm::FuncHandle g, const FunctionPlace&) { return g == f; });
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
  ZARVANE_TRY(drop_index_sections(module));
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

  // Call replacement checks every body first, and leaves the changes to
  // the batches of function processing, which make the trees.
  bool guard_named_in_code = false;
  FunctionSet deferred;
  Result<FunctionSet, ProcessingError> guarded =
      replace_functions(module, patched, changed, &guard_named_in_code, &deferred);
  if (!guarded) return fail(std::move(guarded).error());
  ZARVANE_TRY(process_functions(module, patched, *records, *guarded, changed, deferred));

  // A guard function that is still named keeps its import, so that the
  // output stays valid and links as before.
  if (patched.guard_fn && (guard_named_in_code || named_outside_code(module, *patched.guard_fn)))
    module.restore_import(imports.guard_import);

  wasm::remove_unused_items(module);
  ZARVANE_TRY(validate_changed(module, changed));
  // What the writer makes of the module must be read again: every item
  // that holds a type still fits, and no count or size passed a limit.
  if (Result<void, wasm::WasmError> items = wasm::validate_module_items(module); !items)
    return fail(ProcessingError(ProcessingError::InvalidOutput{std::move(items).error()}));
  if (Result<void, wasm::WasmError> limits = wasm::check_limits(module); !limits)
    return fail(ProcessingError(ProcessingError::InvalidOutput{std::move(limits).error()}));
  return {};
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
