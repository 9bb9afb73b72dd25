// Running a program as a user would from a shell: arguments, environment,
// standard input and working directory given; status and both output
// streams captured.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zarvane::testing {

struct Command {
  std::string path = {};                  // the executable
  std::optional<std::string> argv0 = {};  // default: `path`
  std::vector<std::string> args = {};
  std::vector<std::string> env = {};  // "NAME=value"; nothing else is passed on
  std::string stdin_data = {};
  std::optional<std::string> stdin_file = {};   // instead of stdin_data
  std::optional<std::string> stdout_file = {};  // instead of capturing standard output
  std::optional<std::string> stderr_file = {};  // instead of capturing standard error
  std::string cwd = {};                         // empty: the current directory
  std::optional<mode_t> umask = {};
  std::optional<uint64_t> file_size_limit = {};  // RLIMIT_FSIZE; writes beyond it fail with EFBIG
  std::optional<uint64_t> address_space_limit = {};  // RLIMIT_AS; allocations beyond it fail
  // Standard input and output pipes in non-blocking mode, and fed and
  // drained only after this delay, so that the program meets EAGAIN.
  bool nonblocking_pipes = false;
  int pipe_delay_ms = 0;
  // Run as the user and group "nobody" (65534) when started as root, so
  // that permission bits apply.
  bool unprivileged = false;
};

struct Outcome {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;  // empty when it went to stdout_file
  std::string err;  // empty when it went to stderr_file
};

Outcome run_command(const Command& command);

}  // namespace zarvane::testing
