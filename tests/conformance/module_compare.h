// Checks used by the round-trip suites (conformance and corpus): do two
// modules read by the toolkit have the same local functions, instruction for
// instruction? Both sides are decoded from their encoded bodies with the
// toolkit's instruction decoder, so the check sees the immediates as they
// stand in the bytes and ignores encoding details such as LEB128 widths.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zarvane/wasm/module.h"

namespace zarvane::testing {

// The first difference between the local functions of `input` and `output`
// (count, type, locals, then each instruction), or nothing when they agree.
// Index immediates are compared as encoded: the caller makes sure that no
// index changed between the two, as when no item was removed.
std::optional<std::string> compare_bodies(const wasm::WasmModule& input, const wasm::WasmModule& output);

// The whole content of a file, or nothing if it cannot be read.
std::optional<std::vector<uint8_t>> read_file(const std::string& path);
bool write_file(const std::string& path, std::span<const uint8_t> bytes);

}  // namespace zarvane::testing
