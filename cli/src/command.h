// The command line of zarvane-cli: the Cli record and the command
// definition that fills it (built on CLI11, with our own wording of its
// errors).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "drop_fn.h"
#include "zarvane/base/result.h"
#include "zarvane/processor/processor.h"

namespace zarvane::cli {

// The parsed command line; read-only once parsed.
struct Cli {
  // Paths are kept as the bytes given; "-" as input means standard input.
  std::string input;
  std::optional<std::string> output;  // absent: standard output
  std::string export_table = "externrefs";
  std::optional<DropFn> drop_fn;
  zarvane::SlotPolicy slots = zarvane::SlotPolicy::Scan;
  // Threads for per-function work; absent: ZARVANE_THREADS, else the cores
  // available.
  std::optional<uint32_t> threads;
};

// A thread count as --threads and ZARVANE_THREADS take it: a decimal number
// from 1 to 1024. The error says what is wrong with the text.
Result<uint32_t, std::string> parse_thread_count(std::string_view text);

// A command line that ends the process before the run: help (status 0, text
// for standard output) or a rejection (status 2, text for standard error).
struct EarlyExit {
  int status = 0;
  std::string out;
  std::string err;
};

// `args` are the process's arguments, the program as started first (its
// file name is the program name in the usage line).
Result<Cli, EarlyExit> parse_command_line(const std::vector<std::string>& args);

}  // namespace zarvane::cli
