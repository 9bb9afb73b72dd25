// zarvane-cli: turns a WebAssembly module that passes host references as i32
// handles into one that uses externref values.
#include <malloc.h>

#include <csignal>
#include <string>
#include <vector>

#include "run.h"

int main(int argc, char** argv) {
  // A reader that went away, or a file size limit reached, shows as a failed
  // write, reported like any other (and the temporary file is removed).
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  // Blocks of a quarter MiB and more get pages of their own, which go back
  // to the system when freed. By default the C library raises that bound
  // to the largest block freed so far: the pass frees large blocks early,
  // and later ones then come from the shared heap, which keeps every page
  // it ever grew to (about a MiB more at the peak of a large module).
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  std::vector<std::string> args(argv, argv + argc);
  return zarvane::cli::run(args);
}
