// The reader of the reference signature section: payload bytes to records,
// or to the exact message of the first damaged item.
#include "zarvane/processor/signature.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "zarvane/trace/value.h"

namespace zarvane {
namespace {

// Feeds hand-built section bytes to read_signature_section and compares what comes back: the debug
// text of the records, or the exact error message when an item is damaged. The literals become a
// byte vector here, and that vector has to outlive the result, because the records point into it
// instead of copying. A table covers the layout and its failures; a second test pins the addresses
// the records refer to, so a reader that copied the names would fail it.
std::vector<uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Records in their debugging form: the kind, the name and the bits, lowest first.
using Records = std::vector<std::string>;
using Expected = std::variant<Records, std::string>;  // records, or the ReadError message

struct SectionCase {
  const char* name;
  std::string payload;
  Expected expected;
};

TEST(SignatureSectionTest, ReadsRecordsOrNamesTheDamagedItem) {
  using namespace std::string_literals;
  // Four FF bytes in place of a module name's length make the record an export, which has no
  // module name. In the bit count's place the same bytes are a number, 4294967295: rounding that
  // up to whole bytes in 32 bits would wrap (+7 gives 6, and 6 / 8 gives 0) and ask for no bytes
  // at all.
  const std::string export_marker = "\xFF\xFF\xFF\xFF";
  // The s suffix keeps the NULs; read as a plain C string this would be empty. It serves both as a
  // zero length and as a zero bit count.
  const std::string zero = "\0\0\0\0"s;
  // Lengths and counts take four bytes, lowest first. Nine bits need two bytes, so 01 01 sets bits
  // 0 and 8.
  const SectionCase cases[] = {
      {"empty payload", "", Records{}},
      {"export with empty name and no bits", export_marker + zero + zero,
       Records{R"(FunctionRecord { kind: Export, name: "", ref_bits: "" })"}},
      {"import with nine bits: bit 8 is the low bit of the second byte", "\x03\0\0\0abc\x01\0\0\0f\x09\0\0\0\x01\x01"s,
       Records{R"(FunctionRecord { kind: Import("abc"), name: "f", ref_bits: "100000001" })"}},
      {"import from an empty module name", zero + "\x01\0\0\0g\x02\0\0\0\x02"s,
       Records{R"(FunctionRecord { kind: Import(""), name: "g", ref_bits: "01" })"}},
      {"bits above the count are ignored", export_marker + "\x01\0\0\0h\x03\0\0\0\xFF"s,
       Records{R"(FunctionRecord { kind: Export, name: "h", ref_bits: "111" })"}},
      {"the same record twice stays twice",
       export_marker + "\x01\0\0\0h\x01\0\0\0\x01"s + export_marker + "\x01\0\0\0h\x01\0\0\0\x01"s,
       Records{R"(FunctionRecord { kind: Export, name: "h", ref_bits: "1" })",
               R"(FunctionRecord { kind: Export, name: "h", ref_bits: "1" })"}},
      {"multi-byte UTF-8 names", "\x02\0\0\0\xC3\xA9\x04\0\0\0\xF0\x9F\x98\x80"s + zero,
       Records{R"(FunctionRecord { kind: Import("é"), name: "😀", ref_bits: "" })"}},

      {"just the export marker", export_marker, "failed reading length for function name: reached end of input"},
      {"one byte", "\x01", "failed reading length for module name: reached end of input"},
      {"three bytes, all FF", "\xFF\xFF\xFF", "failed reading length for module name: reached end of input"},
      {"module name longer than the bytes left", "\x05\0\0\0ab"s, "failed reading module name: reached end of input"},
      {"fewer than 4 bytes after the module name", "\x03\0\0\0abc\x01\0"s,
       "failed reading length for function name: reached end of input"},
      {"no bit count", export_marker + "\x01\0\0\0f\0\0"s,
       "failed reading length for externref bit slice: reached end of input"},
      {"nine bits, one byte", export_marker + "\x01\0\0\0f\x09\0\0\0\x01"s,
       "failed reading externref bit slice: reached end of input"},
      {"largest bit count", export_marker + zero + "\xFF\xFF\xFF\xFF\x01"s,
       "failed reading externref bit slice: reached end of input"},
      {"a good record, then a cut-off one", export_marker + zero + zero + "\x01\0\0\0"s,
       "failed reading module name: reached end of input"},
      {"name C3 28", export_marker + "\x02\0\0\0\xC3\x28"s,
       "failed reading function name: invalid utf-8 sequence of 1 bytes from index 0"},
      {"module F0 90 80 41", "\x04\0\0\0\xF0\x90\x80\x41"s,
       "failed reading module name: invalid utf-8 sequence of 3 bytes from index 0"},
      {"name ending inside a sequence", export_marker + "\x03\0\0\0ab\xE2"s,
       "failed reading function name: incomplete utf-8 byte sequence from index 2"},
  };
  for (const SectionCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The payload needs a name of its own: debug_string below still reads through the records into
    // it.
    std::vector<uint8_t> payload = bytes(c.payload);
    Result<std::vector<FunctionRecord>, ReadError> result = read_signature_section(payload);
    if (const Records* expected = std::get_if<Records>(&c.expected)) {
      ASSERT_TRUE(result.ok()) << result.error().message();
      Records got;
      for (const FunctionRecord& record : *result) got.push_back(trace::debug_string(record));
      EXPECT_EQ(got, *expected);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().message(), std::get<std::string>(c.expected));
    }
  }
}

TEST(SignatureSectionTest, RecordsReferIntoThePayload) {
  // The length is spelled out because the literal holds NULs: 4 + 1 + 4 + 1 + 4 + 1 = 15.
  std::vector<uint8_t> payload = bytes(std::string("\x01\0\0\0m\x01\0\0\0n\x02\0\0\0\x02", 15));
  Result<std::vector<FunctionRecord>, ReadError> records = read_signature_section(payload);
  ASSERT_TRUE(records.ok());
  ASSERT_EQ(records->size(), 1u);
  const FunctionRecord& record = (*records)[0];
  // The offsets follow the layout: module name length at 0, its text at 4, function name length at
  // 5, its text at 9, bit count at 10, bits at 14.
  EXPECT_EQ(record.kind.module().data(), reinterpret_cast<const char*>(payload.data() + 4));
  EXPECT_EQ(record.name.data(), reinterpret_cast<const char*>(payload.data() + 9));
  EXPECT_EQ(record.ref_bits.bytes.data(), payload.data() + 14);
  // The byte 02 is binary 10, so bit 0 is clear and bit 1 is set.
  EXPECT_FALSE(record.ref_bits.bit(0));
  EXPECT_TRUE(record.ref_bits.bit(1));
}

}  // namespace
}  // namespace zarvane
