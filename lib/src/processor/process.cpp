// The processing pass as a whole: the order of its steps, the early exit for
// modules without the signature section, and the pass's own log output.
#include <string_view>
#include <vector>

#include "zarvane/processor/processor.h"
#include "zarvane/processor/signature.h"
#include "zarvane/trace/trace.h"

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

Result<void, ProcessingError> run_pass(const Processor& /*processor*/, wasm::WasmModule& module) {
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

  // The steps that follow come with import patching, call replacement and
  // function processing: take the reference imports ("insert", "get",
  // "drop", "guard"), patch them with the table export name and the drop
  // hook, redirect calls and check guards, process the functions against the
  // records, and finally remove the items the module no longer uses.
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
