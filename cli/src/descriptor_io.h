// Reading and writing whole buffers through file descriptors that may be
// non-blocking (a terminal or pipe shared with a parent that set O_NONBLOCK)
// or interrupted by signals: EAGAIN waits in poll(2) until the descriptor
// is ready, EINTR retries.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>

#include "zarvane/base/result.h"

namespace zarvane::cli {

// Writes all bytes to the descriptor.
Result<void, std::error_code> write_all(int fd, std::span<const uint8_t> bytes);

// Reads up to `size` bytes into `data`; 0 at the end of the stream.
Result<size_t, std::error_code> read_some(int fd, uint8_t* data, size_t size);

}  // namespace zarvane::cli
