// Debugging and display forms of field values.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "zarvane/trace/value.h"

namespace sample {

// Two tests compare the exact text produced for field values with expected strings. Handle and
// Kind stand in for user types: each brings a hook in its own namespace, which code in
// zarvane::trace can reach only through argument-dependent lookup. The first test covers single
// values and containers, while the second follows values through field and FieldList and checks
// the text that is stored.
struct Handle {
  std::uint32_t index;
};
// Only appends, so text already in out stays in front; Handle{3} adds "Handle(3)".
void trace_debug(std::string& out, const Handle& handle) {
  out += "Handle(";
  out += std::to_string(handle.index);
  out += ')';
}

enum class Kind { Export, Import };
void trace_display(std::string& out, Kind kind) { out += kind == Kind::Export ? "export" : "import"; }

}  // namespace sample

namespace zarvane::trace {
namespace {

TEST(Value, DebugForms) {
  using sample::Handle;
  // The name serves only as the label printed when a row fails.
  struct Row {
    const char* name;
    std::string actual;
    std::string expected;
  };
  // The byte span row views this vector, so it must outlive the building of the table. The value
  // 255 shows that bytes print as unsigned numbers.
  std::vector<std::uint8_t> bytes{1, 255};
  const Row rows[] = {
      {"int", debug_string(-42), "-42"},
      {"u64 max", debug_string(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {"u8 is a number", debug_string(std::uint8_t{7}), "7"},
      {"bool", debug_string(true), "true"},
      {"char", debug_string('a'), "'a'"},
      {"char quote", debug_string('\''), "'\\''"},
      {"char line feed", debug_string('\n'), "'\\n'"},
      {"double", debug_string(1.5), "1.5"},
      {"whole double", debug_string(2.0), "2.0"},
      {"float", debug_string(0.1f), "0.1"},
      {"nan", debug_string(std::numeric_limits<double>::quiet_NaN()), "NaN"},
      {"literal", debug_string("env"), "\"env\""},
      {"string", debug_string(std::string("a b")), "\"a b\""},
      {"empty", debug_string(std::string_view()), "\"\""},
      {"escapes", debug_string(std::string_view("q\"b\\n\nt\tr\r", 10)), R"("q\"b\\n\nt\tr\r")"},
      {"nul", debug_string(std::string_view("a\0b", 3)), R"("a\0b")"},
      {"control", debug_string("\x1b[0m\x7f"), R"("\u{1b}[0m\u{7f}")"},
      {"c1 control", debug_string("\xc2\x85"), R"("\u{85}")"},
      {"utf-8 kept", debug_string("h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"), "\"h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"single quote kept", debug_string("it's"), "\"it's\""},
      {"invalid utf-8", debug_string("a\xff\xc3"), R"("a\xff\xc3")"},
      {"overlong", debug_string("\xc0\xaf"), R"("\xc0\xaf")"},
      {"surrogate", debug_string("\xed\xa0\x80"), R"("\xed\xa0\x80")"},
      {"none", debug_string(std::optional<int>()), "None"},
      {"some text", debug_string(std::optional<std::string>("x")), "Some(\"x\")"},
      {"vector", debug_string(std::vector<int>{1, 2, 3}), "[1, 2, 3]"},
      {"empty vector", debug_string(std::vector<int>{}), "[]"},
      {"byte span", debug_string(std::span<const std::uint8_t>(bytes)), "[1, 255]"},
      {"array of texts", debug_string(std::array<std::string_view, 2>{"a", "b"}), "[\"a\", \"b\"]"},
      {"own type", debug_string(Handle{3}), "Handle(3)"},
      {"optional own type", debug_string(std::optional<Handle>(Handle{4})), "Some(Handle(4))"},
      {"vector of own type", debug_string(std::vector<Handle>{{1}, {2}}), "[Handle(1), Handle(2)]"},
      {"optional of vector", debug_string(std::optional<std::vector<int>>(std::vector<int>{5})), "Some([5])"},
      {"vector of optional", debug_string(std::vector<std::optional<int>>{1, std::nullopt}), "[Some(1), None]"},
  };
  // EXPECT_EQ does not stop the test, so one run reports every row that differs.
  for (const Row& row : rows) EXPECT_EQ(row.actual, row.expected) << row.name;
}

TEST(Value, FieldListKeepsOrderFormsAndNames) {
  FieldList fields;
  std::string message = "index out of bounds";
  fields.add_message("parsed");
  fields.add(field("functions.len", std::size_t{3}));
  // Without display the string takes its debug form, so the quotes become part of the stored text.
  fields.add(field("name", std::string("f")));
  fields.add(field("error", display(message)));
  fields.add(field("kind", display(sample::Kind::Import)));
  fields.add(field("count", display(12)));
  std::vector<std::pair<std::string, std::string>> seen;
  for (FieldList::Entry entry : fields) seen.emplace_back(entry.name, entry.value);
  // Vector equality also checks the order and number of entries, with the message under the name
  // "message".
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"message", "parsed"},
                                                                     {"functions.len", "3"},
                                                                     {"name", "\"f\""},
                                                                     {"error", "index out of bounds"},
                                                                     {"kind", "import"},
                                                                     {"count", "12"}}));
  EXPECT_EQ(fields.find("name"), "\"f\"");
  // An absent name yields nullopt, which keeps it distinct from a field with empty text.
  EXPECT_EQ(fields.find("absent"), std::nullopt);
}

}  // namespace
}  // namespace zarvane::trace
