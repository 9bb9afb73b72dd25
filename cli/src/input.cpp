#include "input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "descriptor_io.h"
#include "error_chain.h"
#include "zarvane/wasm/memory.h"

namespace zarvane::cli {

namespace {

std::string too_large(uint64_t limit) {
  return "the input is larger than " + std::to_string(limit) + " bytes, the largest module the tool reads";
}

// Everything up to the end of the stream, at most `limit` bytes. The buffer
// starts at `capacity` bytes and doubles whenever it fills, up to one byte
// more than the limit, so that a longer input is known as such.
Result<InputBytes, std::string> read_to_end(int fd, size_t capacity, uint64_t limit) {
  const size_t most = static_cast<size_t>(std::min<uint64_t>(limit, SIZE_MAX - 1)) + 1;
  capacity = std::clamp<size_t>(capacity, 1024, most);
  std::shared_ptr<uint8_t[]> buffer(new uint8_t[capacity]);
  wasm::advise_huge_pages(buffer.get(), capacity);
  size_t size = 0;
  for (;;) {
    if (size == capacity) {
      if (capacity == most) return fail(too_large(limit));
      size_t larger = capacity > most / 2 ? most : capacity * 2;
      std::shared_ptr<uint8_t[]> bigger(new uint8_t[larger]);
      wasm::advise_huge_pages(bigger.get(), larger);
      std::memcpy(bigger.get(), buffer.get(), size);
      buffer = std::move(bigger);
      capacity = larger;
    }
    Result<size_t, std::error_code> n = read_some(fd, buffer.get() + size, capacity - size);
    if (!n) return fail(os_error_message(n.error()));
    if (*n == 0) break;
    size += *n;
  }
  if (size > limit) return fail(too_large(limit));
  return InputBytes{std::move(buffer), size};
}

}  // namespace

Result<InputBytes, std::string> read_input(const std::string& path, uint64_t limit) {
  if (path == "-") return read_to_end(STDIN_FILENO, 1024, limit);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error_message({errno, std::system_category()}));
  struct stat st;
  size_t capacity = 1024;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (static_cast<uint64_t>(st.st_size) > limit) {
      ::close(fd);
      return fail("the input is " + std::to_string(st.st_size) + " bytes, larger than " + std::to_string(limit) +
                  " bytes, the largest module the tool reads");
    }
    // One byte beyond the size, so that reaching the end needs no second buffer.
    capacity = static_cast<size_t>(st.st_size) + 1;
  }
  Result<InputBytes, std::string> bytes = read_to_end(fd, capacity, limit);
  ::close(fd);
  return bytes;
}

}  // namespace zarvane::cli
