// Strict UTF-8: where the first bad sequence starts and how long it is.
#include "zarvane/processor/utf8.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zarvane {
namespace {

// Checks strict UTF-8 decoding in two forms: check_utf8 reports the start and length of the first
// bad sequence, and to_utf8_lossy replaces such sequences with U+FFFD. An error without a length
// means that the input ended inside a sequence that was still valid so far.
struct Utf8Case {
  const char* name;
  std::string bytes;
  std::optional<Utf8Error> expected;  // nullopt: valid
};

TEST(Utf8Test, FindsTheFirstInvalidSequence) {
  // The length covers the bytes that still formed a valid beginning: after F0, 90 and 80 fit and
  // 41 does not, so it is 3. E0 80 stops at 1, because E0 needs A0 to BF next.
  const Utf8Case cases[] = {
      {"empty", "", std::nullopt},
      {"ascii with NUL", std::string("a\0b", 3), std::nullopt},
      {"two, three and four byte forms", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", std::nullopt},
      {"highest code point", "\xF4\x8F\xBF\xBF", std::nullopt},
      {"lead byte then ASCII", "\xC3\x28", Utf8Error(0, 1)},
      {"four-byte lead, two continuations, ASCII", "\xF0\x90\x80\x41", Utf8Error(0, 3)},
      {"three-byte lead, one continuation, ASCII", "ab\xE2\x82x", Utf8Error(2, 2)},
      {"cut off after two of three bytes", "ab\xE2\x82", Utf8Error(2, std::nullopt)},
      {"cut off after the lead byte", "\xF0", Utf8Error(0, std::nullopt)},
      {"lone continuation byte", "a\x80", Utf8Error(1, 1)},
      {"overlong two-byte form", "\xC0\x80", Utf8Error(0, 1)},
      {"overlong three-byte form", "\xE0\x80\x80", Utf8Error(0, 1)},
      {"surrogate", "\xED\xA0\x80", Utf8Error(0, 1)},
      {"above U+10FFFF", "\xF4\x90\x80\x80", Utf8Error(0, 1)},
      {"byte that never occurs", "\xFF", Utf8Error(0, 1)},
      {"second error not reached", "\xC3\xA9\xFF\xFF", Utf8Error(2, 1)},
  };
  for (const Utf8Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_utf8(c.bytes), c.expected);
  }
}

TEST(Utf8Test, LossyFormReplacesEachInvalidSequence) {
  // F0 90 80 becomes one replacement character, not three, and the A after it survives. The
  // expected literal is split because \xBD directly followed by A would be read as one longer hex
  // escape.
  EXPECT_EQ(to_utf8_lossy("a\xF0\x90\x80\x41\xC3\xA9\xFF"),
            "a\xEF\xBF\xBD"
            "A\xC3\xA9\xEF\xBF\xBD");
  EXPECT_EQ(to_utf8_lossy("x\xE2\x82"), "x\xEF\xBF\xBD");
}

}  // namespace
}  // namespace zarvane
