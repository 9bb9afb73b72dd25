// The fixture of the command-line suites: the binary run in a scratch
// directory of its own, with a plain module that must come out as it went
// in, and the helpers for reading what a run left behind.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "zarvane/testing/bytes.h"
#include "zarvane/testing/command.h"
#include "zarvane/testing/files.h"
#include "zarvane/testing/scratch_dir.h"
#include "zarvane/testing/wabt.h"

namespace zarvane::testing {

// Imports, a loop with locals, a table with elements, memory with data: the
// code that must come out as it went in.
inline constexpr std::string_view kPlainModule = R"((module
  (import "externref" "insert" (func $insert (param i32) (result i32)))
  (import "env" "log" (func $log (param i32)))
  (memory (export "memory") 1)
  (global $counter (mut i32) (i32.const 0))
  (table 2 funcref)
  (elem (i32.const 0) $add $count)
  (func $add (export "add") (param i32 i32) (result i32)
    local.get 0
    local.get 1
    i32.add)
  (func $count (export "count") (param $n i32) (result i32)
    (local $i i32)
    (block $done
      (loop $next
        (br_if $done (i32.ge_u (local.get $i) (local.get $n)))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (global.set $counter (local.get $i))
        (call $log (local.get $i))
        (br $next)))
    (call $insert (local.get $i)))
  (data (i32.const 16) "hello"))
)";

inline const std::string kExportMarker = "\xFF\xFF\xFF\xFF";

inline std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

inline std::string hint(std::string_view message) {
  return "error: " + std::string(message) + "\n\nFor more information, try '--help'.\n";
}

// Each test works in a directory of its own, removed afterwards.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.ok());
    plain_ = wat2wasm(kPlainModule);
    ASSERT_FALSE(plain_.empty());
  }

  std::string path(const std::string& name) const { return scratch_.file(name); }
  void put(const std::string& name, const Bytes& bytes) const { write_file(path(name), bytes); }
  Bytes get(const std::string& name) const { return read_file(path(name)); }
  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(scratch_.path()))
      names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // The binary run in the test's directory with an empty environment.
  Outcome cli(std::vector<std::string> args, Command options = {}) const {
    options.path = ZARVANE_CLI_PATH;
    options.args = std::move(args);
    if (options.cwd.empty()) options.cwd = scratch_.path();
    return run_command(options);
  }

  ScratchDir scratch_{"zarvane-cli-test"};
  Bytes plain_;
};

}  // namespace zarvane::testing
