// Text form of function bodies, for tests and failure messages.
//
// print_function gives a local function's body as lines of the standard text
// mnemonics, one instruction per line, each nested sequence indented by two
// more spaces (at most 100 levels deep), with `else`, the catch clauses of
// the legacy `try` (`catch`, `catch_all`, `delegate`) and `end` on lines of
// their own. The function's own final `end` is left out.
//
// Immediates:
// - locals by their index in the function as the writer numbers them:
//   parameters, declared locals, added locals; a local the function does not
//   list gets the next index where the code first names it;
// - labels as relative depths, as in the binary format;
// - module items by handle id, not by their index in a written module:
//   functions `$f3`, globals `$g1`, types `$t2`, tables `$tab0`, memories
//   `$m1`, tags `$tag0`, element segments `$e0`, data segments `$d0`; memory
//   handle 0 is left out of memory instructions, as the text format does for
//   memory 0;
// - integers in decimal (signed for i32.const and i64.const), memory offsets
//   and alignments (in bytes) only when they differ from the defaults;
// - floats in the shortest decimal form that reads back to the same bits,
//   `inf`, `nan`, or `nan:0x...` for a NaN with a payload other than the
//   canonical one; v128 constants as four i32 lanes in hexadecimal;
// - block types as `(result t)` or `(type $t2)`, nothing for the empty one;
// - reference types as `anyref`, `(ref $t1)`, `(ref null (exact $t2))`; the
//   targets of casts as reference types, of ref.null as heap types; field
//   indices and array.new_fixed counts as plain numbers after the type.
//
// The output depends only on the body and the module, so tests can compare
// it with an expected text.
#pragma once

#include <string>

#include "zarvane/wasm/body.h"
#include "zarvane/wasm/handles.h"

namespace zarvane::wasm {

class WasmModule;

struct PrintOptions {
  // Ends each instruction's line with ` ;; @N`, its recorded input offset
  // (or ` ;; @-` when it has none).
  bool offsets = false;
};

// The body of a local function. It works from the tree: a body that is still
// in its encoded form is turned into one (WasmModule::body), so `module`
// must not be an object that was defined const.
std::string print_function(const WasmModule& module, FuncHandle function, const PrintOptions& options = {});

// One instruction on one line, without the context of its function: labels
// and owned sequences as sequence handles (`seq3`), locals as handles
// (`$l7`), everything else as print_function writes it.
std::string print_instr(const Body& body, const Instr& instr);

}  // namespace zarvane::wasm
