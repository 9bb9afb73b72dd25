// Logging set-up of zarvane-cli: the one process-wide subscriber that filters
// the library's spans and events and writes them to standard error.
#pragma once

namespace zarvane::cli {

// Builds the subscriber from the environment (filter variable ZARVANE_LOG,
// colour from NO_COLOR) and installs it process-wide. Returns false when a
// subscriber is already installed; the caller then prints "Unable to install
// global subscriber" and exits with status 101.
bool install_logging();

}  // namespace zarvane::cli
