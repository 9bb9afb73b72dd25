// The wabt tools as test peers: WAT text to module bytes, module bytes to
// text, and validation. Each works on files in a scratch directory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zarvane::testing {

using Bytes = std::vector<uint8_t>;

Bytes read_file(const std::string& path);
void write_file(const std::string& path, const Bytes& bytes);

// wat2wasm; fails the current test (and returns no bytes) when it rejects the text.
Bytes wat2wasm(const std::string& scratch_dir, std::string_view wat);
// wasm2wat --no-debug-names, or the tool's error text.
std::string wasm2wat(const std::string& scratch_dir, const Bytes& module);
// wasm-validate: empty when valid, else the tool's error text.
std::string wasm_validate(const std::string& scratch_dir, const Bytes& module);

// The module with a custom section appended at its end.
Bytes with_custom_section(Bytes module, std::string_view name, std::string_view payload);

}  // namespace zarvane::testing
