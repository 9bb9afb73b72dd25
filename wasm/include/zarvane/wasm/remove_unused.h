// Removal of unused items. Roots: the exports, the start function, active
// data and element segments. Everything reachable from them (function
// bodies, initialisers, segments, types, tags, imports) stays; the rest is
// deleted.
#pragma once

#include "zarvane/wasm/module.h"

namespace zarvane::wasm {

void remove_unused_items(WasmModule& module);

}  // namespace zarvane::wasm
