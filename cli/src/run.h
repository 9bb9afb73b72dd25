// One run of zarvane-cli, from the arguments to the exit status.
#pragma once

#include <string>
#include <vector>

#include "command.h"
#include "zarvane/processor/processor.h"

namespace zarvane::cli {

// The processor's options from the command line. It refers to the texts of
// `cli`, which must outlive it.
Processor make_processor(const Cli& cli);

// Parses the command line, installs the log subscriber, reads the input
// module, processes it and writes it out. Exit status: 0 done (or help
// shown), 1 a failure reported on standard error, 2 a rejected command
// line, 101 no log subscriber.
int run(const std::vector<std::string>& args);

}  // namespace zarvane::cli
