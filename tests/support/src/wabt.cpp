// The wabt peers run through run_command, each on a file of its own in the
// program's scratch folder, removed again after the run.
#include "zarvane/testing/wabt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <vector>

#include "zarvane/testing/files.h"
#include "zarvane/testing/scratch_dir.h"

namespace zarvane::testing {

namespace {

// Runs the wabt command-line tools on in-memory input and hands back their output. Each call goes
// through run_on, which writes the input to a numbered scratch file, runs the tool and deletes the
// file; wat2wasm adds a second scratch file for the module it produces. The folder is made on
// first use, shared by all calls, and removed when the static is destroyed at program exit.
const ScratchDir& scratch_dir() {
  static const ScratchDir dir("zarvane-test-support");
  return dir;
}

// A new file name in the scratch folder; the counter keeps names apart
// when tests run on several threads.
std::string scratch_file(std::string_view suffix) {
  static std::atomic<uint32_t> counter{0};
  return scratch_dir().file("tool" + std::to_string(counter++) + std::string(suffix));
}

// The paths are macros set outside this code. A name not listed gives null, which run_on turns
// into a test failure.
const char* tool_path(std::string_view tool) {
  if (tool == "wat2wasm") return ZARVANE_WAT2WASM;
  if (tool == "wasm2wat") return ZARVANE_WASM2WAT;
  if (tool == "wasm-validate") return ZARVANE_WASM_VALIDATE;
  if (tool == "wasm-objdump") return ZARVANE_WASM_OBJDUMP;
  return nullptr;
}

// Cuts at spaces only, with no quoting, so a flag cannot contain a space. Runs of spaces yield no
// empty arguments: "-a  -b" gives "-a" and "-b".
std::vector<std::string> split(std::string_view flags) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < flags.size()) {
    size_t end = flags.find(' ', at);
    if (end == std::string_view::npos) end = flags.size();
    if (end > at) out.emplace_back(flags.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// `tool flags... input extra...`, with the input written to a scratch file
// first and that file removed afterwards.
Outcome run_on(std::string_view tool, std::string_view flags, std::string_view input, std::string_view suffix,
               std::vector<std::string> extra = {}) {
  const char* path = tool_path(tool);
  if (path == nullptr) {
    ADD_FAILURE() << "not a wabt tool the tests know: " << tool;
    return {};
  }
  // Checked before writing, since without the folder there is no place for the input file.
  if (!scratch_dir().ok()) {
    ADD_FAILURE() << "no scratch folder for " << tool;
    return {};
  }
  std::string file = scratch_file(suffix);
  write_file(file, input);
  Command command{.path = path, .args = split(flags)};
  command.args.push_back(file);
  // Extra arguments follow the input file; wat2wasm uses this to pass "-o" and its output path.
  command.args.insert(command.args.end(), extra.begin(), extra.end());
  Outcome outcome = run_command(command);
  std::remove(file.c_str());
  return outcome;
}

// "tool flags", for failure messages.
std::string command_line(std::string_view tool, std::string_view flags) {
  return flags.empty() ? std::string(tool) : std::string(tool) + " " + std::string(flags);
}

// Borrows the bytes without copying, so the view must not outlive them.
std::string_view as_text(const Bytes& bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

Outcome run_tool(std::string_view tool, std::string_view flags, const Bytes& input) {
  return run_on(tool, flags, as_text(input), ".wasm");
}

// The binary module comes back through a file named with "-o", not through the captured output.
// EXPECT_EQ does not stop the test, so after a rejected text the caller carries on with empty
// bytes.
Bytes wat2wasm(std::string_view text, std::string_view flags) {
  std::string module = scratch_file(".wasm");
  Outcome outcome = run_on("wat2wasm", flags, text, ".wat", {"-o", module});
  EXPECT_EQ(outcome.status, 0) << command_line("wat2wasm", flags) << " rejects the text:\n"
                               << outcome.err << "\non:\n"
                               << text;
  // The module has to be read before the next line deletes it.
  Bytes bytes = outcome.status == 0 ? read_file(module) : Bytes();
  std::remove(module.c_str());
  return bytes;
}

std::string wasm2wat(const Bytes& module, std::string_view flags) {
  Outcome outcome = run_tool("wasm2wat", flags, module);
  if (outcome.status != 0) {
    ADD_FAILURE() << command_line("wasm2wat", flags) << " failed (status " << outcome.status << "): " << outcome.err;
    return "";
  }
  return outcome.out;
}

// An empty result means the module passed. When the tool fails without any error text, the status
// is put into a message so that the failure cannot be mistaken for a pass.
std::string wasm_validate(const Bytes& module, std::string_view flags) {
  Outcome outcome = run_tool("wasm-validate", flags, module);
  if (outcome.status == 0) return "";
  return outcome.err.empty() ? "wasm-validate failed with status " + std::to_string(outcome.status) : outcome.err;
}

}  // namespace zarvane::testing
