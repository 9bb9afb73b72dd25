// The wabt peers, run through the process runner.
#include "wabt.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "runner.h"

namespace zarvane::testing {

namespace {

// Unsigned LEB128: seven bits a byte, lowest first, with the high bit set on each byte but the
// last. 300 becomes 0xAC 0x02. The loop tests at its end so that zero still gives one byte.
void append_leb(Bytes& out, size_t value) {
  do {
    uint8_t byte = value & 0x7F;
    value >>= 7;
    out.push_back(value != 0 ? (byte | 0x80) : byte);
  } while (value != 0);
}

Outcome run_tool(const char* tool, std::vector<std::string> args) { return run_command({.path = tool, .args = args}); }

}  // namespace

// A file that cannot be opened reads as no bytes, with no error; wat2wasm relies on this when the
// tool has left no module.
Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes wat2wasm(const std::string& scratch_dir, std::string_view wat) {
  std::string source = scratch_dir + "/fixture.wat";
  std::string module = scratch_dir + "/fixture.wasm";
  write_file(source, Bytes(wat.begin(), wat.end()));
  // A rejection is recorded without leaving the function, so both files below are still removed.
  Outcome outcome = run_tool(ZARVANE_WAT2WASM, {source, "-o", module});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  Bytes bytes = read_file(module);
  std::remove(source.c_str());
  std::remove(module.c_str());
  return bytes;
}

// Uses the same file name as wasm_validate, so calls sharing a scratch directory must not overlap.
std::string wasm2wat(const std::string& scratch_dir, const Bytes& module) {
  std::string path = scratch_dir + "/peer.wasm";
  write_file(path, module);
  Outcome outcome = run_tool(ZARVANE_WASM2WAT, {"--no-debug-names", path});
  std::remove(path.c_str());
  return outcome.status == 0 ? outcome.out : "wasm2wat failed: " + outcome.err;
}

std::string wasm_validate(const std::string& scratch_dir, const Bytes& module) {
  std::string path = scratch_dir + "/peer.wasm";
  write_file(path, module);
  Outcome outcome = run_tool(ZARVANE_WASM_VALIDATE, {path});
  std::remove(path.c_str());
  return outcome.status == 0 ? "" : "wasm-validate failed: " + outcome.err;
}

Bytes with_custom_section(Bytes module, std::string_view name, std::string_view payload) {
  // Built apart from the module because the section's size comes before its content and also
  // covers the name and its length. The name "padding" with 3 payload bytes gives 1 + 7 + 3 = 11.
  Bytes content;
  append_leb(content, name.size());
  content.insert(content.end(), name.begin(), name.end());
  content.insert(content.end(), payload.begin(), payload.end());
  // Section id 0 marks a custom section.
  module.push_back(0);
  append_leb(module, content.size());
  module.insert(module.end(), content.begin(), content.end());
  return module;
}

}  // namespace zarvane::testing
