// Writing the output module to a file: all bytes or nothing.
#pragma once

#include <string>
#include <vector>

#include "descriptor_sink.h"
#include "zarvane/base/result.h"

namespace zarvane::cli {

// Writes the bytes `produce` makes, as it makes them, to the file at `path` so that any failure leaves
// whatever was there before. A regular file (or a missing one) is replaced:
// the bytes go to a new file in the same directory, which is renamed over
// the path once all of them are written, keeping an existing file's
// permission bits (a new file gets 0666 less the umask). A symbolic link
// stays: the file it finally leads to is replaced the same way. Anything
// else the path leads to (a pipe, a terminal, a device) is opened and
// written directly. Fails with the messages of the causes, outermost first;
// a write that fails part of the way stops `produce` there.
Result<void, std::vector<std::string>> write_output_file(const std::string& path, const ProduceOutput& produce);

}  // namespace zarvane::cli
