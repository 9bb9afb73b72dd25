// Corpus round trip: one real module through the toolkit and the oracles.
//
// The module is read and written; the output must be accepted by our reader
// with every function body unchanged instruction for instruction, and a
// second write must give identical bytes. Where wabt knows the module's
// features (wasm-validate accepts the input), the output must pass
// `wasm-validate --enable-all` and `wasm2wat --no-debug-names` of input and
// output must agree item by item (every function, and everything else). Where
// a Node accepts the input, it must accept the output too.
//
// Usage: zarvane_corpus_roundtrip --module FILE --work DIR
//            [--node PATH]... [--validate-js FILE]
// Exit status: 0 passed, 1 failed.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "../conformance/module_compare.h"
#include "zarvane/wasm/reader.h"
#include "zarvane/wasm/writer.h"

namespace {

std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

struct Run {
  int status = -1;  // exit status, -1 if the command did not exit normally
  std::string output;
};

// Runs a shell command, capturing standard output and standard error.
Run run(const std::string& command) {
  Run r;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int st = pclose(p);
  if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
  return r;
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

class Checks {
 public:
  void pass(const std::string& what) { std::printf("  ok    %s\n", what.c_str()); }
  void fail(const std::string& what) {
    std::printf("  FAIL  %s\n", what.c_str());
    ++failed_;
  }
  void skip(const std::string& what) { std::printf("  skip  %s\n", what.c_str()); }
  int failed() const { return failed_; }

 private:
  int failed_ = 0;
};

// The text of a wasm2wat run, split into top-level items (the lines from one
// line that starts with "  (" to the next), read from a pipe as it comes so
// that two runs can be compared without holding either text.
class WatItems {
 public:
  explicit WatItems(const std::string& command, const std::string& errors)
      : pipe_(popen((command + " 2>" + quote(errors)).c_str(), "r")) {}
  ~WatItems() {
    close();
    std::free(buffer_);
  }
  WatItems(const WatItems&) = delete;
  WatItems& operator=(const WatItems&) = delete;

  bool open() const { return pipe_ != nullptr; }

  // The next item, false at the end of the text.
  bool next(std::string& item) {
    item.clear();
    if (!have_pending_ && !read_line()) return false;
    item = line_;
    have_pending_ = false;
    while (read_line()) {
      if (line_.size() > 3 && line_[0] == ' ' && line_[1] == ' ' && line_[2] == '(') {
        have_pending_ = true;
        return true;
      }
      item += line_;
    }
    return true;
  }

  // Exit status of wasm2wat, after the text was read to its end.
  int close() {
    if (!pipe_) return status_;
    int st = pclose(pipe_);
    pipe_ = nullptr;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return status_;
  }

 private:
  bool read_line() {
    ssize_t n = getline(&buffer_, &capacity_, pipe_);
    if (n < 0) return false;
    line_.assign(buffer_, static_cast<size_t>(n));
    return true;
  }

  FILE* pipe_ = nullptr;
  char* buffer_ = nullptr;  // getline's buffer
  size_t capacity_ = 0;
  std::string line_;
  bool have_pending_ = false;
  int status_ = -1;
};

std::string item_head(const std::string& item) {
  std::string head = first_line(item);
  size_t begin = head.find_first_not_of(' ');
  head = head.substr(begin == std::string::npos ? 0 : begin);
  return head.size() > 100 ? head.substr(0, 100) + "..." : head;
}

// First differing line of two items, for the report.
std::string first_difference(const std::string& a, const std::string& b) {
  size_t line = 1, begin = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i] != b[i]) break;
    if (a[i] == '\n') {
      ++line;
      begin = i + 1;
    }
  }
  auto line_at = [&](const std::string& s) {
    std::string l = s.substr(begin, s.find('\n', begin) == std::string::npos ? std::string::npos
                                                                              : s.find('\n', begin) - begin);
    return l.size() > 160 ? l.substr(0, 160) + "..." : l;
  };
  return "line " + std::to_string(line) + ": input `" + line_at(a) + "`, output `" + line_at(b) + "`";
}

void compare_wat(const std::string& input, const std::string& output, const std::string& work, Checks& checks) {
  const std::string flags = " --enable-all --no-debug-names ";
  std::string in_errors = work + "/input.wasm2wat.err", out_errors = work + "/output.wasm2wat.err";
  WatItems a("wasm2wat" + flags + quote(input), in_errors);
  WatItems b("wasm2wat" + flags + quote(output), out_errors);
  if (!a.open() || !b.open()) {
    checks.fail("wasm2wat: cannot start it");
    return;
  }
  std::string ia, ib;
  uint64_t items = 0, functions = 0, differing = 0, differing_functions = 0;
  std::vector<std::string> reports;
  bool more_a = true, more_b = true;
  while (true) {
    more_a = a.next(ia);
    more_b = b.next(ib);
    if (!more_a || !more_b) break;
    ++items;
    bool is_function = ia.rfind("  (func", 0) == 0;
    functions += is_function;
    if (ia == ib) continue;
    ++differing;
    differing_functions += is_function;
    if (reports.size() < 10) reports.push_back(item_head(ia) + ": " + first_difference(ia, ib));
  }
  // Drain whichever text is longer so that both processes end.
  uint64_t extra_a = 0, extra_b = 0;
  while (more_a) extra_a += (more_a = a.next(ia));
  while (more_b) extra_b += (more_b = b.next(ib));
  int status_a = a.close(), status_b = b.close();

  if (status_a != 0) {
    auto err = zarvane::testing::read_file(in_errors);
    checks.skip("wasm2wat comparison: wasm2wat cannot read the input: " +
                first_line(err ? std::string(err->begin(), err->end()) : ""));
    return;
  }
  if (status_b != 0) {
    auto err = zarvane::testing::read_file(out_errors);
    checks.fail("wasm2wat cannot read the output: " + first_line(err ? std::string(err->begin(), err->end()) : ""));
    return;
  }
  if (differing == 0 && extra_a == 0 && extra_b == 0) {
    checks.pass("wasm2wat --no-debug-names: input and output agree (" + std::to_string(items) + " items, " +
                std::to_string(functions) + " functions)");
    return;
  }
  std::string what = "wasm2wat --no-debug-names: " + std::to_string(differing) + " of " + std::to_string(items) +
                     " items differ (" + std::to_string(differing_functions) + " of " + std::to_string(functions) +
                     " functions)";
  if (extra_a || extra_b)
    what += "; " + std::to_string(extra_a) + " items only in the input, " + std::to_string(extra_b) +
            " only in the output";
  checks.fail(what);
  for (const std::string& r : reports) std::printf("          %s\n", r.c_str());
}

