// What zarvane-cli writes to standard error, run as a user runs it: nothing
// without a filter, the pass's lines with their span context under one, the
// colour decided by NO_COLOR alone, invalid directives reported and skipped,
// and standard output left to the module.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "zarvane/testing/bytes.h"
#include "zarvane/testing/command.h"
#include "zarvane/testing/files.h"
#include "zarvane/testing/processor.h"
#include "zarvane/testing/scratch_dir.h"
#include "zarvane/testing/wabt.h"

namespace zarvane {
namespace {

using testing::export_record;
using testing::import_record;
using testing::kTip;
using testing::Outcome;
using testing::read_text;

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
    ASSERT_TRUE(scratch_.ok());
    guest_ = module(kGuest, export_record("store", "10") + import_record("env", "use", "1"));
    ASSERT_FALSE(guest_.empty());
  }

  // The WAT text compiled by wat2wasm, with the signature section, as a file.
  std::string module(std::string_view wat, std::string_view section) {
    testing::Bytes compiled = testing::wat2wasm(wat, "--debug-names");
    if (compiled.empty()) return "";
    std::string path = scratch_.file("input" + std::to_string(inputs_++) + ".wasm");
    testing::write_file(path, testing::with_custom_section(std::move(compiled), "__externrefs", section));
    return path;
  }

  // The binary run with exactly the environment given; both output streams
  // go to files, as they do when a user redirects them.
  Outcome cli(const std::string& input, std::vector<std::string> env, std::vector<std::string> extra = {}) {
    testing::Command command{.path = ZARVANE_CLI_PATH,
                             .args = {input},
                             .env = std::move(env),
                             .stdout_file = scratch_.file("stdout"),
                             .stderr_file = scratch_.file("stderr")};
    command.args.insert(command.args.end(), extra.begin(), extra.end());
    Outcome o = testing::run_command(command);
    o.out = read_text(*command.stdout_file);
    o.err = read_text(*command.stderr_file);
    return o;
  }

  testing::ScratchDir scratch_{"zarvane-logging-test"};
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
  const std::string unexpected_call = "error=unexpected call to an `externref`-returning function in f at 57. " + kTip;
  const Case cases[] = {
      {"function_id at info", kGuest, export_record("nope", ""), "info",
       "ERROR process:process_functions: zarvane::processor::state: error=missing exported function `nope`"},
      {"function_id at trace", kGuest, export_record("nope", ""), "trace",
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
  Outcome to_file = cli(guest_, {}, {"-o", scratch_.file("out.wasm")});
  ASSERT_EQ(to_file.status, 0);
  std::string written = read_text(scratch_.file("out.wasm"));
  ASSERT_FALSE(written.empty());

  Outcome o = cli(guest_, {"ZARVANE_LOG=trace", "NO_COLOR=1"});
  EXPECT_EQ(o.status, 0);
  EXPECT_GT(log_lines(o.err).size(), kInfoLines.size());
  EXPECT_TRUE(o.out == written) << "standard output differs from the module written to a file";
}

}  // namespace
}  // namespace zarvane
