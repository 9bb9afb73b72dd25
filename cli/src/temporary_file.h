// The temporary file that an output is written to before it is renamed
// into place. While one exists, SIGINT, SIGTERM, SIGHUP and SIGQUIT remove
// it before the process ends as the signal says, so that an interrupted run
// leaves nothing behind.
#pragma once

#include <string>
#include <system_error>

#include "zarvane/base/result.h"

namespace zarvane::cli {

class TemporaryFile {
 public:
  TemporaryFile() = default;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  // Removes the file unless it was renamed into place.
  ~TemporaryFile();

  // Creates a new file, exclusively, in `dir` (empty or ending in '/') with
  // the permission bits 0666 less the umask; opened for writing.
  Result<void, std::error_code> create(const std::string& dir);
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  // Closes the file, reporting the error a deferred write may give.
  Result<void, std::error_code> close();
  // Renames the (closed) file over `target`; afterwards it is no longer
  // temporary.
  Result<void, std::error_code> rename_to(const std::string& target);

 private:
  void forget();

  int fd_ = -1;
  std::string path_;
};

}  // namespace zarvane::cli
