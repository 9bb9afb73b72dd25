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

// Checks every module-level item that holds a type against the module as it
// is now: the types' references, globals (type, and an initialiser that
// fits it and reads only earlier globals), tables (element type,
// initialiser), element segments (type, items, offset, the table they
// fill), the offsets of data segments, and the start function's type. The
// error names the item by its handle id ("the initialiser of global 3: type
// mismatch: ..."). Function bodies are validate_function's.
Result<void, WasmError> validate_module_items(const WasmModule& module);

// Gives every untyped `select` over references in the function's body the
// explicit result type of its operands (an untyped select is only valid for
// numeric and vector operands); returns how many it changed. Needed after a
// pass turned i32 values into references.
uint32_t type_reference_selects(WasmModule& module, FuncHandle function);

}  // namespace zarvane::wasm
