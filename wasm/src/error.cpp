// WasmError messages.
#include "zarvane/wasm/error.h"

namespace zarvane::wasm {

// Builds the error text, adding the function and then the offset, each only when it is set.
std::string WasmError::message() const {
  std::string text = what_;
  if (function_) text += " in function " + std::to_string(*function_);
  if (offset_) text += " at offset " + std::to_string(*offset_);
  return text;
}

}  // namespace zarvane::wasm
