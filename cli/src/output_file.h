// Writing the output module: all bytes or nothing to a file, all bytes to a
// stream.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <system_error>

#include "zarvane/base/result.h"

namespace zarvane::cli {

// Writes the bytes to the file at `path` so that a failure leaves whatever
// was there before. A regular file (or a missing one) is replaced: the bytes
// go to a new file in the same directory, which is renamed over the path
// once all of them are written, keeping an existing file's permission bits (a new
// file gets 0666 less the umask). Anything else at the path (a symbolic link,
// a pipe, a terminal, a device) is opened and written directly.
Result<void, std::error_code> write_output_file(const std::string& path, std::span<const uint8_t> bytes);

// Writes all bytes to the descriptor, retrying short and interrupted writes.
Result<void, std::error_code> write_all(int fd, std::span<const uint8_t> bytes);

}  // namespace zarvane::cli
