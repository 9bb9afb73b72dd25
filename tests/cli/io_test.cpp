// What a run does with inputs it cannot hold and with the files and streams
// it writes: inputs beyond the largest module fail before they fill memory,
// running out of memory is a reported failure, every failed write leaves an
// existing output as it was and nothing behind, and non-blocking streams
// are waited for.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "cli_fixture.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZARVANE_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define ZARVANE_TEST_ASAN 1
#endif

namespace zarvane::testing {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kLargestModule = uint64_t{1} << 30;

// The plain module with a custom section of `size` zero bytes.
Bytes with_padding(const Bytes& module, size_t size) {
  return with_custom_section(module, "padding", std::string(size, '\0'));
}

void make_sparse(const std::string& path, uint64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

#ifdef ZARVANE_TEST_ASAN
// The address sanitizer reserves more address space than any such limit.
constexpr std::optional<uint64_t> kStreamAddressSpace;
#else
constexpr std::optional<uint64_t> kStreamAddressSpace = kLargestModule / 2 * 3 + (uint64_t{384} << 20);
#endif

TEST_F(CliTest, InputsLargerThanTheLargestModuleFailBeforeReading) {
  make_sparse(path("huge.wasm"), uint64_t{100} << 30);
  make_sparse(path("4gib.wasm"), (uint64_t{4} << 30) + 8);
  make_sparse(path("just-over.wasm"), kLargestModule + 1);
  const std::string limit = std::to_string(kLargestModule);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Command options;
    std::string cause;
  };
  const Case cases[] = {
      {"a 100 GB sparse file",
       {"huge.wasm", "-o", "out.wasm"},
       {},
       "the input is 107374182400 bytes, larger than " + limit + " bytes, the largest module the tool reads"},
      {"beyond 32-bit offsets",
       {"4gib.wasm", "-o", "out.wasm"},
       {},
       "the input is 4294967304 bytes, larger than " + limit + " bytes, the largest module the tool reads"},
      {"one byte over",
       {"just-over.wasm", "-o", "out.wasm"},
       {},
       "the input is 1073741825 bytes, larger than " + limit + " bytes, the largest module the tool reads"},
      // Read into a buffer that doubles up to the limit, and no further:
      // half the limit and the limit at once, not twice the limit.
      {"an endless stream",
       {"-", "-o", "out.wasm"},
       {.stdin_file = "/dev/zero", .address_space_limit = kStreamAddressSpace},
       "the input is larger than " + limit + " bytes, the largest module the tool reads"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome run = cli(c.args, c.options);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Error: failed reading input module from `" + c.args[0] + "`\n\nCaused by:\n    " + c.cause + "\n");
    EXPECT_FALSE(fs::exists(path("out.wasm")));
  }
}

TEST_F(CliTest, RunningOutOfMemoryIsAReportedFailure) {
#ifdef ZARVANE_TEST_ASAN
  GTEST_SKIP() << "the address sanitizer reserves more address space than the limit allows";
#else
  // The output is written as it is made, so a run needs little more than
  // its input: a limit below the input's size is what runs out.
  put("in.wasm", with_padding(plain_, 48 << 20));
  put("out.wasm", {'o', 'l', 'd'});
  Outcome run = cli({"in.wasm", "-o", "out.wasm"}, {.address_space_limit = 40 << 20});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.err.starts_with("Error: failed ")) << run.err;
  EXPECT_TRUE(run.err.ends_with("\n\nCaused by:\n    out of memory\n")) << run.err;
  EXPECT_EQ(get("out.wasm"), (Bytes{'o', 'l', 'd'}));
  EXPECT_EQ(listing(), (std::vector<std::string>{"in.wasm", "out.wasm"}));
#endif
}

// A module of `count` empty functions, enough code for the reader to
// validate it on several threads.
[[maybe_unused]] Bytes many_functions(uint32_t count) {
  auto leb = [](Bytes& out, uint32_t v) {
    do {
      uint8_t b = v & 0x7f;
      v >>= 7;
      out.push_back(v ? b | 0x80 : b);
    } while (v);
  };
  auto section = [&](Bytes& module, uint8_t id, const Bytes& payload) {
    module.push_back(id);
    leb(module, static_cast<uint32_t>(payload.size()));
    module.insert(module.end(), payload.begin(), payload.end());
  };
  Bytes module = {0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00};
  section(module, 1, {0x01, 0x60, 0x00, 0x00});  // one type: [] -> []
  Bytes functions, code;
  leb(functions, count);
  leb(code, count);
  for (uint32_t i = 0; i < count; ++i) {
    functions.push_back(0x00);
    code.insert(code.end(), {0x03, 0x00, 0x01, 0x0b});  // no locals; nop; end
  }
  section(module, 3, functions);
  section(module, 10, code);
  return module;
}

// Threads the system refuses (here: no address space for their stacks) are
// done without: the run gives the same module as on one thread.
TEST_F(CliTest, ThreadsTheSystemRefusesAreDoneWithout) {
#ifdef ZARVANE_TEST_ASAN
  GTEST_SKIP() << "the address sanitizer reserves more address space than the limit allows";
#else
  put("in.wasm", many_functions(100000));
  ASSERT_EQ(cli({"in.wasm", "-o", "one.wasm", "--threads", "1"}).status, 0);
  Outcome run = cli({"in.wasm", "-o", "many.wasm", "--threads", "64"}, {.address_space_limit = 256 << 20});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(get("many.wasm"), get("one.wasm"));
#endif
}

// A file of several megabytes is read in pieces side by side: every byte
// lands where it belongs, as when one thread reads it.
TEST_F(CliTest, LargeInputsReadInPiecesAsOnOneThread) {
  std::string pattern;
  for (uint32_t i = 0; i < (5u << 20) + 12345; ++i) pattern.push_back(static_cast<char>((i * 2654435761u) >> 24));
  const Bytes input = with_custom_section(plain_, "padding", pattern);
  put("in.wasm", input);
  ASSERT_EQ(cli({"in.wasm", "-o", "one.wasm", "--threads", "1"}).status, 0);
  const Bytes one = get("one.wasm");
  const Bytes padding(pattern.begin(), pattern.end());
  EXPECT_NE(std::search(one.begin(), one.end(), padding.begin(), padding.end()), one.end())
      << "the padding comes out as it went in";
  for (const char* threads : {"2", "7"}) {
    Outcome run = cli({"in.wasm", "-o", "many.wasm", "--threads", threads});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(get("many.wasm") == one) << threads << " threads";
  }
}

// A link stays a link: the file it finally leads to is replaced through a
// temporary file beside that file, and a failed write leaves it alone.
TEST_F(CliTest, OutputThroughSymbolicLinks) {
  put("in.wasm", plain_);
  ASSERT_EQ(cli({"in.wasm", "-o", "reference.wasm"}).status, 0);
  const Bytes reference = get("reference.wasm");
  const Bytes old_output = {'o', 'l', 'd'};
  ASSERT_EQ(::mkdir(path("sub").c_str(), 0755), 0);
  // link -> sub/hop -> target.wasm (relative to sub); dangling -> sub/new.wasm
  ASSERT_EQ(::symlink("sub/hop", path("link").c_str()), 0);
  ASSERT_EQ(::symlink("target.wasm", path("sub/hop").c_str()), 0);
  ASSERT_EQ(::symlink("sub/new.wasm", path("dangling").c_str()), 0);
  ASSERT_EQ(::symlink("loop", path("loop").c_str()), 0);
  struct Case {
    const char* name;
    std::string output;
    std::string target;
    Command options;
    int status;
  };
  const Case cases[] = {
      {"a chain of relative links", "link", "sub/target.wasm", {}, 0},
      {"a dangling link: its target is created", "dangling", "sub/new.wasm", {}, 0},
      {"a failed write through a link", "link", "sub/target.wasm", {.file_size_limit = 16}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(path("sub/new.wasm").c_str());
    put("sub/target.wasm", old_output);
    Outcome run = cli({"in.wasm", "-o", c.output}, c.options);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_TRUE(fs::is_symlink(path(c.output)));
    EXPECT_EQ(get(c.target), c.status == 0 ? reference : old_output);
    std::vector<std::string> in_sub;
    for (const fs::directory_entry& e : fs::directory_iterator(path("sub"))) in_sub.push_back(e.path().filename());
    std::sort(in_sub.begin(), in_sub.end());
    std::vector<std::string> expected = {"hop", "target.wasm"};
    if (c.target == "sub/new.wasm") expected.insert(expected.begin() + 1, "new.wasm");
    EXPECT_EQ(in_sub, expected) << "no temporary file left";
  }
  Outcome looping = cli({"in.wasm", "-o", "loop"});
  EXPECT_EQ(looping.status, 1);
  EXPECT_EQ(looping.err,
            "Error: failed writing module to file `loop`\n\nCaused by:\n    Too many levels of symbolic links (os error "
            "40)\n");
}

// Without the right to add a file to the folder, the output cannot be
// replaced safely: the run fails and leaves the file as it was, even when
// the file itself is writable.
TEST_F(CliTest, UnwritableOutputFolderFailsAndKeepsTheFile) {
  ASSERT_EQ(::chmod(scratch_.path().c_str(), 0755), 0);
  put("in.wasm", plain_);
  ASSERT_EQ(::chmod(path("in.wasm").c_str(), 0644), 0);
  ASSERT_EQ(::mkdir(path("locked").c_str(), 0755), 0);
  put("locked/out.wasm", {'o', 'l', 'd'});
  ASSERT_EQ(::chmod(path("locked/out.wasm").c_str(), 0666), 0);
  ASSERT_EQ(::chmod(path("locked").c_str(), 0555), 0);
  Outcome run = cli({"in.wasm", "-o", "locked/out.wasm"}, {.unprivileged = true});
  ::chmod(path("locked").c_str(), 0755);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "Error: failed writing module to file `locked/out.wasm`\n\nCaused by:\n    0: cannot create the temporary "
            "file the output is written to first, in `locked/`\n    1: Permission denied (os error 13)\n");
  EXPECT_EQ(get("locked/out.wasm"), (Bytes{'o', 'l', 'd'}));
}

TEST_F(CliTest, ReadOnlyOutputFileFailsAndStays) {
  // The folder would let the file be replaced; the file's own bits say no.
  ASSERT_EQ(::chmod(scratch_.path().c_str(), 0777), 0);
  put("in.wasm", plain_);
  ASSERT_EQ(::chmod(path("in.wasm").c_str(), 0644), 0);
  put("out.wasm", {'o', 'l', 'd'});
  ASSERT_EQ(::chmod(path("out.wasm").c_str(), 0444), 0);
  ASSERT_EQ(::symlink("out.wasm", path("link.wasm").c_str()), 0);
  for (const char* output : {"out.wasm", "link.wasm"}) {
    SCOPED_TRACE(output);
    Outcome run = cli({"in.wasm", "-o", output}, {.unprivileged = true});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Error: failed writing module to file `" + std::string(output) +
                           "`\n\nCaused by:\n    Permission denied (os error 13)\n");
    EXPECT_EQ(get("out.wasm"), (Bytes{'o', 'l', 'd'}));
  }
  EXPECT_EQ(listing(), (std::vector<std::string>{"in.wasm", "link.wasm", "out.wasm"}));
}

// The output is written as it is made, a buffer at a time: a write that
// fails after whole buffers have reached the temporary file still leaves
// an existing output as it was and nothing behind.
TEST_F(CliTest, WriteFailingPartWayLeavesNoPartialFile) {
  Bytes big = plain_;
  for (int i = 0; i < 8; ++i) big = with_custom_section(big, "part" + std::to_string(i), std::string(200 << 10, 'p'));
  put("in.wasm", big);
  const Bytes old_output = {'o', 'l', 'd'};
  // More than one buffer of the output fits, not all of it.
  constexpr uint64_t kLimit = (5 << 20) / 4;
  for (bool exists : {true, false}) {
    SCOPED_TRACE(exists ? "existing output" : "no output yet");
    std::remove(path("out.wasm").c_str());
    if (exists) put("out.wasm", old_output);
    std::vector<std::string> before = listing();
    Outcome run = cli({"in.wasm", "-o", "out.wasm"}, {.file_size_limit = kLimit});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err,
              "Error: failed writing module to file `out.wasm`\n\nCaused by:\n    File too large (os error 27)\n");
    EXPECT_EQ(listing(), before) << "no file created, none left behind";
    if (exists) {
      EXPECT_EQ(get("out.wasm"), old_output);
    }
  }
  ASSERT_EQ(cli({"in.wasm", "-o", "out.wasm"}).status, 0);
  EXPECT_GT(get("out.wasm").size(), kLimit);
}

// Standard input and output shared with a parent that made them
// non-blocking: the run waits until they are ready instead of failing.
TEST_F(CliTest, NonBlockingStandardStreamsAreWaitedFor) {
  Bytes big = with_padding(plain_, 1 << 20);
  put("big.wasm", big);
  ASSERT_EQ(cli({"big.wasm", "-o", "reference.wasm"}).status, 0);
  Outcome run = cli({"-"}, {.stdin_data = text(big), .nonblocking_pipes = true, .pipe_delay_ms = 200});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.out == text(get("reference.wasm"))) << "standard output differs from the module";
}

}  // namespace
}  // namespace zarvane::testing
