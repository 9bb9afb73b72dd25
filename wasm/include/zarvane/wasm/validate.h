// Validation of a function after it was changed: its body is checked
// against the module as it is now, with the same rules as when reading.
#pragma once

#include "zarvane/base/result.h"
#include "zarvane/wasm/error.h"
#include "zarvane/wasm/module.h"

namespace zarvane::wasm {

// The error names the function by its handle id and gives the recorded
// input offset of the offending instruction, or of the nearest instruction
// before it that has one.
Result<void, WasmError> validate_function(const WasmModule& module, FuncHandle function);

// Gives every untyped `select` over references in the function's body the
// explicit result type of its operands (an untyped select is only valid for
// numeric and vector operands); returns how many it changed. Needed after a
// pass turned i32 values into references.
uint32_t type_reference_selects(WasmModule& module, FuncHandle function);

}  // namespace zarvane::wasm
