// The command definition: which argument lists give which Cli record, and
// how the record becomes the processor's options. (Rejections and help are
// checked through the binary, where their exact texts and statuses show.)
#include "command.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "run.h"

namespace zarvane::cli {
namespace {

// One row of the table: the arguments, then the value each field of the parsed record must have.
// An empty optional means the option was not given, which is a different result from an option
// given an empty or odd value.
struct CliCase {
  const char* name;
  std::vector<std::string> args;  // after the program name
  std::string input;
  std::optional<std::string> output;
  // Not optional, unlike its neighbours: a row without --table expects "externrefs" here, and a
  // row with an empty --table expects "", so the default must not replace an empty name.
  std::string export_table;
  std::optional<DropFn> drop_fn;
};

TEST(CommandTest, ParsesIntoTheCliRecord) {
  // The row with `-o -` expects the text "-" and not an absent output. run_steps picks standard
  // output only when the output is absent, so this value goes to write_output_file as a path.
  const CliCase cases[] = {
      {"only the input", {"in.wasm"}, "in.wasm", std::nullopt, "externrefs", std::nullopt},
      {"standard input", {"-"}, "-", std::nullopt, "externrefs", std::nullopt},
      {"output named -", {"in.wasm", "-o", "-"}, "in.wasm", "-", "externrefs", std::nullopt},
      {"long output, attached", {"--output=out.wasm", "in.wasm"}, "in.wasm", "out.wasm", "externrefs", std::nullopt},
      {"short output, attached", {"-oout.wasm", "in.wasm"}, "in.wasm", "out.wasm", "externrefs", std::nullopt},
      {"table", {"in.wasm", "--table", "refs"}, "in.wasm", std::nullopt, "refs", std::nullopt},
      {"empty table", {"in.wasm", "--table", ""}, "in.wasm", std::nullopt, "", std::nullopt},
      {"empty table, attached", {"--table=", "in.wasm"}, "in.wasm", std::nullopt, "", std::nullopt},
      {"drop hook",
       {"--drop-fn", "env::drop", "in.wasm"},
       "in.wasm",
       std::nullopt,
       "externrefs",
       DropFn{"env", "drop"}},
      {"everything",
       {"-o", "out.wasm", "--drop-fn=a::b::c", "--table", "t", "in.wasm"},
       "in.wasm",
       "out.wasm",
       "t",
       DropFn{"a", "b::c"}},
      {"path bytes that are not UTF-8",
       {"in\xFF.wasm", "-o", "\xC3("},
       "in\xFF.wasm",
       "\xC3(",
       "externrefs",
       std::nullopt},
      {"after --, a dash-led input", {"--", "-in.wasm"}, "-in.wasm", std::nullopt, "externrefs", std::nullopt},
  };
  for (const CliCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The parser is given the program name as its first element, so each row's arguments are
    // appended after it.
    std::vector<std::string> args = {"zarvane-cli"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result<Cli, EarlyExit> parsed = parse_command_line(args);
    // A failed parse has no record to read, so this must stop the test before the field checks
    // below; the remaining rows are then not run either.
    ASSERT_TRUE(parsed.ok()) << parsed.error().err;
    EXPECT_EQ(parsed->input, c.input);
    EXPECT_EQ(parsed->output, c.output);
    EXPECT_EQ(parsed->export_table, c.export_table);
    EXPECT_EQ(parsed->drop_fn, c.drop_fn);
  }
}

TEST(CommandTest, ProcessorTakesTheTableNameAndDropHook) {
  // Kept in a named variable because the processor refers to the texts of the record instead of
  // owning them; the record has to live as long as the processor is examined.
  Result<Cli, EarlyExit> with_hook =
      parse_command_line({"zarvane-cli", "in.wasm", "--table", "", "--drop-fn", "host::released"});
  ASSERT_TRUE(with_hook.ok());
  Processor processor = make_processor(*with_hook);
  // An empty name still counts as a name: the option holds "", which does not compare equal to an
  // option without a value.
  EXPECT_EQ(processor.table_export_name, std::optional<std::string_view>(""));
  EXPECT_EQ(processor.drop_hook, (DropHook{"host", "released"}));

  Result<Cli, EarlyExit> plain = parse_command_line({"zarvane-cli", "in.wasm"});
  ASSERT_TRUE(plain.ok());
  // Assigning over the processor that had a hook replaces all its options, so the check for no
  // hook below also shows that nothing of the first record remains.
  processor = make_processor(*plain);
  EXPECT_EQ(processor.table_export_name, std::optional<std::string_view>("externrefs"));
  EXPECT_EQ(processor.drop_hook, std::nullopt);
}

TEST(CommandTest, SlotPolicyDefaultsToTheScan) {
  struct SlotsCase {
    std::vector<std::string> args;
    SlotPolicy slots;
  };
  const SlotsCase cases[] = {
      {{"in.wasm"}, SlotPolicy::Scan},
      {{"in.wasm", "--slots", "scan"}, SlotPolicy::Scan},
      {{"--slots=watermark", "in.wasm"}, SlotPolicy::Watermark},
  };
  for (const SlotsCase& c : cases) {
    std::vector<std::string> args = {"zarvane-cli"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(args.back());
    Result<Cli, EarlyExit> parsed = parse_command_line(args);
    ASSERT_TRUE(parsed.ok()) << parsed.error().err;
    EXPECT_EQ(parsed->slots, c.slots);
    // The temporary processor is read within this expression, while the record it refers to is
    // still alive.
    EXPECT_EQ(make_processor(*parsed).slots, c.slots);
  }
}

}  // namespace
}  // namespace zarvane::cli
