// Helpers of the toolkit's unit tests: fixtures from WAT text, the modules
// read and written with the checks every written module must pass, and code
// section pieces. The byte builders and the wabt peers are the shared ones.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarvane/testing/bytes.h"
#include "zarvane/testing/wabt.h"
#include "zarvane/wasm/module.h"

namespace zarvane::wasm::testing {

using zarvane::testing::ByteBuilder;
using zarvane::testing::Bytes;
using zarvane::testing::header;
using zarvane::testing::hex;
using zarvane::testing::Outcome;
using zarvane::testing::run_tool;
using zarvane::testing::wasm2wat;
using zarvane::testing::wasm_validate;

// Features for wat2wasm: its defaults (WebAssembly 2.0), or --enable-all
// for exceptions, tail calls, threads, multi-memory, memory64 and typed
// function references.
enum class Features { Default, All };

// The module that wat2wasm makes of `text` (with a name section when
// `names` is set); empty, with a test failure carrying wat2wasm's message,
// when it rejects the text.
Bytes wat(std::string_view text, Features features = Features::Default, bool names = false);

// Reads the bytes; a test failure with the reader's message when it
// rejects them.
std::optional<WasmModule> read(const Bytes& bytes, const ReadOptions& options = {});

// Writes the module and checks the output as every written module must be:
// our reader accepts it, writing what it read gives the same bytes again,
// and (when `wabt` is set) wasm-validate --enable-all accepts it. Failures
// are test failures; the bytes are returned either way.
Bytes write_checked(const WasmModule& module, bool wabt = true);

// A code section entry: the body size, the local declarations and the
// instructions (which must end with `end`).
ByteBuilder body(const ByteBuilder& locals_and_code);

// The instructions of the function's tree in code order, each with its
// recorded offset, as (mnemonic, offset) pairs written "mnemonic@offset"
// (offset "-" when there is none).
std::vector<std::string> code_offsets(WasmModule& module, FuncHandle f);

}  // namespace zarvane::wasm::testing
