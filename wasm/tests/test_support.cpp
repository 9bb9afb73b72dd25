// Test helpers: temporary files for the wabt tools, and byte building.
#include "test_support.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "zarvane/wasm/printer.h"
#include "zarvane/wasm/reader.h"
#include "zarvane/wasm/writer.h"

namespace zarvane::wasm::testing {

namespace {

// A file name in the test's temporary folder, unique within the process
// and across processes running at the same time.
std::string temp_path(std::string_view suffix) {
  static std::atomic<uint32_t> counter{0};
  std::string dir = ::testing::TempDir();
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir + "zarvane_wasm_test_" + std::to_string(getpid()) + "_" + std::to_string(counter++) +
         std::string(suffix);
}

void write_file(const std::string& path, const void* data, size_t size) {
  std::ofstream f(path, std::ios::binary);
  f.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Runs a shell command line; the exit status, or -1 when it did not exit.
int run(const std::string& command) {
  int status = std::system(command.c_str());
  if (status == -1 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace

Bytes wat(std::string_view text, Features features, bool names) {
  std::string in = temp_path(".wat"), out = temp_path(".wasm"), err = temp_path(".err");
  write_file(in, text.data(), text.size());
  std::string flags = features == Features::All ? " --enable-all" : "";
  if (names) flags += " --debug-names";
  int status = run("wat2wasm" + flags + " " + in + " -o " + out + " 2> " + err);
  Bytes bytes;
  if (status != 0) {
    ADD_FAILURE() << "wat2wasm failed (status " << status << "):\n" << read_file(err) << "\non:\n" << text;
  } else {
    std::string data = read_file(out);
    bytes.assign(data.begin(), data.end());
  }
  std::remove(in.c_str());
  std::remove(out.c_str());
  std::remove(err.c_str());
  return bytes;
}

ToolResult run_tool(std::string_view tool, std::string_view args, const Bytes& input) {
  std::string in = temp_path(".wasm"), out = temp_path(".out"), err = temp_path(".err");
  write_file(in, input.data(), input.size());
  ToolResult r;
  r.status = run(std::string(tool) + " " + std::string(args) + " " + in + " > " + out + " 2> " + err);
  r.out = read_file(out);
  r.err = read_file(err);
  std::remove(in.c_str());
  std::remove(out.c_str());
  std::remove(err.c_str());
  return r;
}

std::string wasm2wat(const Bytes& bytes, std::string_view args) {
  ToolResult r = run_tool("wasm2wat", args, bytes);
  if (r.status != 0) {
    ADD_FAILURE() << "wasm2wat failed (status " << r.status << "): " << r.err;
    return "";
  }
  return r.out;
}

std::string wabt_validate(const Bytes& bytes) {
  ToolResult r = run_tool("wasm-validate", "--enable-all", bytes);
  if (r.status == 0) return "";
  return r.err.empty() ? "wasm-validate failed with status " + std::to_string(r.status) : r.err;
}

std::optional<WasmModule> read(const Bytes& bytes, const ReadOptions& options) {
  auto m = read_module(bytes, options);
  if (!m) {
    ADD_FAILURE() << "read_module rejected the module: " << m.error().message();
    return std::nullopt;
  }
  return std::move(*m);
}

Bytes write_checked(const WasmModule& module, bool wabt) {
  Bytes out = write_module(module);
  // What the first reading recorded in the producers section is in the
  // output already.
  ReadOptions plain;
  plain.add_processed_by = false;
  auto again = read_module(out, plain);
  if (!again) {
    ADD_FAILURE() << "the written module is rejected by our reader: " << again.error().message() << "\n"
                  << hex(out);
    return out;
  }
  Bytes second = write_module(*again);
  EXPECT_EQ(hex(out), hex(second)) << "writing the written module again changes it";
  if (wabt) {
    std::string message = wabt_validate(out);
    EXPECT_EQ(message, "") << "wasm-validate rejects the written module";
  }
  return out;
}

std::string hex(const Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

ByteBuilder& ByteBuilder::u32(uint64_t v) {
  do {
    uint8_t b = v & 0x7f;
    v >>= 7;
    bytes_.push_back(static_cast<uint8_t>(b | (v ? 0x80 : 0)));
  } while (v);
  return *this;
}

ByteBuilder& ByteBuilder::s64(int64_t v) {
  while (true) {
    uint8_t b = v & 0x7f;
    v >>= 7;
    if ((v == 0 && !(b & 0x40)) || (v == -1 && (b & 0x40))) {
      bytes_.push_back(b);
      return *this;
    }
    bytes_.push_back(b | 0x80);
  }
}

ByteBuilder& ByteBuilder::u32_padded(uint32_t v, int width) {
  for (int i = 0; i < width; ++i) {
    uint8_t b = v & 0x7f;
    v >>= 7;
    bytes_.push_back(static_cast<uint8_t>(b | (i + 1 < width ? 0x80 : 0)));
  }
  return *this;
}

ByteBuilder& ByteBuilder::name(std::string_view s) {
  u32(s.size());
  bytes_.insert(bytes_.end(), s.begin(), s.end());
  return *this;
}

ByteBuilder& ByteBuilder::section(uint8_t id, const ByteBuilder& payload) {
  u8(id);
  u32(payload.size());
  return raw(payload);
}

ByteBuilder& ByteBuilder::custom(std::string_view name, const ByteBuilder& payload) {
  ByteBuilder p;
  p.name(name).raw(payload);
  return section(0, p);
}

ByteBuilder header() { return ByteBuilder{0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00}; }

ByteBuilder body(const ByteBuilder& locals_and_code) {
  ByteBuilder b;
  b.u32(locals_and_code.size()).raw(locals_and_code);
  return b;
}

std::vector<std::string> code_offsets(WasmModule& module, FuncHandle f) {
  PrintOptions options;
  options.offsets = true;
  std::istringstream lines(print_function(module, f, options));
  std::vector<std::string> out;
  std::string line;
  while (std::getline(lines, line)) {
    size_t at = line.rfind(" ;; @");
    if (at == std::string::npos) continue;  // else, end, catch clauses
    size_t first = line.find_first_not_of(' ');
    size_t word_end = line.find(' ', first);
    out.push_back(line.substr(first, word_end - first) + "@" + line.substr(at + 5));
  }
  return out;
}

}  // namespace zarvane::wasm::testing
