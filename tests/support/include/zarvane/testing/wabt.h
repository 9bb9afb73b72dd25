// wabt's tools as test peers: WAT text to module bytes, module bytes to
// text, validation, and any other of its tools on module bytes. The tools
// are the ones CMake found; their files go to the program's scratch folder.
// `flags` are the tool's options, separated by spaces.
#pragma once

#include <string>
#include <string_view>

#include "zarvane/testing/bytes.h"
#include "zarvane/testing/command.h"

namespace zarvane::testing {

// `tool flags... <file with the input>`, for `tool` one of wat2wasm,
// wasm2wat, wasm-validate and wasm-objdump.
Outcome run_tool(std::string_view tool, std::string_view flags, const Bytes& input);

// The module that wat2wasm makes of the text; empty, with a test failure
// carrying wat2wasm's message, when it rejects the text.
Bytes wat2wasm(std::string_view text, std::string_view flags = "");

// wasm2wat of the module; "" and a test failure when it fails.
std::string wasm2wat(const Bytes& module, std::string_view flags = "");

// wasm-validate: "" when it accepts the module, else its message.
std::string wasm_validate(const Bytes& module, std::string_view flags = "");

}  // namespace zarvane::testing
