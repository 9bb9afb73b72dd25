// The temporary output file: removed when it is not renamed into place, and
// removed by the usual termination signals before the process ends as they
// say.
#include "temporary_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "zarvane/testing/scratch_dir.h"

namespace zarvane::cli {
namespace {

namespace fs = std::filesystem;

bool empty_dir(const std::string& dir) { return fs::directory_iterator(dir) == fs::directory_iterator(); }

TEST(TemporaryFile, RemovedUnlessRenamed) {
  testing::ScratchDir dir("zarvane-temp-test");
  ASSERT_TRUE(dir.ok());
  {
    TemporaryFile temp;
    ASSERT_TRUE(temp.create(dir.path() + "/").ok());
    EXPECT_TRUE(fs::exists(temp.path()));
  }
  EXPECT_TRUE(empty_dir(dir.path()));
  {
    TemporaryFile temp;
    ASSERT_TRUE(temp.create(dir.path() + "/").ok());
    ASSERT_TRUE(temp.close().ok());
    ASSERT_TRUE(temp.rename_to(dir.file("out")).ok());
  }
  EXPECT_TRUE(fs::exists(dir.file("out")));
}

// Replacing swaps the names and removes the old file; a target that is not
// a file is left as it was.
TEST(TemporaryFile, ReplacesAFileAndNothingElse) {
  testing::ScratchDir dir("zarvane-temp-test");
  ASSERT_TRUE(dir.ok());
  auto write_temp = [&](TemporaryFile& temp, std::string_view text) {
    ASSERT_TRUE(temp.create(dir.path() + "/").ok());
    ASSERT_EQ(::write(temp.fd(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ASSERT_TRUE(temp.close().ok());
  };
  auto read = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  for (const char* text : {"first", "second", "third"}) {
    TemporaryFile temp;
    write_temp(temp, text);
    ASSERT_TRUE(temp.rename_to(dir.file("out")).ok());
    EXPECT_EQ(read(dir.file("out")), text);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  }
  fs::create_directory(dir.file("folder"));
  {
    TemporaryFile temp;
    write_temp(temp, "into a folder");
    EXPECT_FALSE(temp.rename_to(dir.file("folder")).ok());
  }
  EXPECT_TRUE(fs::is_directory(dir.file("folder")));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST(TemporaryFile, RemovedByTerminationSignals) {
  testing::ScratchDir dir("zarvane-temp-test");
  ASSERT_TRUE(dir.ok());
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(strsignal(signal));
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      struct rlimit no_core = {0, 0};
      ::setrlimit(RLIMIT_CORE, &no_core);  // SIGQUIT would dump one
      TemporaryFile temp;
      if (!temp.create(dir.path() + "/").ok()) ::_exit(2);
      ::raise(signal);
      ::_exit(3);  // not reached: the signal ends the process
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), signal);
    EXPECT_TRUE(empty_dir(dir.path()));
  }
}

}  // namespace
}  // namespace zarvane::cli
