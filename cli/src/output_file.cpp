// The output file writer. Replacing a regular file goes through a temporary
// file and rename(2), which is atomic within a file system: readers of the
// path see the old file or the whole new one, and a failed run leaves no
// partial file behind.
#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <random>

namespace zarvane::cli {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// Closes the descriptor, reporting the error a deferred write may give.
Result<void, std::error_code> close_checked(int fd) {
  if (::close(fd) != 0 && errno != EINTR) return fail(last_error());
  return {};
}

Result<void, std::error_code> write_directly(const std::string& path, std::span<const uint8_t> bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(last_error());
  Result<void, std::error_code> written = write_all(fd, bytes);
  Result<void, std::error_code> closed = close_checked(fd);
  return !written.ok() ? written : closed;
}

// A new file beside `path`, created exclusively; its name is returned in `temp`.
int create_temporary(const std::string& path, std::string& temp) {
  size_t slash = path.find_last_of('/');
  std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[40];
    std::snprintf(name, sizeof name, ".zarvane-%08x.tmp", static_cast<unsigned>(random()));
    temp = dir + name;
    // 0666 so that the umask decides the bits of a new output.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

Result<void, std::error_code> replace_file(const std::string& path, const struct stat* existing,
                                           std::span<const uint8_t> bytes) {
  std::string temp;
  int fd = create_temporary(path, temp);
  if (fd < 0) {
    std::error_code error = last_error();
    // A writable file in a directory we may not add to: writing it in place
    // is all that can be done.
    if (existing != nullptr && (error.value() == EACCES || error.value() == EPERM)) return write_directly(path, bytes);
    return fail(error);
  }
  if (existing != nullptr) {
    // Best effort: owner first, since changing it clears set-id bits.
    if (existing->st_uid != ::geteuid() || existing->st_gid != ::getegid()) {
      if (::fchown(fd, existing->st_uid, existing->st_gid) != 0) {
        // Not ours to give away: the new file keeps our ownership.
      }
    }
    if (::fchmod(fd, existing->st_mode & 07777) != 0) {
      // A file system without permission bits: nothing to keep.
    }
  }
  // Every byte is handed to the operating system (and close reports late
  // write errors) before the rename makes the new file visible. Like
  // compilers and linkers, the tool leaves it to the file system when the
  // bytes reach the disk: forcing that costs more than the rest of a run.
  Result<void, std::error_code> result = write_all(fd, bytes);
  Result<void, std::error_code> closed = close_checked(fd);
  if (result.ok()) result = std::move(closed);
  if (result.ok() && ::rename(temp.c_str(), path.c_str()) != 0) result = fail(last_error());
  if (!result.ok()) {
    ::unlink(temp.c_str());
    return result;
  }
  return {};
}

}  // namespace

Result<void, std::error_code> write_all(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    size_t chunk = bytes.size() < size_t{1} << 30 ? bytes.size() : size_t{1} << 30;
    ssize_t n = ::write(fd, bytes.data(), chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_error());
    }
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return {};
}

Result<void, std::error_code> write_output_file(const std::string& path, std::span<const uint8_t> bytes) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return replace_file(path, nullptr, bytes);
  if (S_ISREG(st.st_mode)) return replace_file(path, &st, bytes);
  return write_directly(path, bytes);
}

}  // namespace zarvane::cli
