// Helpers of the toolkit's unit tests: fixtures from WAT text (wat2wasm),
// the wabt tools as oracles, hand-built module bytes, and the checks that
// every written module must pass.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarvane/wasm/module.h"

namespace zarvane::wasm::testing {

using Bytes = std::vector<uint8_t>;

// Features for wat2wasm: its defaults (WebAssembly 2.0), or --enable-all
// for exceptions, tail calls, threads, multi-memory, memory64 and typed
// function references.
enum class Features { Default, All };

// The module that wat2wasm makes of `text` (with a name section when
// `names` is set); empty, with a test failure carrying wat2wasm's message,
// when it rejects the text.
Bytes wat(std::string_view text, Features features = Features::Default, bool names = false);

struct ToolResult {
  int status = -1;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs `tool args... <input file>` on the bytes.
ToolResult run_tool(std::string_view tool, std::string_view args, const Bytes& input);

// wasm2wat of the bytes (with `args`, e.g. "--enable-all"); a test failure
// and "" when it fails.
std::string wasm2wat(const Bytes& bytes, std::string_view args = "");
// wasm-validate --enable-all: "" when it accepts the module, else its
// message.
std::string wabt_validate(const Bytes& bytes);

// Reads the bytes; a test failure with the reader's message when it
// rejects them.
std::optional<WasmModule> read(const Bytes& bytes, const ReadOptions& options = {});

// Writes the module and checks the output as every written module must be:
// our reader accepts it, writing what it read gives the same bytes again,
// and (when `wabt` is set) wasm-validate --enable-all accepts it. Failures
// are test failures; the bytes are returned either way.
Bytes write_checked(const WasmModule& module, bool wabt = true);

// Hexadecimal dump, for messages and for reporting inputs.
std::string hex(const Bytes& bytes);

// Hand-built modules: LEB128 values, names, vectors and sections.
class ByteBuilder {
 public:
  ByteBuilder() = default;
  ByteBuilder(std::initializer_list<uint8_t> bytes) : bytes_(bytes) {}

  ByteBuilder& raw(std::initializer_list<uint8_t> bytes) {
    bytes_.insert(bytes_.end(), bytes);
    return *this;
  }
  ByteBuilder& raw(const Bytes& bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  ByteBuilder& raw(const ByteBuilder& other) { return raw(other.bytes_); }
  ByteBuilder& u8(uint8_t v) {
    bytes_.push_back(v);
    return *this;
  }
  ByteBuilder& u32(uint64_t v);
  ByteBuilder& s64(int64_t v);
  // An unsigned LEB128 padded to `width` bytes.
  ByteBuilder& u32_padded(uint32_t v, int width);
  ByteBuilder& name(std::string_view s);
  // Section `id` with the size of `payload` in front of it.
  ByteBuilder& section(uint8_t id, const ByteBuilder& payload);
  ByteBuilder& custom(std::string_view name, const ByteBuilder& payload);

  size_t size() const { return bytes_.size(); }
  const Bytes& bytes() const { return bytes_; }
  operator const Bytes&() const { return bytes_; }

 private:
  Bytes bytes_;
};

// "\0asm" and version 1.
ByteBuilder header();

// A code section entry: the body size, the local declarations and the
// instructions (which must end with `end`).
ByteBuilder body(const ByteBuilder& locals_and_code);

// The instructions of the function's tree in code order, each with its
// recorded offset, as (mnemonic, offset) pairs written "mnemonic@offset"
// (offset "-" when there is none).
std::vector<std::string> code_offsets(WasmModule& module, FuncHandle f);

}  // namespace zarvane::wasm::testing
