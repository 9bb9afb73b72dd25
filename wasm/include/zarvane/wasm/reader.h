// Reading a module from the binary format, validating it completely.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "zarvane/base/result.h"
#include "zarvane/wasm/error.h"
#include "zarvane/wasm/module.h"

namespace zarvane::wasm {

// Implementation limits the reader enforces besides the format's own,
// modelled on those of production engines (the module and code sizes,
// locals, parameters and results are V8's). check_limits (limits.h) holds
// an edited module to them, so that the writer's output is read again.
struct ReaderLimits {
  // The largest module: 1 GiB, V8's and SpiderMonkey's limit. It also keeps
  // every offset in the module within 32 bits.
  static constexpr uint64_t kMaxModuleSize = uint64_t{1} << 30;
  static constexpr uint32_t kMaxTypes = 1000000;
  static constexpr uint32_t kMaxFunctions = 1000000;
  static constexpr uint32_t kMaxImports = 1000000;
  static constexpr uint32_t kMaxExports = 1000000;
  static constexpr uint32_t kMaxGlobals = 1000000;
  static constexpr uint32_t kMaxTags = 1000000;
  static constexpr uint32_t kMaxTables = 100000;
  static constexpr uint32_t kMaxMemories = 100000;
  static constexpr uint32_t kMaxSegments = 10000000;
  static constexpr uint32_t kMaxParams = 1000;
  static constexpr uint32_t kMaxResults = 1000;
  static constexpr uint32_t kMaxFields = 10000;       // of a struct type
  static constexpr uint32_t kMaxSubtypeDepth = 63;    // supertypes above a type
  static constexpr uint32_t kMaxFunctionLocals = 50000;
  static constexpr uint32_t kMaxFunctionSize = 7654321;
  // Locals of all functions together: a base and so many per byte of the
  // module, which keeps the memory for them in proportion to the input.
  static constexpr uint64_t kModuleLocalsBase = 1000000;
  static constexpr uint64_t kModuleLocalsPerByte = 4;
};

// Reads and validates the module. The module keeps the bytes (encoded
// bodies, names and segments refer into them): it takes the vector, or
// copies the span, or shares `owner`, which keeps `bytes` alive for as
// long as the module lives (and unchanged, unless the options give the
// module its bytes: ReadOptions::release_input).
Result<WasmModule, WasmError> read_module(std::vector<uint8_t> bytes, const ReadOptions& options = {});
Result<WasmModule, WasmError> read_module(std::span<const uint8_t> bytes, const ReadOptions& options = {});
Result<WasmModule, WasmError> read_module(std::shared_ptr<const void> owner, std::span<const uint8_t> bytes,
                                          const ReadOptions& options = {});

// The name and version the toolkit records under "processed-by".
inline constexpr const char* kToolkitName = "zarvane";
const char* toolkit_version();

}  // namespace zarvane::wasm
