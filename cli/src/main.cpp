// zarvane-cli: turns a WebAssembly module that passes host references as i32
// handles into one that uses externref values.
#include <csignal>
#include <string>
#include <vector>

#include "run.h"

int main(int argc, char** argv) {
  // A reader that went away, or a file size limit reached, shows as a failed
  // write, reported like any other (and the temporary file is removed).
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  return zarvane::cli::run(args);
}
