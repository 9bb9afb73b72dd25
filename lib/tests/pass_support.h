// Helpers of the processing pass's tests: fixtures from WAT text (wat2wasm),
// signature section payloads, bodies as text, and the checks every processed
// module must pass.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarvane/processor/errors.h"
#include "zarvane/wasm/module.h"

namespace zarvane::testing {

using Bytes = std::vector<uint8_t>;

// The module that `wat2wasm --enable-all --debug-names` makes of the text
// (without --enable-all when `all_features` is false: wat2wasm 1.0.32 types
// ref.func too narrowly with it); empty, with a test failure carrying
// wat2wasm's message, when it rejects the text.
Bytes wat(std::string_view text, bool all_features = true);

// wasm-validate --enable-all: "" when it accepts the module, else its message.
std::string wabt_validate(const Bytes& module);

// The module with a custom section appended at its end.
Bytes with_section(Bytes module, std::string_view name, std::string_view payload);

// Signature section records. `bits` spells the bits in order, '1' for a set
// bit: "101" is N = 3 with bits 0 and 2 set.
std::string export_record(std::string_view name, std::string_view bits);
std::string import_record(std::string_view module, std::string_view name, std::string_view bits);
// A record with the bit count and the bit bytes as given.
std::string raw_record(std::optional<std::string_view> module, std::string_view name, uint32_t bit_len,
                       std::string_view bit_bytes);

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
