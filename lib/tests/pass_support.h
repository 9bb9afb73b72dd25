// Helpers of the processing pass's tests: fixtures from WAT text, guests
// with a signature section, bodies as text, and the checks every processed
// module must pass. Records, byte helpers and the wabt peers are the shared
// ones (zarvane/testing/).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarvane/processor/errors.h"
#include "zarvane/testing/bytes.h"
#include "zarvane/testing/processor.h"
#include "zarvane/wasm/module.h"

namespace zarvane::testing {

// The module that `wat2wasm --enable-all --debug-names` makes of the text
// (without --enable-all when `all_features` is false: wat2wasm 1.0.32 types
// ref.func too narrowly with it); empty, with a test failure carrying
// wat2wasm's message, when it rejects the text.
Bytes wat(std::string_view text, bool all_features = true);

// Reads the bytes; a test failure with the reader's message when it rejects
// them.
std::optional<wasm::WasmModule> read(const Bytes& bytes);

// WAT text plus a signature section, read.
std::optional<wasm::WasmModule> guest(std::string_view text, std::string_view section, bool all_features = true);

// The function with this name in the module's name section.
wasm::FuncHandle function_named(const wasm::WasmModule& module, std::string_view name);

// The body as the printer gives it.
std::string body_text(wasm::WasmModule& module, wasm::FuncHandle f);

// The recorded input offsets of the instructions in the function's body with
// this op (and immediate, when given), in increasing order, which is code
// order.
std::vector<uint32_t> offsets_of(wasm::WasmModule& module, wasm::FuncHandle f, wasm::Op op,
                                 std::optional<uint32_t> imm = std::nullopt);

// Writes the processed module and checks it: our reader accepts it and
// wasm-validate --enable-all does too. Failures are test failures.
Bytes write_checked(const wasm::WasmModule& module);

// The message of a failed result, or "ok".
template <class R>
std::string outcome(const R& result) {
  return result.ok() ? std::string("ok") : result.error().message();
}

}  // namespace zarvane::testing
