// Writing a module in the binary format.
//
// The writer keeps the order of every kind of item, numbers each index space
// with the imported items first (in import order) and then the defined ones,
// puts custom sections back where they stood relative to the standard
// sections, regenerates the name and producers sections, leaves out
// debugging sections (".debug*"), encodes LEB128 values minimally, and
// declares every function that a ref.func names. Items that cannot be
// written (a function with neither import nor body) are left out.
//
// The bytes go to a sink a section at a time as they are made: a section's
// size precedes its bytes, so each section is encoded (or, for its larger
// parts, measured) before it is handed over, and bytes taken unchanged from
// the module (bodies copied from the input, data segments, custom section
// payloads) are handed over from where they lie instead of being copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "zarvane/wasm/module.h"

namespace zarvane::wasm {

// Where the writer's bytes go, in order.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Takes the next bytes; false stops the writing (the sink keeps the
  // reason). The bytes are only valid during the call.
  virtual bool write(std::span<const uint8_t> bytes) = 0;
  // About how many bytes will come, before the first of them.
  virtual void expect(size_t size) { (void)size; }
};

// Writes the module to the sink; false when the sink stopped it. The
// module must stay alive (and unchanged) until this returns, since bytes
// are handed over from the module and its input.
[[nodiscard]] bool write_module(const WasmModule& module, ByteSink& sink);

// The module as one buffer.
std::vector<uint8_t> write_module(const WasmModule& module);

}  // namespace zarvane::wasm
