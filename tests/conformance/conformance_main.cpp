// Conformance suite: runs the toolkit over the binary modules converted from
// the WebAssembly test suite (manifest.tsv of the conformance folder).
//
// For one group of the manifest: every `valid` module must be read, written,
// read again and written again to identical bytes, with every function body
// unchanged instruction for instruction; every `invalid` and `malformed`
// module must be rejected with the error kind it expects (Invalid or
// Malformed). The reader enables exactly what the group needs: WebAssembly
// 3.0, plus the group's proposal. The stale expectations of the threads
// proposal are skipped and counted.
//
// With --wabt PROGRAM (wasm-validate), every output of a valid module must
// also pass `wasm-validate --enable-all`, unless wabt rejects the input as
// well (features wabt 1.0.32 predates); with --v8 NODE (Node 26) it must
// pass V8's validation, unless V8 rejects the input as well. This keeps the
// writer honest where our own reader might share its mistakes.
//
// Usage: zarvane_conformance --root DIR --group NAME [--wabt PROGRAM]
//                            [--v8 NODE] [--informational] [--verbose]
// Exit status 0 when the group has no failure (always with --informational),
// 1 when it has, 2 on a usage or manifest error.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "module_compare.h"
#include "v8_batch.h"
#include "zarvane/wasm/reader.h"
#include "zarvane/wasm/writer.h"

namespace {

using zarvane::wasm::WasmErrorKind;

struct Row {
  std::string path;
  std::string source;
  std::string group;
  std::string expect;
  std::string text;
  std::string line;
};

std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> out;
  size_t begin = 0;
  while (true) {
    size_t tab = line.find('\t', begin);
    out.push_back(line.substr(begin, tab == std::string::npos ? std::string::npos : tab - begin));
    if (tab == std::string::npos) return out;
    begin = tab + 1;
  }
}

const char* kind_name(WasmErrorKind kind) {
  switch (kind) {
    case WasmErrorKind::Malformed:
      return "malformed";
    case WasmErrorKind::Invalid:
      return "invalid";
    case WasmErrorKind::Unsupported:
      return "unsupported";
    case WasmErrorKind::Limit:
      return "limit";
  }
  return "?";
}

// The threads proposal's tests predate multiple tables and memories: what
// they call invalid for that reason is valid WebAssembly today.
bool stale_threads_expectation(const Row& row) {
  return row.group == "threads" && row.expect == "invalid" &&
         (row.text == "multiple tables" || row.text == "multiple memories");
}

struct Failure {
  const Row* row;
  std::string what;
};

// The module under test, named on standard error if the toolkit crashes on
// it (the suite runs a whole group in one process).
const char* current_path = nullptr;