void check_with_wabt(const std::string& input, const std::string& output, const std::string& work, Checks& checks) {
  Run in = run("wasm-validate --enable-all " + quote(input));
  if (in.status != 0) {
    checks.skip("wabt checks: wasm-validate --enable-all rejects the input (a feature wabt 1.0.32 predates): " +
                first_line(in.output));
    return;
  }
  Run out = run("wasm-validate --enable-all " + quote(output));
  if (out.status == 0)
    checks.pass("wasm-validate --enable-all accepts the output");
  else
    checks.fail("wasm-validate --enable-all rejects the output: " + first_line(out.output));
  compare_wat(input, output, work, checks);
}

void check_with_node(const std::string& node, const std::string& script, const std::string& input,
                     const std::string& output, Checks& checks) {
  Run version = run(quote(node) + " --version");
  std::string name = "node " + first_line(version.output);
  if (version.status != 0) {
    checks.skip(node + ": cannot run it");
    return;
  }
  Run r = run(quote(node) + " " + quote(script) + " " + quote(input) + " " + quote(output));
  if (r.status != 0) {
    checks.fail(name + ": validation script failed: " + first_line(r.output));
    return;
  }
  // One line per file: "valid" or "invalid: reason".
  std::string in_line = first_line(r.output);
  std::string out_line = first_line(r.output.substr(r.output.find('\n') + 1));
  if (in_line != "valid") {
    checks.skip(name + ": rejects the input: " + in_line);
    return;
  }
  if (out_line == "valid")
    checks.pass(name + " WebAssembly.validate accepts the output");
  else
    checks.fail(name + " rejects the output: " + out_line);
}

}  // namespace

int main(int argc, char** argv) {
  std::string module_path, work, script;
  std::vector<std::string> nodes;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view arg = argv[i];
    if (arg == "--module")
      module_path = argv[i + 1];
    else if (arg == "--work")
      work = argv[i + 1];
    else if (arg == "--node")
      nodes.push_back(argv[i + 1]);
    else if (arg == "--validate-js")
      script = argv[i + 1];
    else
      module_path.clear();
  }
  if (module_path.empty() || work.empty() || argc % 2 == 0) {
    std::fprintf(stderr, "usage: %s --module FILE --work DIR [--node PATH]... [--validate-js FILE]\n", argv[0]);
    return 2;
  }
  using namespace zarvane::wasm;
  Checks checks;

  auto bytes = zarvane::testing::read_file(module_path);
  if (!bytes) {
    std::printf("cannot read %s (run bench/fetch-corpus)\n", module_path.c_str());
    return 1;
  }
  std::printf("%s: %zu bytes\n", module_path.c_str(), bytes->size());

  auto input = read_module(std::span<const uint8_t>(*bytes));
  if (!input.ok()) {
    checks.fail("our reader rejects the input: " + input.error().message());
    return 1;
  }
  checks.pass("our reader accepts the input");

  std::vector<uint8_t> written = write_module(*input);
  std::string name = module_path.substr(module_path.find_last_of('/') + 1);
  std::string output_path = work + "/" + name;
  if (!zarvane::testing::write_file(output_path, written)) {
    checks.fail("cannot write " + output_path);
    return 1;
  }
  std::printf("  output %s: %zu bytes\n", output_path.c_str(), written.size());

  auto output = read_module(std::span<const uint8_t>(written));
  if (!output.ok()) {
    checks.fail("our reader rejects the output: " + output.error().message());
  } else {
    checks.pass("our reader accepts the output");
    if (auto diff = zarvane::testing::compare_bodies(*input, *output))
      checks.fail("function bodies differ (our decoder): " + *diff);
    else
      checks.pass("every function body decodes to the same instructions (" +
                  std::to_string(input->local_function_handles().size()) + " functions)");
    std::vector<uint8_t> rewritten = write_module(*output);
    if (rewritten == written)
      checks.pass("second round trip gives identical bytes");
    else
      checks.fail("second round trip differs: " + std::to_string(rewritten.size()) + " bytes against " +
                  std::to_string(written.size()));
  }

  check_with_wabt(module_path, output_path, work, checks);
  if (!script.empty())
    for (const std::string& node : nodes) check_with_node(node, script, module_path, output_path, checks);

  std::printf("%s\n", checks.failed() ? "FAILED" : "passed");
  return checks.failed() ? 1 : 0;
}
