// The log line of an event: plain and coloured.
#include <gtest/gtest.h>

#include "test_support.h"
#include "zarvane/trace/format.h"

namespace zarvane::trace {
namespace {

using test::SpanSpec;

// Compares whole lines character by character, so spacing, order and escape codes are all fixed by
// the expected texts. Any change to the layout has to be repeated here.
TEST(FormatLine, Table) {
  struct Row {
    const char* name;
    Level level;
    std::string_view target;
    // Names with values that are already formatted. `message` is the special name: its value is
    // printed without `message=`, at the place where it stands in the list.
    std::vector<std::pair<std::string_view, std::string_view>> fields;
    // Outermost first, the order in which they are joined with colons.
    std::vector<SpanSpec> spans;
    bool colour;
    std::string_view expected;
  };
  // Levels are padded on the left to five characters, hence ` INFO` beside `ERROR`. Braces appear
  // only around a span's fields, which are parted by spaces. Unshown spans are left out, and when
  // none remains the colon of the span part goes too. Without fields the line still ends in a
  // colon and a space. With colour, each styled piece closes with its own reset `\x1b[0m`, so no
  // style runs into the values, which stay plain.
  const Row rows[] = {
      {"info in one span", Level::Info, "zarvane::processor",
       {{"message", "parsed custom section"}, {"functions.len", "3"}}, {{"process"}}, false,
       " INFO process: zarvane::processor: parsed custom section functions.len=3"},
      {"no span, no message", Level::Error, "zarvane::processor", {{"error", "invalid import type"}}, {}, false,
       "ERROR zarvane::processor: error=invalid import type"},
      {"no fields at all", Level::Debug, "t", {}, {}, false, "DEBUG t: "},
      {"level widths", Level::Warn, "t", {{"message", "w"}}, {}, false, " WARN t: w"},
      {"trace", Level::Trace, "t", {{"message", "x"}}, {}, false, "TRACE t: x"},
      {"nested spans with fields", Level::Info, "zarvane::processor::state",
       {{"message", "replaced function signature"}, {"params", "[I32]"}, {"new_params", "[ExternRef]"}},
       {{"process"}, {"process_functions"}, {"transform_export", {{"name", "\"f\""}}}}, false,
       " INFO process:process_functions:transform_export{name=\"f\"}: zarvane::processor::state: "
       "replaced function signature params=[I32] new_params=[ExternRef]"},
      {"span with two fields", Level::Error, "zarvane::processor::state", {{"error", "no export `f`"}},
       {{"function_id", {{"kind", "Import(\"env\")"}, {"name", "\"f\""}}}}, false,
       "ERROR function_id{kind=Import(\"env\") name=\"f\"}: zarvane::processor::state: error=no export `f`"},
      {"unshown spans left out", Level::Info, "t", {{"message", "m"}},
       {{"outer", {}, false}, {"middle"}, {"inner", {{"fn_id", "3"}}, false}}, false, " INFO middle: t: m"},
      {"only unshown spans", Level::Info, "t", {{"message", "m"}}, {{"hidden", {}, false}}, false, " INFO t: m"},
      {"message after other fields", Level::Info, "t", {{"a", "1"}, {"message", "m"}}, {}, false, " INFO t: a=1 m"},
      {"colour", Level::Info, "zarvane::processor", {{"message", "parsed custom section"}, {"functions.len", "3"}},
       {{"process"}}, true,
       "\x1b[32m INFO\x1b[0m \x1b[1mprocess\x1b[0m\x1b[2m:\x1b[0m \x1b[2mzarvane::processor\x1b[0m\x1b[2m:\x1b[0m "
       "parsed custom section \x1b[3mfunctions.len\x1b[0m\x1b[2m=\x1b[0m3"},
      {"colour of span fields and levels", Level::Error, "t", {{"error", "e"}},
       {{"transform_local_fn", {{"fn_id", "FuncHandle(3)"}}}}, true,
       "\x1b[31mERROR\x1b[0m \x1b[1mtransform_local_fn\x1b[0m\x1b[1m{\x1b[0m\x1b[3mfn_id\x1b[0m\x1b[2m=\x1b[0m"
       "FuncHandle(3)\x1b[1m}\x1b[0m\x1b[2m:\x1b[0m \x1b[2mt\x1b[0m\x1b[2m:\x1b[0m \x1b[3merror\x1b[0m\x1b[2m=\x1b[0me"},
      {"colour of warn", Level::Warn, "t", {}, {}, true, "\x1b[33m WARN\x1b[0m \x1b[2mt\x1b[0m\x1b[2m:\x1b[0m "},
      {"colour of debug", Level::Debug, "t", {}, {}, true, "\x1b[34mDEBUG\x1b[0m \x1b[2mt\x1b[0m\x1b[2m:\x1b[0m "},
      {"colour of trace", Level::Trace, "t", {}, {}, true, "\x1b[35mTRACE\x1b[0m \x1b[2mt\x1b[0m\x1b[2m:\x1b[0m "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Made anew for each row, so the spans of one line cannot appear in the next.
    test::StackBuilder stack;
    Metadata metadata{Kind::Event, row.level, row.target, {}, "", 0};
    FieldList fields = test::formatted_fields(row.fields);
    // The expected texts end without a newline: adding one is left to whoever writes the line out.
    EXPECT_EQ(format_line(Event{metadata, fields}, stack.build(row.spans), row.colour), row.expected);
  }
}

}  // namespace
}  // namespace zarvane::trace
