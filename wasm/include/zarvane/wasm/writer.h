// Writing a module in the binary format.
//
// The writer keeps the order of every kind of item, numbers each index space
// with the imported items first (in import order) and then the defined ones,
// puts custom sections back where they stood relative to the standard
// sections, regenerates the name and producers sections, leaves out
// debugging sections (".debug*"), encodes LEB128 values minimally, and
// declares every function that a ref.func names. Writing never fails; items
// that cannot be written (a function with neither import nor body) are left
// out.
#pragma once

#include <cstdint>
#include <vector>

#include "zarvane/wasm/module.h"

namespace zarvane::wasm {

std::vector<uint8_t> write_module(const WasmModule& module);

}  // namespace zarvane::wasm
