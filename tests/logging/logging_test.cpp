// What zarvane-cli writes to standard error, run as a user runs it: nothing
// without a filter, the pass's lines with their span context under one, the
// colour decided by NO_COLOR alone, invalid directives reported and skipped,
// and standard output left to the module.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace zarvane {
namespace {

namespace fs = std::filesystem;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the program with exactly the environment given; both output streams
// go to files, as they do when a user redirects them.
Outcome run(const std::string& dir, std::vector<std::string> args, std::vector<std::string> env) {
  std::string out = dir + "/stdout", err = dir + "/stderr";
  pid_t pid = ::fork();
  if (pid == 0) {
    if (!std::freopen(out.c_str(), "w", stdout) || !std::freopen(err.c_str(), "w", stderr)) ::_exit(126);
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    for (std::string& e : env) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) < 0) return {};
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), read_file(out), read_file(err)};
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The lines that are log lines: they start with a level word in five columns.
std::vector<std::string> log_lines(const std::string& err) {
  std::vector<std::string> out;
  for (const std::string& line : lines(err))
    for (const char* level : {"TRACE ", "DEBUG ", " INFO ", " WARN ", "ERROR "})
      if (line.rfind(level, 0) == 0) out.push_back(line);
  return out;
}

void append_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

void append_str(std::string& out, std::string_view s) {
  append_u32(out, static_cast<uint32_t>(s.size()));
  out += s;
}

// A signature section record of at most 8 bits.
std::string record(std::optional<std::string_view> module, std::string_view name, uint32_t bit_len, char bits) {
  std::string out;
  if (module)
    append_str(out, *module);
  else
    append_u32(out, 0xFFFFFFFF);
  append_str(out, name);
  append_u32(out, bit_len);
  if (bit_len > 0) out += bits;
  return out;
}

std::string with_section(std::string module, std::string_view payload) {
  const std::string_view name = "__externrefs";
  std::string content = std::string(1, static_cast<char>(name.size())) + std::string(name) + std::string(payload);
  // Section sizes below 128 bytes: one LEB128 byte.
  return module + '\0' + static_cast<char>(content.size()) + content;
}

// A guest module: `store` hands a reference to insert, `f` keeps the result
// of get in a local and passes it to an import that takes a reference.
constexpr std::string_view kGuest = R"((module
  (import "externref" "insert" (func $insert (param i32) (result i32)))
  (import "externref" "get" (func $get (param i32) (result i32)))
  (import "externref" "drop" (func $drop (param i32)))
  (import "externref" "guard" (func $guard))
  (import "env" "use" (func $use (param i32)))
  (func $store (export "store") (param $ref i32) (result i32)
    local.get $ref
    call $insert)
  (func $f (export "f") (param $h i32) (local $r i32)
    call $guard
    local.get $h
    call $get
    local.set $r
    local.get $r
    call $use
    local.get $h
    call $drop))
)";

const std::vector<std::string> kInfoLines = {
    " INFO process: zarvane::processor: parsed custom section functions.len=2",
    " INFO process:replace_functions: zarvane::processor::state: replaced calls to externref imports "
    "replaced_count=3",
    " INFO process:process_functions:transform_import{module=\"env\" name=\"use\"}: zarvane::processor::state: "
    "replaced function signature params=[i32] results=[] new_params=[externref] new_results=[]",
    " INFO process:process_functions:transform_export{name=\"store\"}: zarvane::processor::state: replaced function "
    "signature params=[i32] results=[i32] new_params=[externref] new_results=[i32]",
};

class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zarvane-logging-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    guest_ = module(kGuest, record(std::nullopt, "store", 2, '\x01') + record("env", "use", 1, '\x01'));
    ASSERT_FALSE(guest_.empty());
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // The WAT text compiled by wat2wasm, with the signature section, as a file.
  std::string module(std::string_view wat, std::string_view section) {
    write_file(dir_ + "/fixture.wat", wat);
    Outcome compiled =
        run(dir_, {ZARVANE_WAT2WASM, "--debug-names", dir_ + "/fixture.wat", "-o", dir_ + "/fixture.wasm"}, {});
    EXPECT_EQ(compiled.status, 0) << compiled.err;
    if (compiled.status != 0) return "";
    std::string path = dir_ + "/input" + std::to_string(inputs_++) + ".wasm";
    write_file(path, with_section(read_file(dir_ + "/fixture.wasm"), section));
    return path;
  }

  Outcome cli(const std::string& input, std::vector<std::string> env, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{ZARVANE_CLI_PATH, input};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(dir_, std::move(args), std::move(env));
  }

  std::string dir_;
  std::string guest_;
  int inputs_ = 0;
};

