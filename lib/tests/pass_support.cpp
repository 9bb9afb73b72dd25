// The helpers of the processing pass's tests; wabt's tools run as child
// processes on files in a scratch directory.
#include "pass_support.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "zarvane/wasm/printer.h"
#include "zarvane/wasm/reader.h"
#include "zarvane/wasm/writer.h"

namespace zarvane::testing {

namespace {

namespace fs = std::filesystem;

struct ToolOutcome {
  int status = -1;
  std::string output;  // standard output and standard error together
};

// A directory for the tools' files, removed when the tests end.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "zarvane-pass-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string("/tmp");
  }
  ~ScratchDir() {
    std::error_code ignored;
    if (path_ != "/tmp") fs::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

const std::string& scratch_dir() {
  static const ScratchDir dir;
  return dir.path();
}

void write_file(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

ToolOutcome run_tool(std::vector<std::string> args) {
  std::string log = scratch_dir() + "/tool.log";
  pid_t pid = ::fork();
  if (pid == 0) {
    std::FILE* out = std::freopen(log.c_str(), "w", stdout);
    if (out == nullptr || ::dup2(STDOUT_FILENO, STDERR_FILENO) < 0) ::_exit(126);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) < 0) return {};
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), read_file(log)};
}

void append_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

void append_str(std::string& out, std::string_view s) {
  append_u32(out, static_cast<uint32_t>(s.size()));
  out += s;
}

void append_leb(Bytes& out, size_t value) {
  do {
    uint8_t byte = value & 0x7F;
    value >>= 7;
    out.push_back(value != 0 ? (byte | 0x80) : byte);
  } while (value != 0);
}

std::string bit_bytes(std::string_view bits) {
  std::string bytes((bits.size() + 7) / 8, '\0');
  for (size_t i = 0; i < bits.size(); ++i)
    if (bits[i] == '1') bytes[i / 8] = static_cast<char>(bytes[i / 8] | (1 << (i % 8)));
  return bytes;
}

}  // namespace

Bytes wat(std::string_view text, bool all_features) {
  std::string source = scratch_dir() + "/fixture.wat";
  std::string module = scratch_dir() + "/fixture.wasm";
  write_file(source, text);
  std::remove(module.c_str());
  std::vector<std::string> args{ZARVANE_WAT2WASM, "--debug-names", source, "-o", module};
  if (all_features) args.push_back("--enable-all");
  ToolOutcome outcome = run_tool(std::move(args));
  EXPECT_EQ(outcome.status, 0) << outcome.output << "\n" << text;
  if (outcome.status != 0) return {};
  std::string bytes = read_file(module);
  return Bytes(bytes.begin(), bytes.end());
}

std::string wabt_validate(const Bytes& module) {
  std::string path = scratch_dir() + "/validate.wasm";
  write_file(path, std::string_view(reinterpret_cast<const char*>(module.data()), module.size()));
  ToolOutcome outcome = run_tool({ZARVANE_WASM_VALIDATE, "--enable-all", path});
  return outcome.status == 0 ? "" : "wasm-validate: " + outcome.output;
}

Bytes with_section(Bytes module, std::string_view name, std::string_view payload) {
  Bytes content;
  append_leb(content, name.size());
  content.insert(content.end(), name.begin(), name.end());
  content.insert(content.end(), payload.begin(), payload.end());
  module.push_back(0);
  append_leb(module, content.size());
  module.insert(module.end(), content.begin(), content.end());
  return module;
}

std::string raw_record(std::optional<std::string_view> module, std::string_view name, uint32_t bit_len,
                       std::string_view bit_bytes_text) {
  std::string out;
  if (module)
    append_str(out, *module);
  else
    append_u32(out, 0xFFFFFFFF);
  append_str(out, name);
  append_u32(out, bit_len);
  out += bit_bytes_text;
  return out;
}

std::string export_record(std::string_view name, std::string_view bits) {
  return raw_record(std::nullopt, name, static_cast<uint32_t>(bits.size()), bit_bytes(bits));
}

std::string import_record(std::string_view module, std::string_view name, std::string_view bits) {
  return raw_record(module, name, static_cast<uint32_t>(bits.size()), bit_bytes(bits));
}

std::optional<wasm::WasmModule> read(const Bytes& bytes) {
  Result<wasm::WasmModule, wasm::WasmError> module = wasm::read_module(bytes);
  EXPECT_TRUE(module.ok()) << module.error().message();
  if (!module) return std::nullopt;
  return std::move(*module);
}

std::optional<wasm::WasmModule> guest(std::string_view text, std::string_view section, bool all_features) {
  Bytes bytes = wat(text, all_features);
  if (bytes.empty()) return std::nullopt;
  return read(with_section(std::move(bytes), "__externrefs", section));
}

wasm::FuncHandle function_named(const wasm::WasmModule& module, std::string_view name) {
  for (wasm::FuncHandle f : module.function_handles())
    if (module.function_name(f) == name) return f;
  ADD_FAILURE() << "no function named " << name;
  return wasm::FuncHandle();
}

std::string body_text(wasm::WasmModule& module, wasm::FuncHandle f) { return wasm::print_function(module, f); }

std::vector<uint32_t> offsets_of(wasm::WasmModule& module, wasm::FuncHandle f, wasm::Op op,
                                 std::optional<uint32_t> imm) {
  std::vector<uint32_t> out;
  wasm::Body& body = module.body(f);
  for (uint32_t s = 0; s < body.seq_count(); ++s) {
    std::span<const wasm::Instr> instrs = body.instrs(wasm::SeqHandle(s));
    for (size_t i = 0; i < instrs.size(); ++i)
      if (instrs[i].op == op && (!imm || instrs[i].imm == *imm)) out.push_back(body.offsets(wasm::SeqHandle(s))[i]);
  }
  std::sort(out.begin(), out.end());
  return out;
}

Bytes write_checked(const wasm::WasmModule& module) {
  Bytes bytes = wasm::write_module(module);
  Result<wasm::WasmModule, wasm::WasmError> again = wasm::read_module(bytes);
  EXPECT_TRUE(again.ok()) << "our reader rejects the output: " << again.error().message();
  EXPECT_EQ(wabt_validate(bytes), "");
  return bytes;
}

}  // namespace zarvane::testing
