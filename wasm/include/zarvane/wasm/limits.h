// The reader's limits applied to a module that was edited: what the writer
// makes of a module that passes is accepted by the reader again (and by
// the engines whose limits the reader's are), so an edit that adds locals,
// exports, tables or functions to a module near a limit is caught before
// the module is written.
#pragma once

#include "zarvane/base/result.h"
#include "zarvane/wasm/error.h"
#include "zarvane/wasm/module.h"

namespace zarvane::wasm {

// Checks the counts of every kind of item, the parameters and results of
// every type, the locals of every function and of the module, the size of
// every function body and of the module. Sizes are bounded without writing
// the module: the bounds are exact for what an edit did not touch and
// generous for what it did, so a module within a hair of a size limit may
// be refused although its written form would fit. The error is of kind
// Limit and says which limit and by how much ("too many exports: 1000001,
// at most 1000000").
Result<void, WasmError> check_limits(const WasmModule& module);

}  // namespace zarvane::wasm
