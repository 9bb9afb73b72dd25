// The helpers of the processing pass's tests, on top of the shared ones.
#include "pass_support.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "zarvane/testing/wabt.h"
#include "zarvane/wasm/printer.h"
#include "zarvane/wasm/reader.h"
#include "zarvane/wasm/writer.h"

namespace zarvane::testing {

Bytes wat(std::string_view text, bool all_features) {
  return wat2wasm(text, all_features ? "--debug-names --enable-all" : "--debug-names");
}

// The failure recorded here does not end the test, so callers must check the optional before using
// it. The error is only read when the expectation fails.
std::optional<wasm::WasmModule> read(const Bytes& bytes) {
  Result<wasm::WasmModule, wasm::WasmError> module = wasm::read_module(bytes);
  EXPECT_TRUE(module.ok()) << module.error().message();
  if (!module) return std::nullopt;
  return std::move(*module);
}

std::optional<wasm::WasmModule> guest(std::string_view text, std::string_view section, bool all_features) {
  Bytes bytes = wat(text, all_features);
  // Empty bytes mean that wat2wasm rejected the text and the failure is already recorded; going on
  // would only add a second, misleading one from the reader.
  if (bytes.empty()) return std::nullopt;
  return read(with_custom_section(std::move(bytes), "__externrefs", section));
}

// The first match wins and unnamed functions never match. When nothing matches, the test goes on
// with a default handle.
wasm::FuncHandle function_named(const wasm::WasmModule& module, std::string_view name) {
  for (wasm::FuncHandle f : module.function_handles())
    if (module.function_name(f) == name) return f;
  ADD_FAILURE() << "no function named " << name;
  return wasm::FuncHandle();
}

std::string body_text(wasm::WasmModule& module, wasm::FuncHandle f) { return wasm::print_function(module, f); }

std::vector<uint32_t> offsets_of(wasm::WasmModule& module, wasm::FuncHandle f, wasm::Op op,
                                 std::optional<uint32_t> imm) {
  std::vector<uint32_t> out;
  wasm::Body& body = module.body(f);
  for (uint32_t s = 0; s < body.seq_count(); ++s) {
    std::span<const wasm::Instr> instrs = body.instrs(wasm::SeqHandle(s));
    // Offsets run parallel to the instructions of a sequence, so one index serves both.
    for (size_t i = 0; i < instrs.size(); ++i)
      if (instrs[i].op == op && (!imm || instrs[i].imm == *imm)) out.push_back(body.offsets(wasm::SeqHandle(s))[i]);
  }
  // Sequences are visited by number, which need not follow the code when blocks nest; sorting
  // makes `.at(0)` the first occurrence.
  std::sort(out.begin(), out.end());
  return out;
}

Bytes write_checked(const wasm::WasmModule& module) {
  Bytes bytes = wasm::write_module(module);
  Result<wasm::WasmModule, wasm::WasmError> again = wasm::read_module(bytes);
  EXPECT_TRUE(again.ok()) << "our reader rejects the output: " << again.error().message();
  // An empty string means the validator had no complaint.
  EXPECT_EQ(wasm_validate(bytes, "--enable-all"), "");
  return bytes;
}

}  // namespace zarvane::testing
