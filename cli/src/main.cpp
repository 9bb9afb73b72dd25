// zarvane-cli: turns a WebAssembly module that passes host references as i32
// handles into one that uses externref values.
#include <csignal>
#include <string>
#include <vector>

#include "run.h"

int main(int argc, char** argv) {
  // A reader that went away shows as a failed write, reported like any other.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  return zarvane::cli::run(args);
}
