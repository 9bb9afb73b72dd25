// The process runner: fork, set up the child, exec; the parent feeds
// standard input and drains both outputs with poll() so that neither side
// blocks on a full pipe.
#include "zarvane/testing/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zarvane::testing {

namespace {

void die(const char* what) {
  std::perror(what);
  // _Exit skips the exit handlers and stdio buffers that fork copied from the parent, which would
  // otherwise run or be flushed twice.
  std::_Exit(127);
}

void redirect_file(const std::string& path, int flags, int target) {
  int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0 || ::dup2(fd, target) < 0) die(path.c_str());
  ::close(fd);
}

[[noreturn]] void exec_child(const Command& c, int in[2], int out[2], int err[2]) {
  // Comes first, so that relative paths for the redirect files and for the program itself resolve
  // against the new directory.
  if (!c.cwd.empty() && ::chdir(c.cwd.c_str()) != 0) die("chdir");
  if (c.umask) ::umask(*c.umask);
  if (c.file_size_limit) {
    // Soft and hard limit are both set, in the child only; the test process keeps its own.
    struct rlimit limit = {*c.file_size_limit, *c.file_size_limit};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) die("setrlimit");
    // Ignored, the signal turns into EFBIG from write(); exec keeps ignored signals.
    ::signal(SIGXFSZ, SIG_IGN);
  }
  if (c.address_space_limit) {
    struct rlimit limit = {*c.address_space_limit, *c.address_space_limit};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) die("setrlimit");
  }
  if (c.nonblocking_pipes) {
    // The flag belongs to the pipe, so the program sees it too.
    for (int fd : {in[0], out[1]}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  if (c.unprivileged && ::geteuid() == 0) {
    // The user goes last: once it is no longer root, the process may not change its groups.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) die("setuid");
  }
  // Redirect files are opened after the switch of user and the umask, so both govern access to
  // them and the mode of new ones.
  if (c.stdin_file)
    redirect_file(*c.stdin_file, O_RDONLY, STDIN_FILENO);
  else if (::dup2(in[0], STDIN_FILENO) < 0)
    die("dup2");
  if (c.stdout_file)
    redirect_file(*c.stdout_file, O_WRONLY | O_CREAT | O_TRUNC, STDOUT_FILENO);
  else if (::dup2(out[1], STDOUT_FILENO) < 0)
    die("dup2");
  if (c.stderr_file)
    redirect_file(*c.stderr_file, O_WRONLY | O_CREAT | O_TRUNC, STDERR_FILENO);
  else if (::dup2(err[1], STDERR_FILENO) < 0)
    die("dup2");
  // The standard descriptors are copies by now. A leftover write end of the input pipe in the
  // child would keep it from seeing end of input.
  for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);

  std::vector<char*> argv;
  std::string argv0 = c.argv0.value_or(c.path);
  argv.push_back(argv0.data());
  // execve takes pointers to mutable characters, hence the copies. They must not change once their
  // addresses are in the pointer arrays.
  std::vector<std::string> args = c.args;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = c.env;
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  ::execve(c.path.c_str(), argv.data(), envp.data());
  // Reached only when execve fails, since it does not return on success.
  die(c.path.c_str());
  std::_Exit(127);
}

}  // namespace

Outcome run_command(const Command& command) {
  int in[2], out[2], err[2];
  // The dup2 copies made in the child do not inherit O_CLOEXEC, so they alone survive the exec. On
  // failure the status stays -1, which no finished child yields.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) exec_child(command, in, out, err);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);

  Outcome outcome;
  size_t written = 0;
  int stdin_fd = in[1];
  // Closing the write end at once gives a child without input data an immediate end of file.
  if (command.stdin_file || command.stdin_data.empty()) {
    ::close(stdin_fd);
    stdin_fd = -1;
  }
  if (command.pipe_delay_ms > 0) ::usleep(static_cast<useconds_t>(command.pipe_delay_ms) * 1000);
  // A child that exits without reading its input must not kill us.
  struct sigaction ignore = {}, previous = {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  int open_outputs = 2;
  char buffer[65536];
  // Runs until both outputs reach end of file and the input is done. An output redirected to a
  // file ends early, when the child drops its pipe end, and leaves its string empty.
  while (open_outputs > 0 || stdin_fd >= 0) {
    // poll skips negative descriptors, so a closed stream is set to -1 and keeps its place in the
    // array.
    struct pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {stdin_fd, POLLOUT, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, not just POLLIN: a hang-up may come alone, and the read then
      // returns 0 and closes the stream.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? outcome.out : outcome.err).append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        (i == 0 ? out[0] : err[0]) = -1;
        --open_outputs;
      }
    }
    if (stdin_fd >= 0 && fds[2].revents != 0) {
      ssize_t n = ::write(stdin_fd, command.stdin_data.data() + written, command.stdin_data.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      // An error such as EPIPE, from a child that stopped reading, ends the feeding, and the rest
      // of the input is dropped.
      if ((n < 0 && errno != EINTR) || written == command.stdin_data.size()) {
        ::close(stdin_fd);
        stdin_fd = -1;
      }
    }
  }
  ::sigaction(SIGPIPE, &previous, nullptr);

  int status = 0;
  // Waiting comes after draining, as a child blocked on a full output pipe would never exit.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by signal is reported the way shells do it: SIGKILL, 9, gives 137.
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
}

}  // namespace zarvane::testing
