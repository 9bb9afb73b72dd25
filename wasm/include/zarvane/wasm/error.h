// WasmError: why the toolkit rejected a module or a function, and where.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "zarvane/base/error_source.h"

namespace zarvane::wasm {

enum class WasmErrorKind : uint8_t {
  Malformed,    // the bytes are not in the binary format
  Invalid,      // well-formed, but the module does not validate
  Unsupported,  // uses a feature that the reader's feature set leaves out
  Limit,        // exceeds an implementation limit
};

class WasmError : public ErrorSource {
 public:
  WasmError() = default;
  // `what` says what is wrong ("type mismatch in i32.add: expected i32,
  // found f64"); `offset` is the byte offset in the input where it was found;
  // `function` the index of the function whose code is wrong.
  WasmError(WasmErrorKind kind, std::string what, std::optional<uint32_t> offset,
            std::optional<uint32_t> function = std::nullopt)
      : kind_(kind), what_(std::move(what)), offset_(offset), function_(function) {}

  WasmErrorKind kind() const { return kind_; }
  const std::string& what() const { return what_; }
  std::optional<uint32_t> offset() const { return offset_; }
  std::optional<uint32_t> function() const { return function_; }

  // "{what} in function {function} at offset {offset}", leaving out the
  // parts that are not known.
  std::string message() const override;

 private:
  WasmErrorKind kind_ = WasmErrorKind::Malformed;
  std::string what_;
  std::optional<uint32_t> offset_;
  std::optional<uint32_t> function_;
};

}  // namespace zarvane::wasm
