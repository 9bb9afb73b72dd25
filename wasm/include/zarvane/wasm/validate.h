// Validation of a function after it was changed: its body is checked
// against the module as it is now, with the same rules as when reading.
#pragma once

#include <optional>
#include <vector>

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

// Validation of a changed function in two steps, so that many functions can
// be checked side by side: check_function only reads the module (any number
// may run at once on different functions), apply_check then, one function
// at a time, gives every untyped `select` over references the explicit
// type of its operands and returns the verdict. One encoding and one
// validation per function, unless an encoded body holds such a select.
struct FunctionCheck {
  struct Select {
    SeqHandle seq;
    uint32_t index = 0;
    ValueType type;
  };
  std::optional<WasmError> error;  // as validate_function gives it, untyped reference selects accepted
  std::vector<Select> selects;     // in the tree
  bool needs_tree = false;         // an encoded body with such a select
};
FunctionCheck check_function(const WasmModule& module, FuncHandle function);
Result<void, WasmError> apply_check(WasmModule& module, FuncHandle function, FunctionCheck check);

// A changed function's tree made final: encoded with handle ids as indices
// and its locals numbered as the writer numbers them, then validated
// against the module as it is now, with the facts later stages read of an
// encoded body (module.h, settle_body), into `out` (whose storage is
// reused). False when the function has no tree, is not valid, holds an
// untyped `select` over references, or has more locals than a function
// may: the tree then stays, for validation to find, place and report the
// error, or retype the select, as for any other. Only reads the module.
// The verdict holds for the finished module only where nothing the body
// names changes its type afterwards.
bool settle_tree(const WasmModule& module, FuncHandle function, SettledBody& out);

// Gives every untyped `select` over references in the function's body the
// explicit result type of its operands (an untyped select is only valid for
// numeric and vector operands); returns how many it changed. Needed after a
// pass turned i32 values into references.
uint32_t type_reference_selects(WasmModule& module, FuncHandle function);

}  // namespace zarvane::wasm
