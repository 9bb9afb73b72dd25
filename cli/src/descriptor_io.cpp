/*
 * Wraps write(2) and read(2) in loops that hide interruptions and non-blocking descriptors from
 * the caller. Both functions wait through wait_for and then repeat the system call, so a
 * descriptor's error surfaces there.
 */
#include "descriptor_io.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace zarvane::cli {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// Waits until the descriptor is ready for `events`.
Result<void, std::error_code> wait_for(int fd, short events) {
  struct pollfd p = {fd, events, 0};
  // A hang-up or error condition on the descriptor also ends the wait with success; the repeated
  // read or write then meets it.
  while (::poll(&p, 1, -1) < 0)
    if (errno != EINTR) return fail(last_error());
  return {};
}

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

}  // namespace

Result<void, std::error_code> write_all(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    // Caps each call at 1 GiB, so a 3 GiB span takes at least three writes.
    size_t chunk = bytes.size() < size_t{1} << 30 ? bytes.size() : size_t{1} << 30;
    ssize_t n = ::write(fd, bytes.data(), chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (would_block(errno)) {
        ZARVANE_TRY(wait_for(fd, POLLOUT));
        continue;
      }
      return fail(last_error());
    }
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return {};
}

Result<size_t, std::error_code> read_some(int fd, uint8_t* data, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, data, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (!would_block(errno)) return fail(last_error());
    ZARVANE_TRY(wait_for(fd, POLLIN));
  }
}

}  // namespace zarvane::cli