extern "C" void report_crash(int signal) {
  const char* what = "conformance: crashed on ";
  (void)!write(2, what, std::strlen(what));
  if (current_path) (void)!write(2, current_path, std::strlen(current_path));
  (void)!write(2, "\n", 1);
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

bool verbose = false;
zarvane::wasm::ReadOptions read_options;  // the features of the group

// WebAssembly 3.0 and the proposal a group of the manifest is about.
zarvane::wasm::FeatureSet features_of(const std::string& group) {
  using zarvane::wasm::Feature;
  zarvane::wasm::FeatureSet standard = zarvane::wasm::FeatureSet::standard();
  if (group == "legacy") return standard.with(Feature::LegacyExceptions);
  if (group == "threads") return standard.with(Feature::Threads);
  if (group == "wide-arithmetic") return standard.with(Feature::WideArithmetic);
  if (group == "custom-page-sizes") return standard.with(Feature::CustomPageSizes);
  if (group == "custom-descriptors") return standard.with(Feature::CustomDescriptors);
  return standard;
}
std::string wabt;     // wasm-validate, when the outputs are to be checked with it
std::unique_ptr<zarvane::testing::V8Batch> v8;  // when they are to be checked with V8
std::vector<const Row*> v8_rows;
std::string scratch;  // file for the output under check

// Runs `wasm-validate --enable-all path`; on rejection `message` holds the
// first line it printed.
bool wabt_accepts(const std::string& path, std::string& message) {
  std::string log = scratch + ".log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::string flag = "--enable-all";
  char* argv[] = {wabt.data(), flag.data(), const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = 0;
  int status = 0;
  bool ok = posix_spawnp(&pid, wabt.c_str(), &actions, nullptr, argv, environ) == 0 &&
            waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  posix_spawn_file_actions_destroy(&actions);
  if (!ok) {
    std::ifstream in(log);
    std::getline(in, message);
    if (message.empty()) message = "exit status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  return ok;
}

struct Tally {
  int rows = 0;
  int valid = 0, valid_accepted = 0, valid_round_tripped = 0;
  int invalid = 0, invalid_rejected = 0;
  int malformed = 0, malformed_rejected = 0;
  // Rejected rows by the kind of our error, for the rows that expect invalid
  // or malformed: a malformed module reported as invalid (or the reverse) is
  // still a rejection, but worth seeing.
  std::map<std::string, int> rejected_as;
  int wabt_checked = 0, wabt_rejects_input = 0;
  int v8_checked = 0, v8_rejects_input = 0;
  int skipped_stale = 0;
  int stale_accepted = 0;
  std::vector<Failure> failures;
};

// Reads, writes, re-reads and re-writes a valid module. Returns false with
// `why` set on the first step that goes wrong.
bool round_trip(const std::vector<uint8_t>& bytes, bool& accepted, std::string& why, std::vector<uint8_t>& written) {
  using namespace zarvane::wasm;
  accepted = false;
  auto first = read_module(std::span<const uint8_t>(bytes), read_options);
  if (!first.ok()) {
    why = std::string("rejected (") + kind_name(first.error().kind()) + "): " + first.error().message();
    return false;
  }
  accepted = true;
  written = write_module(*first);
  auto second = read_module(std::span<const uint8_t>(written), read_options);
  if (!second.ok()) {
    why = std::string("output rejected (") + kind_name(second.error().kind()) + "): " + second.error().message();
    return false;
  }
  if (auto diff = zarvane::testing::compare_bodies(*first, *second)) {
    why = "output bodies differ: " + *diff;
    return false;
  }
  std::vector<uint8_t> rewritten = write_module(*second);
  if (rewritten != written) {
    size_t at = 0;
    while (at < written.size() && at < rewritten.size() && written[at] == rewritten[at]) ++at;
    why = "second write differs from the first: " + std::to_string(written.size()) + " and " +
          std::to_string(rewritten.size()) + " bytes, first difference at offset " + std::to_string(at);
    return false;
  }
  return true;
}

void check_with_wabt(const std::string& root, const Row& row, const std::vector<uint8_t>& written, Tally& t) {
  std::string message, ignored;
  if (!zarvane::testing::write_file(scratch, written)) {
    t.failures.push_back({&row, "cannot write " + scratch});
    return;
  }
  if (wabt_accepts(scratch, message)) {
    ++t.wabt_checked;
  } else if (!wabt_accepts(root + "/" + row.path, ignored)) {
    ++t.wabt_rejects_input;
  } else {
    ++t.wabt_checked;
    t.failures.push_back({&row, "wasm-validate --enable-all rejects our output (and accepts the input): " + message});
  }
}

void run_row(const std::string& root, const Row& row, Tally& t) {
  ++t.rows;
  auto bytes = zarvane::testing::read_file(root + "/" + row.path);
  if (!bytes) {
    t.failures.push_back({&row, "cannot read the module file"});
    return;
  }
  // The validator reading the immediates of the common instructions itself
  // and the decoder decoding every instruction agree on every module, to
  // the message.
  {
    zarvane::wasm::ReadOptions decoded = read_options;
    decoded.validator_direct_decoding = false;
    auto direct = zarvane::wasm::read_module(std::span<const uint8_t>(*bytes), read_options);
    auto slow = zarvane::wasm::read_module(std::span<const uint8_t>(*bytes), decoded);
    std::string a = direct.ok() ? "accepted" : direct.error().message();
    std::string b = slow.ok() ? "accepted" : slow.error().message();
    if (a != b)
      t.failures.push_back({&row, "the direct validation says \"" + a + "\", the decoded one \"" + b + "\""});
  }

  if (row.expect == "valid") {
    ++t.valid;
    bool accepted = false;
    std::string why;
    std::vector<uint8_t> written;
    bool ok = round_trip(*bytes, accepted, why, written);
    t.valid_accepted += accepted;
    t.valid_round_tripped += ok;
    if (!ok) t.failures.push_back({&row, why});
    if (ok && !wabt.empty()) check_with_wabt(root, row, written, t);
    if (ok && v8) {
      if (v8->add(root + "/" + row.path, written))
        v8_rows.push_back(&row);
      else
        t.failures.push_back({&row, "cannot write the output for V8"});
    }
    return;
  }

  auto result = zarvane::wasm::read_module(std::span<const uint8_t>(*bytes), read_options);
  if (stale_threads_expectation(row)) {
    ++t.skipped_stale;
    t.stale_accepted += result.ok();
    return;
  }
  bool is_invalid = row.expect == "invalid";
  (is_invalid ? t.invalid : t.malformed) += 1;
  if (result.ok()) {
    t.failures.push_back({&row, "accepted"});
    return;
  }
  WasmErrorKind got = result.error().kind();
  ++t.rejected_as[row.expect + " as " + kind_name(got)];
  if (got != (is_invalid ? WasmErrorKind::Invalid : WasmErrorKind::Malformed)) {
    t.failures.push_back({&row, std::string("rejected as ") + kind_name(got) + ": " + result.error().message()});
    return;
  }
  (is_invalid ? t.invalid_rejected : t.malformed_rejected) += 1;
}

void print_rows(const std::vector<Failure>& rows) {
  for (const Failure& f : rows) {
    std::printf("    %s (%s:%s) expect %s", f.row->path.c_str(), f.row->source.c_str(), f.row->line.c_str(),
                f.row->expect.c_str());
    if (!f.row->text.empty()) std::printf(" \"%s\"", f.row->text.c_str());
    std::printf(": %s\n", f.what.c_str());
  }
}

void check_with_v8(Tally& t) {
  std::vector<zarvane::testing::V8Verdict> verdicts;
  std::string error;
  if (!v8->run(verdicts, error)) {
    static const Row none{"(V8 check)", "", "", "", "", ""};
    t.failures.push_back({&none, error});
    return;
  }
  for (size_t i = 0; i < verdicts.size(); ++i) {
    if (!verdicts[i].input_valid) {
      ++t.v8_rejects_input;
      continue;
    }
    ++t.v8_checked;
    if (!verdicts[i].output_valid)
      t.failures.push_back({v8_rows[i], "V8 rejects our output (and accepts the input): " + verdicts[i].message});
  }
}

void print(const std::string& group, const Tally& t, double seconds, bool informational) {
  std::printf("conformance group %s: %d modules in %.2f s%s\n", group.c_str(), t.rows, seconds,
              informational ? " (informational: failures do not fail the test)" : "");
  std::printf("  valid      %5d: accepted %d, round-tripped %d\n", t.valid, t.valid_accepted, t.valid_round_tripped);
  if (!wabt.empty())
    std::printf("             output checked with wasm-validate: %d (not checked: %d whose input wabt rejects too)\n",
                t.wabt_checked, t.wabt_rejects_input);
  if (t.v8_checked + t.v8_rejects_input > 0)
    std::printf("             output checked with V8: %d (not checked: %d whose input V8 rejects too)\n",
                t.v8_checked, t.v8_rejects_input);
  std::printf("  invalid    %5d: rejected as invalid %d\n", t.invalid, t.invalid_rejected);
  std::printf("  malformed  %5d: rejected as malformed %d\n", t.malformed, t.malformed_rejected);
  if (!t.rejected_as.empty()) {
    std::printf("  rejections by our error kind:");
    const char* sep = " ";
    for (const auto& [what, n] : t.rejected_as) {
      std::printf("%s%s %d", sep, what.c_str(), n);
      sep = ", ";
    }
    std::printf("\n");
  }
  std::printf("  skipped: %d stale threads expectation (multiple tables/memories, valid today; %d of them accepted)\n",
              t.skipped_stale, t.stale_accepted);
  std::printf("  failures: %zu\n", t.failures.size());
  print_rows(t.failures);
  int checked = t.valid + t.invalid + t.malformed;
  int skipped = t.skipped_stale;
  std::printf("%s: %d passed, %zu failed, %d skipped\n", group.c_str(),
              checked - static_cast<int>(t.failures.size()), t.failures.size(), skipped);
}

}  // namespace

int main(int argc, char** argv) {
  const char* usage =
      "usage: %s --root DIR --group NAME [--wabt PROGRAM] [--v8 NODE] [--informational] [--verbose]\n";
  std::string root, group, node;
  bool informational = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--root" && i + 1 < argc)
      root = argv[++i];
    else if (arg == "--group" && i + 1 < argc)
      group = argv[++i];
    else if (arg == "--informational")
      informational = true;
    else if (arg == "--verbose")
      verbose = true;
    else if (arg == "--wabt" && i + 1 < argc)
      wabt = argv[++i];
    else if (arg == "--v8" && i + 1 < argc)
      node = argv[++i];
    else {
      std::fprintf(stderr, usage, argv[0]);
      return 2;
    }
  }
  if (root.empty() || group.empty()) {
    std::fprintf(stderr, usage, argv[0]);
    return 2;
  }

  std::ifstream manifest(root + "/manifest.tsv");
  if (!manifest) {
    std::fprintf(stderr, "cannot open %s/manifest.tsv\n", root.c_str());
    return 2;
  }
  std::vector<Row> rows;
  std::string line;
  std::getline(manifest, line);  // header
  while (std::getline(manifest, line)) {
    if (line.empty()) continue;
    std::vector<std::string> c = split_tabs(line);
    if (c.size() < 7) {
      std::fprintf(stderr, "manifest row with %zu columns: %s\n", c.size(), line.c_str());
      return 2;
    }
    if (c[2] != group) continue;
    rows.push_back({c[0], c[1], c[2], c[3], c[4], c[6]});
  }
  if (rows.empty()) {
    std::fprintf(stderr, "no rows of group %s in %s/manifest.tsv\n", group.c_str(), root.c_str());
    return 2;
  }

  read_options.features = features_of(group);
  scratch = (std::getenv("TMPDIR") ? std::string(std::getenv("TMPDIR")) : std::string("/tmp")) +
            "/zarvane-conformance-" + group + "-" + std::to_string(getpid()) + ".wasm";
  if (!node.empty() && access(node.c_str(), X_OK) != 0) {
    std::printf("no %s: outputs are not checked with V8 (run bench/fetch-peers)\n", node.c_str());
    node.clear();
  }
  if (!node.empty()) {
    std::string script = std::string(ZARVANE_CONFORMANCE_SOURCE_DIR) + "/v8_check.js";
    v8 = std::make_unique<zarvane::testing::V8Batch>(node, script, scratch + ".v8");
  }
  auto start = std::chrono::steady_clock::now();
  Tally tally;
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) std::signal(sig, report_crash);
  for (const Row& row : rows) {
    current_path = row.path.c_str();
    run_row(root, row, tally);
  }
  current_path = nullptr;
  if (v8 && v8->size() > 0) check_with_v8(tally);
  v8.reset();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::remove(scratch.c_str());
  std::remove((scratch + ".log").c_str());
  print(group, tally, seconds, informational);
  std::fflush(stdout);
  return tally.failures.empty() || informational ? 0 : 1;
}
