// The failure report: the layout with no, one and several causes, and
// multi-line messages.
#include "error_chain.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "zarvane/processor/errors.h"

namespace zarvane::cli {
namespace {

// One chain, built from a context and its causes with the outermost first, and the exact text of
// its report, final newline included.
struct ReportCase {
  const char* name;
  ErrorChain chain;
  std::string report;
};

TEST(ErrorChainTest, Report) {
  // Several causes have their numbers right-aligned in five columns: four spaces before 0, three
  // before 10. Then come a colon and a space, so the second line of a numbered cause is indented
  // by seven to stay under its text. A single cause has no number, and all its lines are indented
  // by four.
  const ReportCase cases[] = {
      {"no cause", ErrorChain("failed processing module", {}), "Error: failed processing module\n"},
      {"one cause, not numbered", ErrorChain("failed reading input module from `in.wasm`", {"not found"}),
       "Error: failed reading input module from `in.wasm`\n\nCaused by:\n    not found\n"},
      {"two causes, numbered in five columns", ErrorChain("outer", {"first", "second"}),
       "Error: outer\n\nCaused by:\n    0: first\n    1: second\n"},
      {"eleven causes: two-digit numbers stay right-aligned",
       ErrorChain("outer", {"c0", "c1", "c2", "c3", "c4", "c5", "c6", "c7", "c8", "c9", "c10"}),
       "Error: outer\n\nCaused by:\n    0: c0\n    1: c1\n    2: c2\n    3: c3\n    4: c4\n    5: c5\n    6: c6\n"
       "    7: c7\n    8: c8\n    9: c9\n   10: c10\n"},
      {"multi-line cause, alone", ErrorChain("outer", {"line one\nline two"}),
       "Error: outer\n\nCaused by:\n    line one\n    line two\n"},
      {"multi-line cause, numbered", ErrorChain("outer", {"a\nb", "c"}),
       "Error: outer\n\nCaused by:\n    0: a\n       b\n    1: c\n"},
  };
  for (const ReportCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.chain.report(), c.report);
  }
}

TEST(ErrorChainTest, CausesFollowTheErrorSourceChain) {
  // Three errors nested in one another: the UTF-8 error at index 0 with length 1, the read error
  // that names what was being read, and the processing error around both.
  ProcessingError error = ProcessingError::Read{ReadError(ReadErrorKind::Utf8(Utf8Error(0, 1)), "function name")};
  ErrorChain chain = ErrorChain::from_error("failed processing module", error);
  // Each level adds one cause, and its message already contains those of the levels below, so the
  // innermost text appears three times. The context is kept apart and is not among the causes.
  EXPECT_EQ(chain.causes(), (std::vector<std::string>{
                                "failed reading WASM custom section: failed reading function name: invalid utf-8 "
                                "sequence of 1 bytes from index 0",
                                "failed reading function name: invalid utf-8 sequence of 1 bytes from index 0",
                                "invalid utf-8 sequence of 1 bytes from index 0",
                            }));
}

TEST(ErrorChainTest, OsErrorIsOneCause) {
  ErrorChain chain = ErrorChain::from_os_error("failed writing module to standard output",
                                               std::error_code(EPIPE, std::system_category()));
  // The system's message and the error number share a single cause; EPIPE is 32 on Linux.
  EXPECT_EQ(chain.causes(), (std::vector<std::string>{"Broken pipe (os error 32)"}));
}

}  // namespace
}  // namespace zarvane::cli
