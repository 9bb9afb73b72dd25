#include "temporary_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

namespace zarvane::cli {

namespace {

constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The path the handler removes; empty when there is none. A run has at most
// one temporary file at a time.
char g_path[4096];
struct sigaction g_previous[std::size(kCleanupSignals)];

std::error_code last_error() { return {errno, std::system_category()}; }

extern "C" void remove_and_die(int signal) {
  if (g_path[0] != '\0') ::unlink(g_path);
  // Then end as the signal would have ended the process.
  struct sigaction plain = {};
  plain.sa_handler = SIG_DFL;
  ::sigaction(signal, &plain, nullptr);
  ::raise(signal);
}

// Blocks the cleanup signals while the path and the handlers change, so
// that a handler never sees half a path.
class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kCleanupSignals) sigaddset(&set, s);
    ::sigprocmask(SIG_BLOCK, &set, &old_);
  }
  ~SignalsBlocked() { ::sigprocmask(SIG_SETMASK, &old_, nullptr); }

 private:
  sigset_t old_;
};

void install_handlers() {
  for (size_t i = 0; i < std::size(kCleanupSignals); ++i) {
    struct sigaction current = {};
    ::sigaction(kCleanupSignals[i], nullptr, &current);
    g_previous[i] = current;
    // A signal the parent had us ignore stays ignored.
    if (current.sa_handler == SIG_IGN) continue;
    struct sigaction cleanup = {};
    cleanup.sa_handler = remove_and_die;
    sigemptyset(&cleanup.sa_mask);
    for (int s : kCleanupSignals) sigaddset(&cleanup.sa_mask, s);
    ::sigaction(kCleanupSignals[i], &cleanup, nullptr);
  }
}

void restore_handlers() {
  for (size_t i = 0; i < std::size(kCleanupSignals); ++i) ::sigaction(kCleanupSignals[i], &g_previous[i], nullptr);
}

}  // namespace

Result<void, std::error_code> TemporaryFile::create(const std::string& dir) {
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[40];
    std::snprintf(name, sizeof name, ".zarvane-%08x.tmp", static_cast<unsigned>(random()));
    std::string path = dir + name;
    if (path.size() >= sizeof g_path) return fail(std::error_code(ENAMETOOLONG, std::system_category()));
    SignalsBlocked blocked;
    // 0666 so that the umask decides the bits of a new output.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return fail(last_error());
    }
    fd_ = fd;
    path_ = std::move(path);
    std::memcpy(g_path, path_.c_str(), path_.size() + 1);
    install_handlers();
    return {};
  }
  return fail(std::error_code(EEXIST, std::system_category()));
}

Result<void, std::error_code> TemporaryFile::close() {
  int fd = fd_;
  fd_ = -1;
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return fail(last_error());
  return {};
}

Result<void, std::error_code> TemporaryFile::rename_to(const std::string& target) {
  SignalsBlocked blocked;
  // rename(2) over an existing file has ext4 allocate and start writing the
  // new file there and then, which costs more than a whole run of a small
  // module. Swapping the two names is as atomic, and the old file is then
  // removed under the temporary name (left there only if that fails, for
  // the destructor to try again). Where the swap is not supported, or the
  // target is absent, the plain rename does it.
  if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
    struct stat old;
    if (::lstat(path_.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
      if (::unlink(path_.c_str()) == 0) forget();
      return {};
    }
    // Something other than a file took the target's place since it was
    // looked at: give it back its name, and replace it as rename(2) would.
    if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
      std::error_code error = last_error();
      forget();  // what is under the temporary name now is not ours to remove
      return fail(error);
    }
  }
  if (::rename(path_.c_str(), target.c_str()) != 0) return fail(last_error());
  forget();
  return {};
}

void TemporaryFile::forget() {
  if (path_.empty()) return;
  g_path[0] = '\0';
  path_.clear();
  restore_handlers();
}

TemporaryFile::~TemporaryFile() {
  if (fd_ >= 0) ::close(fd_);
  if (path_.empty()) return;
  SignalsBlocked blocked;
  ::unlink(path_.c_str());
  forget();
}

}  // namespace zarvane::cli