TEST_F(LoggingTest, WithoutAFilterNothingIsWritten) {
  Outcome o = cli(guest_, {});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out.substr(0, 4), std::string("\0asm", 4));
}

TEST_F(LoggingTest, InfoShowsThePassWithItsSpans) {
  Outcome o = cli(guest_, {"ZARVANE_LOG=info", "NO_COLOR=1"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(lines(o.err), kInfoLines);
}

TEST_F(LoggingTest, SpansTheFilterLeavesOutAreNotInTheContext) {
  // Both errors are logged inside a TRACE span: function_id, and
  // transform_local_fn.
  struct Case {
    const char* name;
    std::string_view wat;
    std::string section;
    const char* filter;
    std::string line;
  };
  constexpr std::string_view kUnguarded = R"((module
  (import "externref" "get" (func $get (param i32) (result i32)))
  (func $f (export "f") (param i32) (local i32)
    local.get 0
    call $get
    local.set 1))
)";
  // 57: the offset of f's first instruction in what wat2wasm writes.
  const std::string unexpected_call =
      "error=unexpected call to an `externref`-returning function in f at 57. This can be caused by an external WASM "
      "manipulation tool such as `wasm-opt`. Please run such tools *after* the zarvane processor.";
  const Case cases[] = {
      {"function_id at info", kGuest, record(std::nullopt, "nope", 0, '\0'), "info",
       "ERROR process:process_functions: zarvane::processor::state: error=missing exported function `nope`"},
      {"function_id at trace", kGuest, record(std::nullopt, "nope", 0, '\0'), "trace",
       "ERROR process:process_functions:function_id{kind=Export name=\"nope\"}: zarvane::processor::state: "
       "error=missing exported function `nope`"},
      {"transform_local_fn at info", kUnguarded, "", "info",
       "ERROR process:process_functions: zarvane::processor::state: " + unexpected_call},
      {"transform_local_fn at trace", kUnguarded, "", "trace",
       "ERROR process:process_functions:transform_local_fn{fn_id=FuncHandle(1)}: zarvane::processor::state: " +
           unexpected_call},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = cli(module(c.wat, c.section), {std::string("ZARVANE_LOG=") + c.filter, "NO_COLOR=1"});
    EXPECT_EQ(o.status, 1);
    std::vector<std::string> errors;
    for (const std::string& line : log_lines(o.err))
      if (line.rfind("ERROR process:process_functions", 0) == 0) errors.push_back(line);
    EXPECT_EQ(errors, std::vector<std::string>{c.line});
  }
}

TEST_F(LoggingTest, ColourDependsOnNoColorAlone) {
  // Standard error is a file in every case.
  struct Case {
    const char* name;
    std::vector<std::string> env;
    bool colour;
  };
  const Case cases[] = {
      {"NO_COLOR unset", {"ZARVANE_LOG=info"}, true},
      {"NO_COLOR empty", {"ZARVANE_LOG=info", "NO_COLOR="}, true},
      {"NO_COLOR set", {"ZARVANE_LOG=info", "NO_COLOR=1"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = cli(guest_, c.env);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(lines(o.err).size(), kInfoLines.size());
    EXPECT_EQ(o.err.find("\x1b[") != std::string::npos, c.colour) << o.err;
  }
}

TEST_F(LoggingTest, AnInvalidDirectiveIsReportedAndSkipped) {
  Outcome o = cli(guest_, {"ZARVANE_LOG=info,zarvane::processor=loud", "NO_COLOR=1"});
  EXPECT_EQ(o.status, 0);
  std::vector<std::string> all = lines(o.err);
  ASSERT_EQ(all.size(), kInfoLines.size() + 1) << o.err;
  EXPECT_EQ(all[0].rfind("ignoring `zarvane::processor=loud`: ", 0), 0u) << all[0];
  EXPECT_EQ(std::vector<std::string>(all.begin() + 1, all.end()), kInfoLines);
}

TEST_F(LoggingTest, StandardOutputCarriesOnlyTheModule) {
  Outcome to_file = cli(guest_, {}, {"-o", dir_ + "/out.wasm"});
  ASSERT_EQ(to_file.status, 0);
  std::string written = read_file(dir_ + "/out.wasm");
  ASSERT_FALSE(written.empty());

  Outcome o = cli(guest_, {"ZARVANE_LOG=trace", "NO_COLOR=1"});
  EXPECT_EQ(o.status, 0);
  EXPECT_GT(log_lines(o.err).size(), kInfoLines.size());
  EXPECT_TRUE(o.out == written) << "standard output differs from the module written to a file";
}

}  // namespace
}  // namespace zarvane
