// Replacing a regular file goes through a temporary file and rename(2),
// which is atomic within a file system: readers of the path see the old
// file or the whole new one, and a failed run leaves no partial file behind.
#include "output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "error_chain.h"
#include "temporary_file.h"

namespace zarvane::cli {

namespace {

using Causes = std::vector<std::string>;

std::error_code last_error() { return {errno, std::system_category()}; }

Causes os_failure(std::error_code error) { return {os_error_message(error)}; }

std::string directory_of(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

// The path a chain of symbolic links finally leads to (which may not
// exist yet); `path` itself when it is no link.
Result<std::string, std::error_code> final_target(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return path;
      return fail(last_error());
    }
    if (!S_ISLNK(st.st_mode)) return path;
    char target[PATH_MAX];
    ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    if (n < 0) return fail(last_error());
    if (static_cast<size_t>(n) == sizeof target) return fail(std::error_code(ENAMETOOLONG, std::system_category()));
    std::string next(target, static_cast<size_t>(n));
    path = next.starts_with('/') ? next : directory_of(path) + next;
  }
  return fail(std::error_code(ELOOP, std::system_category()));
}

Result<void, Causes> write_directly(const std::string& path, const ProduceOutput& produce) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(os_failure(last_error()));
  Result<void, std::error_code> written = write_produced(fd, produce);
  int closed = ::close(fd);
  if (!written) return fail(os_failure(written.error()));
  if (closed != 0 && errno != EINTR) return fail(os_failure(last_error()));
  return {};
}

Result<void, Causes> replace_file(const std::string& path, const struct stat* existing, const ProduceOutput& produce) {
  TemporaryFile temp;
  std::string dir = directory_of(path);
  if (Result<void, std::error_code> created = temp.create(dir); !created) {
    std::error_code error = created.error();
    // The file may well be writable: say why a new file is needed.
    if (error.value() == EACCES || error.value() == EPERM)
      return fail(Causes{"cannot create the temporary file the output is written to first, in `" +
                             (dir.empty() ? std::string("./") : dir) + "`",
                         os_error_message(error)});
    return fail(os_failure(error));
  }
  if (existing != nullptr) {
    // Best effort: owner first, since changing it clears set-id bits.
    if (existing->st_uid != ::geteuid() || existing->st_gid != ::getegid()) {
      if (::fchown(temp.fd(), existing->st_uid, existing->st_gid) != 0) {
        // Not ours to give away: the new file keeps our ownership.
      }
    }
    if (::fchmod(temp.fd(), existing->st_mode & 07777) != 0) {
      // A file system without permission bits: nothing to keep.
    }
  }
  // A write that fails part of the way leaves the temporary file to be
  // removed with `temp`. Every byte is handed to the operating system (and close reports late
  // write errors) before the rename makes the new file visible. Like
  // compilers and linkers, the tool leaves it to the file system when the
  // bytes reach the disk: forcing that costs more than the rest of a run.
  if (Result<void, std::error_code> written = write_produced(temp.fd(), produce); !written)
    return fail(os_failure(written.error()));
  if (Result<void, std::error_code> closed = temp.close(); !closed) return fail(os_failure(closed.error()));
  if (Result<void, std::error_code> renamed = temp.rename_to(path); !renamed) return fail(os_failure(renamed.error()));
  return {};
}

}  // namespace

Result<void, Causes> write_output_file(const std::string& path, const ProduceOutput& produce) {
  struct stat st;
  bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) return write_directly(path, produce);
  Result<std::string, std::error_code> target = final_target(path);
  if (!target) return fail(os_failure(target.error()));
  // A file we may not write stays as it is, as when it is opened for
  // writing: the rename would replace it all the same.
  if (exists && ::faccessat(AT_FDCWD, target->c_str(), W_OK, AT_EACCESS) != 0) return fail(os_failure(last_error()));
  return replace_file(*target, exists ? &st : nullptr, produce);
}

}  // namespace zarvane::cli
