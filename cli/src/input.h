// Reading the input module: a whole file, or standard input to its end, but
// never more than the largest module the toolkit reads, so that /dev/zero,
// a huge sparse file or an endless pipe fail at once instead of filling
// memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "zarvane/base/result.h"

namespace zarvane::cli {

// The whole input, in a buffer that is not cleared before it is read into
// (for tens of megabytes that would cost as much as the reading).
struct InputBytes {
  std::shared_ptr<uint8_t[]> data;
  size_t size = 0;
};

// Reads the file at `path`, or standard input for "-". Fails with the
// message of the cause: the operating system's, or one saying the input is
// larger than `limit` bytes.
Result<InputBytes, std::string> read_input(const std::string& path, uint64_t limit);

}  // namespace zarvane::cli
