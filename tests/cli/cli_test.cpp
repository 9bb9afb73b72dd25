// zarvane-cli as a user meets it: exit statuses, help, command-line errors,
// failure reports, and what ends up in files and on standard output.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "zarvane/testing/bytes.h"
#include "zarvane/testing/command.h"
#include "zarvane/testing/files.h"
#include "zarvane/testing/scratch_dir.h"
#include "zarvane/testing/wabt.h"

namespace zarvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;


// --- the command line ----------------------------------------------------------

TEST_F(CliTest, HelpTexts) {
  // This sentence tells the two help forms apart: it must be present for --help and absent for -h.
  const std::string sentence =
      "This function will be added as an import with a signature `(externref) -> ()` and will be called "
      "immediately before dropping each reference.";
  struct HelpCase {
    const char* name;
    std::vector<std::string> args;
    // The name to start the program under. The usage line shows its last path component, so
    // /opt/tools/wasm-refs prints as wasm-refs.
    std::optional<std::string> argv0;
    std::string usage;
    bool long_help;
  };
  // The case with other arguments names in.wasm, which does not exist in the empty test directory.
  // Help must therefore be answered before the input is opened.
  const HelpCase cases[] = {
      {"-h", {"-h"}, std::nullopt, "Usage: zarvane-cli [OPTIONS] <INPUT>\n", false},
      {"--help", {"--help"}, std::nullopt, "Usage: zarvane-cli [OPTIONS] <INPUT>\n", true},
      {"help among other arguments",
       {"in.wasm", "--table", "t", "--help"},
       std::nullopt,
       "Usage: zarvane-cli [OPTIONS] <INPUT>\n",
       true},
      {"started under another name", {"-h"}, "/opt/tools/wasm-refs", "Usage: wasm-refs [OPTIONS] <INPUT>\n", false},
  };
  for (const HelpCase& c : cases) {
    SCOPED_TRACE(c.name);
    Command options;
    options.argv0 = c.argv0;
    Outcome run = cli(c.args, options);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find(c.usage), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("--table <EXPORT_TABLE>"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("are placed [default: externrefs]\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("the `module::name` format"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("[default: scan] [possible values: scan, watermark]\n"), std::string::npos) << run.out;
    // Compares two truth values, so a missing sentence in the long help and a stray one in the
    // short help both fail.
    EXPECT_EQ(run.out.find(sentence) != std::string::npos, c.long_help) << run.out;
    EXPECT_EQ(run.out.find("version"), std::string::npos) << run.out;
    EXPECT_EQ(listing(), std::vector<std::string>{}) << "help reads and writes nothing";
  }
}

// The README shows the help as the tool prints it: the fenced block that
// starts with the line "$ zarvane-cli -h" holds the rest of the output.
TEST_F(CliTest, ReadmeShowsTheRealHelp) {
  const std::string readme = read_text(ZARVANE_README_PATH);
  // The match includes the newline after the command, so that what follows it is the first line of
  // output.
  const std::string head = "```console\n$ zarvane-cli -h\n";
  size_t begin = readme.find(head);
  ASSERT_NE(begin, std::string::npos) << "no block starting with \"$ zarvane-cli -h\" in " << ZARVANE_README_PATH;
  begin += head.size();
  // The search starts past the opening fence; from the top of the block it would find that fence
  // instead of the closing one. The text compared below runs up to the closing fence and so
  // includes the final newline of the output.
  size_t end = readme.find("```", begin);
  ASSERT_NE(end, std::string::npos);
  Outcome run = cli({"-h"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(readme.substr(begin, end - begin), run.out) << "the block in " << ZARVANE_README_PATH
                                                        << " must be the output of zarvane-cli -h";
}

TEST_F(CliTest, RejectedCommandLines) {
  // The input exists and is valid, so a rejection can't be put down to a missing file, and the
  // listing at the end shows whether any run wrote an output.
  put("in.wasm", plain_);
  struct RejectCase {
    const char* name;
    std::vector<std::string> args;
    std::string message;
  };
  // Several cases fix which complaint wins. An unknown option beats a later -h, and -ho is refused
  // for the missing value of -o although the h comes first. A following option is not taken as a
  // value: "-o --table t" lacks its output. Repeats count across spellings, so -o and --output
  // clash, and giving the same value twice is still an error. A thread count too big for 32 bits
  // is reported as over the limit, not as a malformed number.
  const RejectCase cases[] = {
      {"no input", {}, "the following required arguments were not provided:\n  <INPUT>"},
      {"only options", {"-o", "out.wasm"}, "the following required arguments were not provided:\n  <INPUT>"},
      {"unknown option", {"in.wasm", "--foo"}, "unexpected argument '--foo' found"},
      {"unknown option with a value", {"--foo=bar", "in.wasm"}, "unexpected argument '--foo' found"},
      {"no version option", {"--version"}, "unexpected argument '--version' found"},
      {"unknown option wins over help", {"--foo", "-h"}, "unexpected argument '--foo' found"},
      {"help flag clustered with -o",
       {"in.wasm", "-ho"},
       "a value is required for '--output <OUTPUT>' but none was supplied"},
      {"two inputs", {"in.wasm", "other.wasm"}, "unexpected argument 'other.wasm' found"},
      {"-o twice",
       {"in.wasm", "-o", "out.wasm", "--output", "out2.wasm"},
       "the argument '--output <OUTPUT>' cannot be used multiple times"},
      {"--table twice",
       {"in.wasm", "--table", "a", "--table=b"},
       "the argument '--table <EXPORT_TABLE>' cannot be used multiple times"},
      {"--drop-fn twice",
       {"in.wasm", "--drop-fn", "a::b", "--drop-fn", "a::b"},
       "the argument '--drop-fn <DROP_FN>' cannot be used multiple times"},
      {"empty -o", {"in.wasm", "-o", ""}, "a value is required for '--output <OUTPUT>' but none was supplied"},
      {"empty --output=",
       {"in.wasm", "--output="},
       "a value is required for '--output <OUTPUT>' but none was supplied"},
      {"-o at the end", {"in.wasm", "-o"}, "a value is required for '--output <OUTPUT>' but none was supplied"},
      {"-o before an option",
       {"in.wasm", "-o", "--table", "t"},
       "a value is required for '--output <OUTPUT>' but none was supplied"},
      {"--table at the end",
       {"in.wasm", "--table"},
       "a value is required for '--table <EXPORT_TABLE>' but none was supplied"},
      {"empty input", {""}, "a value is required for '<INPUT>' but none was supplied"},
      {"table not UTF-8", {"in.wasm", "--table", "t\xFF"}, "invalid UTF-8 was detected in one or more arguments"},
      {"drop-fn not UTF-8", {"in.wasm", "--drop-fn", "a::\xC3"}, "invalid UTF-8 was detected in one or more arguments"},
      {"unknown slot policy",
       {"in.wasm", "--slots", "fast"},
       "invalid value 'fast' for '--slots <SLOTS>'\n  [possible values: scan, watermark]"},
      {"--slots twice",
       {"in.wasm", "--slots", "scan", "--slots", "watermark"},
       "the argument '--slots <SLOTS>' cannot be used multiple times"},
      {"no threads", {"in.wasm", "--threads", "0"}, "invalid value '0' for '--threads <THREADS>': at least 1 thread"},
      {"threads not a number",
       {"in.wasm", "--threads", "2.5"},
       "invalid value '2.5' for '--threads <THREADS>': not a whole number"},
      {"too many threads",
       {"in.wasm", "--threads=99999999999"},
       "invalid value '99999999999' for '--threads <THREADS>': at most 1024 threads"},
      {"--threads twice",
       {"in.wasm", "--threads", "1", "--threads", "2"},
       "the argument '--threads <THREADS>' cannot be used multiple times"},
  };
  for (const RejectCase& c : cases) {
    SCOPED_TRACE(c.name);
    Command options;
    // Even with every log line enabled, a rejected command line logs nothing:
    // no subscriber is installed.
    options.env = {"ZARVANE_LOG=trace"};
    Outcome run = cli(c.args, options);
    // Status 2 marks a refused command line; a run that starts and then fails ends with 1, as the
    // failure reports below expect.
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, hint(c.message));
    // Some of these command lines name an output file, and none may have been created.
    EXPECT_EQ(listing(), std::vector<std::string>{"in.wasm"});
  }
}

TEST_F(CliTest, DropFnValues) {
  put("in.wasm", plain_);
  struct DropFnCase {
    std::string value;
    std::string rejection;  // empty: accepted
  };
  // Both halves around the double colon must be non-empty, and further colons or spaces are
  // accepted. The module half is judged first: "::" complains about the module although the name
  // is empty too, and a non-ASCII module followed by an empty name is reported for its characters.
  const DropFnCase cases[] = {
      {"env::on_drop", ""},
      {"a::b::c", ""},
      {"a:::b", ""},
      {"a :: b", ""},
      {"::b", "module cannot be empty"},
      {"::", "module cannot be empty"},
      {"a::", "name cannot be empty"},
      {"", "function must be specified in the `module::name` format"},
      {"a:b", "function must be specified in the `module::name` format"},
      {"m\xC3\xB6::", "module must contain ASCII chars only"},
      {"env::dr\xC3\xB6p", "name must contain ASCII chars only"},
  };
  for (const DropFnCase& c : cases) {
    SCOPED_TRACE(c.value);
    // Accepted cases run the whole program on a valid module, so status 0 also shows that the
    // value caused no trouble later on. The value is a separate argument, which lets even the
    // empty string reach the option's own check.
    Outcome run = cli({"in.wasm", "--drop-fn", c.value, "-o", "out.wasm"});
    if (c.rejection.empty()) {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_EQ(run.status, 2);
      // The rejected value is repeated byte for byte in the message, here between the quotes,
      // including valid non-ASCII text.
      EXPECT_EQ(run.err, hint("invalid value '" + c.value + "' for '--drop-fn <DROP_FN>': " + c.rejection));
    }
  }
}

// --- failure reports -----------------------------------------------------------

TEST_F(CliTest, FailureReports) {
  // A directory can be found but not read or written as a file, which gives a failure other than a
  // missing path for input, standard input and output alike.
  ASSERT_EQ(::mkdir(path("dir").c_str(), 0755), 0);
  // After the export marker come two bytes where the four-byte length of the function name should
  // be.
  put("truncated.wasm", with_custom_section(plain_, "__externrefs", kExportMarker + "\x01\0"s));
  // The name is announced with 2 bytes, but C3 opens a two-byte sequence and 28 does not continue
  // it.
  put("bad-name.wasm", with_custom_section(plain_, "__externrefs", kExportMarker + "\x02\0\0\0\xC3\x28"s));
  put("in.wasm", plain_);
  struct ReportCase {
    const char* name;
    std::vector<std::string> args;
    Command options;
    std::string report;
  };
  // The start shared by the outermost cause of both damaged sections. That cause already contains
  // the text of the one beneath it, so the same words show up again on the next line of the
  // report.
  const std::string read_error = "failed reading WASM custom section: failed reading ";
  // A single cause is printed without a number; from two on they are numbered from 0. The bad name
  // gives three levels, the truncated section two. A path that is not UTF-8 is shown with U+FFFD
  // in place of the bad byte. Writes to /dev/full fail with "No space left on device" on Linux,
  // which makes a full disk easy to stage, and the os error numbers are the Linux errno values.
  const ReportCase cases[] = {
      {"missing input file",
       {"missing.wasm"},
       {},
       "Error: failed reading input module from `missing.wasm`\n\nCaused by:\n    No such file or directory (os error "
       "2)\n"},
      {"input is a directory",
       {"dir"},
       {},
       "Error: failed reading input module from `dir`\n\nCaused by:\n    Is a directory (os error 21)\n"},
      {"standard input failing",
       {"-"},
       {.stdin_file = "dir"},
       "Error: failed reading input module from `-`\n\nCaused by:\n    Is a directory (os error 21)\n"},
      {"a path that is not UTF-8",
       {"in\xFF.wasm"},
       {},
       "Error: failed reading input module from `in\xEF\xBF\xBD.wasm`\n\nCaused by:\n    No such file or directory "
       "(os error 2)\n"},
      {"truncated section: Read and its ReadError",
       {"truncated.wasm"},
       {},
       "Error: failed processing module\n\nCaused by:\n    0: " + read_error +
           "length for function name: reached end of input\n    1: failed reading length for function name: reached "
           "end of input\n"},
      {"name that is not UTF-8: Read, ReadError and the decoding error",
       {"bad-name.wasm"},
       {},
       "Error: failed processing module\n\nCaused by:\n    0: " + read_error +
           "function name: invalid utf-8 sequence of 1 bytes from index 0\n    1: failed reading function name: "
           "invalid utf-8 sequence of 1 bytes from index 0\n    2: invalid utf-8 sequence of 1 bytes from index 0\n"},
      {"output file on a full device",
       {"in.wasm", "-o", "/dev/full"},
       {},
       "Error: failed writing module to file `/dev/full`\n\nCaused by:\n    No space left on device (os error 28)\n"},
      {"output into a missing directory",
       {"in.wasm", "-o", "nowhere/out.wasm"},
       {},
       "Error: failed writing module to file `nowhere/out.wasm`\n\nCaused by:\n    No such file or directory (os "
       "error 2)\n"},
      {"output is a directory",
       {"in.wasm", "-o", "dir"},
       {},
       "Error: failed writing module to file `dir`\n\nCaused by:\n    Is a directory (os error 21)\n"},
      {"standard output on a full device",
       {"in.wasm"},
       {.stdout_file = "/dev/full"},
       "Error: failed writing module to standard output\n\nCaused by:\n    No space left on device (os error 28)\n"},
  };
  for (const ReportCase& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome run = cli(c.args, c.options);
    EXPECT_EQ(run.status, 1);
    // Nothing may reach standard output on failure, since a caller could be piping it into a file
    // as the module.
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.report);
  }
}

TEST_F(CliTest, InputsTheToolkitRejects) {
  // One input has no bytes at all, the other is the text form of a valid module, which is not
  // accepted in place of the binary.
  put("empty.wasm", {});
  put("text.wasm", Bytes(kPlainModule.begin(), kPlainModule.end()));
  for (const char* name : {"empty.wasm", "text.wasm"}) {
    SCOPED_TRACE(name);
    Outcome run = cli({name});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    // The toolkit's own wording follows "failed reading WASM module: " and is its cause again.
    EXPECT_TRUE(
        run.err.starts_with("Error: failed processing module\n\nCaused by:\n    0: failed reading WASM module: "))
        << run.err;
    // This checks that a second cause is listed without pinning its words, because they belong to
    // the toolkit.
    EXPECT_NE(run.err.find("\n    1: "), std::string::npos) << run.err;
  }
}

// --- inputs and outputs ----------------------------------------------------------

TEST_F(CliTest, ModuleWithoutTheSectionComesOutValidAndUnchanged) {
  put("in.wasm", plain_);
  Outcome run = cli({"in.wasm", "-o", "out.wasm"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "") << "no log filter, no log lines";
  Bytes out = get("out.wasm");
  // wasm_validate gives an empty string for a valid module and otherwise something to print, hence
  // the comparison with "".
  EXPECT_EQ(wasm_validate(out), "");
  // The text forms are compared, so a different but equivalent byte encoding is no failure. Debug
  // names are left out on both sides.
  EXPECT_EQ(wasm2wat(out, "--no-debug-names"), wasm2wat(plain_, "--no-debug-names"));
}

TEST_F(CliTest, SectionIsTakenOutOfTheModule) {
  // `f` takes a reference and stores it: the record marks its parameter.
  Bytes guest = wat2wasm(R"((module
    (import "externref" "insert" (func $insert (param i32) (result i32)))
    (func (export "f") (param i32) (result i32) (call $insert (local.get 0)))))");
  // The record reads: export marker, name length 1, "f", two bits, byte 01. Bit 0 is the parameter
  // and is set; bit 1 is the result and stays clear, so the result remains an i32.
  put("in.wasm", with_custom_section(guest, "__externrefs", "\xFF\xFF\xFF\xFF\x01\0\0\0f\x02\0\0\0\x01"s));
  Outcome run = cli({"in.wasm", "-o", "out.wasm"});
  ASSERT_EQ(run.status, 0) << run.err;
  Bytes out = get("out.wasm");
  // The raw bytes are searched for the section's name, which catches a leftover section without
  // parsing the output.
  EXPECT_EQ(text(out).find("__externrefs"), std::string::npos);
  EXPECT_EQ(wasm_validate(out), "");
}

TEST_F(CliTest, StandardOutputCarriesExactlyTheModule) {
  put("in.wasm", plain_);
  // The output written to a file is the yardstick: every way of reaching standard output has to
  // give the same bytes.
  ASSERT_EQ(cli({"in.wasm", "-o", "reference.wasm"}).status, 0);
  const std::string reference = text(get("reference.wasm"));
  ASSERT_FALSE(reference.empty());

  struct StdoutCase {
    const char* name;
    std::vector<std::string> args;
    Command options;
  };
  // The trace case would show log lines leaking into the module, since it turns them on while
  // standard output carries the result. With /dev/stdout the path is given as an ordinary output
  // file and still has to deliver the same bytes.
  const StdoutCase cases[] = {
      {"from a file", {"in.wasm"}, {}},
      {"from standard input", {"-"}, {.stdin_data = text(plain_)}},
      {"with log lines enabled", {"in.wasm"}, {.env = {"ZARVANE_LOG=trace", "NO_COLOR=1"}}},
      {"through /dev/stdout, written directly", {"in.wasm", "-o", "/dev/stdout"}, {}},
  };
  for (const StdoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome run = cli(c.args, c.options);
    EXPECT_EQ(run.status, 0) << run.err;
    // Written as a plain comparison so that a failure prints this short message instead of two
    // binary modules.
    EXPECT_TRUE(run.out == reference) << "standard output differs from the module";
  }
}

// --- threads -------------------------------------------------------------------

// A guest of `count` guarded functions that keep a reference in a local
// across a loop, with records for the host functions that take and give
// references: work for every stage of the pass in every function.
Bytes guarded_guest(uint32_t count) {
  std::string wat = R"((module
    (import "externref" "get" (func $get (param i32) (result i32)))
    (import "externref" "insert" (func $insert (param i32) (result i32)))
    (import "externref" "guard" (func $guard))
    (import "host" "use" (func $use (param i32 i32)))
    (import "host" "make" (func $make (param i32) (result i32))))";
  // Local 2 holds the reference and parameter 1 counts the rounds down. The reference is used
  // before the counter is tested, so with a count of 2 host::use is called three times and
  // host::make twice. Each new reference goes into the same local and is read again after the jump
  // back, which keeps it live across the loop.
  for (uint32_t i = 0; i < count; ++i)
    wat += "(func (export \"f" + std::to_string(i) +
           "\") (param i32 i32) (result i32) (local i32) call $guard local.get 0 call $get local.set 2 "
           "block loop local.get 2 local.get 1 call $use local.get 1 i32.eqz br_if 1 "
           "local.get 1 i32.const 1 i32.sub local.set 1 local.get 1 call $make local.set 2 br 0 end end "
           "local.get 2 call $insert)\n";
  wat += ")";
  // host::use (param 0 a reference), host::make (its result one).
  std::string records = "\4\0\0\0host\3\0\0\0use\2\0\0\0\1"s + "\4\0\0\0host\4\0\0\0make\2\0\0\0\2"s;
  // The records cover the two host functions. The exported functions and the externref imports
  // have none, so the exports keep their i32 signatures.
  return with_custom_section(wat2wasm(wat), "__externrefs", records);
}

// A module of `count` functions of about 200 bytes each, where the
// functions in `invalid` return an i64 for their i32 result; a function's
// local declarations are what `declarations` gives for it (none by default).
Bytes module_with_invalid_functions(uint32_t count, const std::vector<uint32_t>& invalid,
                                    const std::function<Bytes(uint32_t)>& declarations = nullptr) {
  // Writes an unsigned LEB128 number: seven bits at a time, lowest first, with the high bit set
  // while more follow. For example, 204 becomes CC 01. The loop tests at the end so that 0 still
  // produces one byte.
  auto leb = [](Bytes& out, uint32_t v) {
    do {
      uint8_t b = v & 0x7f;
      v >>= 7;
      out.push_back(static_cast<uint8_t>(b | (v ? 0x80 : 0)));
    } while (v);
  };
  // A section is its id, the payload's size and the payload. The payload has to be complete before
  // the call, since its size is written first.
  auto section = [&](Bytes& out, uint8_t id, const Bytes& payload) {
    out.push_back(id);
    leb(out, static_cast<uint32_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
  };
  // The module starts with the WebAssembly magic bytes and version 1.
  Bytes module = {0, 'a', 's', 'm', 1, 0, 0, 0};
  // One function type, with no parameters and one i32 result. Section ids have to ascend, which is
  // why types (1), functions (3) and code (10) are added in this order.
  section(module, 1, {1, 0x60, 0, 1, 0x7f});
  Bytes funcs;
  leb(funcs, count);
  // One zero per function: they all use type 0.
  funcs.insert(funcs.end(), count, 0);
  section(module, 3, funcs);
  Bytes code;
  leb(code, count);
  for (uint32_t i = 0; i < count; ++i) {
    // The default of a single 0 byte means no groups of locals. Whatever is given here comes first
    // in the body, ahead of the instructions.
    Bytes body = declarations ? declarations(i) : Bytes{0};
    body.insert(body.end(), 200, 0x01);  // nop
    bool bad = std::find(invalid.begin(), invalid.end(), i) != invalid.end();
    // 41 is i32.const and 42 is i64.const, followed by the value 0 and the closing end. The bad
    // variant is well formed and fails on its type alone, so it is found when the body is
    // validated.
    body.insert(body.end(), {static_cast<uint8_t>(bad ? 0x42 : 0x41), 0, 0x0b});
    // The size covers the declarations as well as the code: with the default it is 1 + 200 + 3 =
    // 204.
    leb(code, static_cast<uint32_t>(body.size()));
    code.insert(code.end(), body.begin(), body.end());
  }
  section(module, 10, code);
  return module;
}

TEST_F(CliTest, EveryThreadCountGivesTheSameResult) {
  struct Run {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
  };
  // The first entry, a single thread, sets the result that the others are measured against. The
  // option and the variable are set to different numbers in one case, and the last one leaves the
  // choice to the program.
  const Run runs[] = {
      {"--threads 1", {"--threads", "1"}, {}},
      {"--threads 7", {"--threads", "7"}, {}},
      {"ZARVANE_THREADS=3", {}, {"ZARVANE_THREADS=3"}},
      {"--threads over ZARVANE_THREADS", {"--threads", "5"}, {"ZARVANE_THREADS=1"}},
      {"the cores available", {}, {}},
  };
  struct Input {
    const char* name;
    Bytes module;
    const char* error = nullptr;  // a part of the report
  };
  // Local declarations: 50,001 locals; a type that is none; 49,999 locals
  // (which fit a function, but soon not the module's budget).
  auto too_many = [](uint32_t) { return Bytes{1, 0xd1, 0x86, 0x03, 0x7f}; };
  // Gives the special declarations to one function and none to the rest. The captures are by value
  // because the returned function is called after this one has returned.
  auto at = [](uint32_t index, auto declare) {
    return [=](uint32_t i) { return i == index ? declare(i) : Bytes{0}; };
  };
  // Indices in the lists are out of order on purpose: with 2900, 1200 and 2999 the report must
  // name 1200. The malformed declarations sit at 1500, once behind an invalid function at 1200 and
  // once ahead of one at 2000, so neither kind of failure can win by its kind. For the budget case
  // the expected text stops before the function's number.
  const Input inputs[] = {
      {"guarded guest", guarded_guest(3000)},
      // The first failing function in function order is reported, whichever
      // thread met which failure first, and whatever failed: its code, its
      // local declarations, or the module's budget of locals.
      {"invalid functions", module_with_invalid_functions(3000, {2900, 1200, 2999}), "in function 1200 "},
      {"an invalid function before malformed declarations",
       module_with_invalid_functions(3000, {2900, 1200}, at(1500, too_many)), "in function 1200 "},
      {"malformed declarations before invalid functions",
       module_with_invalid_functions(3000, {2900, 2000}, at(1500, too_many)), "too many locals in function 1500 "},
      {"a local of no type", module_with_invalid_functions(3000, {2900}, at(2100, [](uint32_t) {
                                                             return Bytes{1, 1, 0x00};
                                                           })),
       "in function 2100 "},
      {"the module's budget of locals",
       module_with_invalid_functions(3000, {2900}, [](uint32_t) { return Bytes{1, 0xcf, 0x86, 0x03, 0x7f}; }),
       "too many locals in the module in function "},
  };
  for (const Input& input : inputs) {
    SCOPED_TRACE(input.name);
    put("in.wasm", input.module);
    std::optional<Outcome> first;
    std::optional<Bytes> first_out;
    for (const Run& r : runs) {
      SCOPED_TRACE(r.name);
      std::vector<std::string> args = {"in.wasm", "-o", "out.wasm"};
      args.insert(args.end(), r.args.begin(), r.args.end());
      Command options;
      options.env = r.env;
      // Removes the output of the previous run, which would otherwise be read as this one's if
      // nothing had been written.
      fs::remove(path("out.wasm"));
      Outcome run = cli(args, options);
      std::optional<Bytes> out;
      // After a failing run this stays empty, so two failing runs compare as equal without reading
      // a file.
      if (run.status == 0) out = get("out.wasm");
      if (!first) {
        first = run;
        first_out = out;
        continue;
      }
      // Status, report and bytes all have to match the first run, for failures as much as for
      // successes.
      EXPECT_EQ(run.status, first->status);
      EXPECT_EQ(run.err, first->err);
      EXPECT_TRUE(out == first_out);
    }
    if (!input.error) EXPECT_EQ(wasm_validate(*first_out), "");
    else EXPECT_NE(first->err.find(input.error), std::string::npos) << first->err;
  }
}

TEST_F(CliTest, InvalidThreadsVariableIsRejected) {
  put("in.wasm", plain_);
  Command options;
  // The variable goes through the same number check as --threads, but the message names the
  // variable and carries no pointer to --help. The status is 2, as for a bad option.
  options.env = {"ZARVANE_THREADS=many"};
  Outcome run = cli({"in.wasm", "-o", "out.wasm"}, options);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "error: invalid value 'many' for ZARVANE_THREADS: not a whole number\n");
  // The bad value is refused before any output file is created.
  EXPECT_EQ(listing(), std::vector<std::string>{"in.wasm"});
}

TEST_F(CliTest, LogLinesGoToStandardError) {
  put("in.wasm", plain_);
  Command options;
  // NO_COLOR keeps colour codes out of the line, so it can be compared exactly. The leading space
  // pads INFO to the five columns of ERROR and TRACE.
  options.env = {"ZARVANE_LOG=info", "NO_COLOR=1"};
  Outcome run = cli({"in.wasm", "-o", "out.wasm"}, options);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, " INFO process: zarvane::processor: module contains no custom section; skipping\n");
}

TEST_F(CliTest, OutputPaths) {
  put("in.wasm", plain_);
  ASSERT_EQ(cli({"in.wasm", "-o", "reference.wasm"}).status, 0);
  // Later steps compare with these bytes, so each of them checks how the path is handled and not
  // what the pass does.
  const Bytes reference = get("reference.wasm");

  // `-o -` is a file named "-".
  Outcome dash = cli({"in.wasm", "-o", "-"});
  EXPECT_EQ(dash.status, 0) << dash.err;
  EXPECT_EQ(dash.out, "");
  // The dash means standard input for the input argument but has no special meaning for -o;
  // standard output stayed empty above.
  EXPECT_EQ(get("-"), reference);

  // The input is read completely before the output replaces it.
  put("same.wasm", plain_);
  Outcome same = cli({"same.wasm", "-o", "same.wasm"});
  EXPECT_EQ(same.status, 0) << same.err;
  EXPECT_EQ(get("same.wasm"), reference);

  // A symbolic link is written through, and stays a link.
  put("target.wasm", {'o', 'l', 'd'});
  // The link's target is a relative name, which is resolved from the link's own directory.
  ASSERT_EQ(::symlink("target.wasm", path("link.wasm").c_str()), 0);
  Outcome linked = cli({"in.wasm", "-o", "link.wasm"});
  EXPECT_EQ(linked.status, 0) << linked.err;
  // is_symlink looks at the link itself. An output put in place by renaming a new file over the
  // path would fail here, and target.wasm would still hold the old text.
  EXPECT_TRUE(fs::is_symlink(path("link.wasm")));
  EXPECT_EQ(get("target.wasm"), reference);

  // Only "-" itself is standard input: a file named "-" in a directory is a path.
  ASSERT_EQ(::mkdir(path("sub").c_str(), 0755), 0);
  put("sub/-", plain_);
  Outcome nested = cli({"sub/-", "-o", "nested.wasm"});
  EXPECT_EQ(nested.status, 0) << nested.err;
  EXPECT_EQ(get("nested.wasm"), reference);
}

TEST_F(CliTest, FailedRunsLeaveTheOutputAlone) {
  put("in.wasm", plain_);
  // The section holds one byte where a four-byte length is needed, so the run fails after the
  // input has been read.
  put("bad.wasm", with_custom_section(plain_, "__externrefs", "\x01"));
  const Bytes old_output = {'o', 'l', 'd'};
  struct FailCase {
    const char* name;
    std::vector<std::string> args;
    bool output_exists;
    Command options;
  };
  // The failures come at three stages: reading, processing and writing. The limit of 16 bytes lets
  // the write begin and then stops it, the hardest stage, as an output opened for writing could
  // already have lost its old content.
  const FailCase cases[] = {
      {"processing fails, existing output", {"bad.wasm", "-o", "out.wasm"}, true, {}},
      {"processing fails, no output yet", {"bad.wasm", "-o", "out.wasm"}, false, {}},
      {"reading fails, existing output", {"missing.wasm", "-o", "out.wasm"}, true, {}},
      {"writing fails after the first bytes, existing output",
       {"in.wasm", "-o", "out.wasm"},
       true,
       {.file_size_limit = 16}},
      {"writing fails after the first bytes, no output yet",
       {"in.wasm", "-o", "out.wasm"},
       false,
       {.file_size_limit = 16}},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without the output and then creates it if the case asks for one, so nothing
    // carries over from the case before.
    std::remove(path("out.wasm").c_str());
    if (c.output_exists) put("out.wasm", old_output);
    // Taken after the setup and compared after the run. Looking at names in the whole directory
    // also catches a temporary file left behind.
    std::vector<std::string> before = listing();
    Outcome run = cli(c.args, c.options);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(listing(), before) << "no file created, none left behind";
    if (c.output_exists) {
      // The name being listed is not enough; the old three bytes must still be inside.
      EXPECT_EQ(get("out.wasm"), old_output);
    }
  }
  // The write failure is reported like any other.
  Outcome limited = cli({"in.wasm", "-o", "out.wasm"}, {.file_size_limit = 16});
  EXPECT_EQ(limited.err,
            "Error: failed writing module to file `out.wasm`\n\nCaused by:\n    File too large (os error 27)\n");
}

TEST_F(CliTest, OutputFilePermissions) {
  put("in.wasm", plain_);
  put("existing.wasm", {'x'});
  // The bits 0604 are chosen to be telling: a file created afresh under the umask 022 would get
  // 0644, so replacing the file without restoring its mode would show.
  ASSERT_EQ(::chmod(path("existing.wasm").c_str(), 0604), 0);
  struct ModeCase {
    const char* name;
    std::string output;
    mode_t umask;
    mode_t mode;
  };
  // For the new file, 0666 without the bits of 027 leaves 0640. For the existing one the umask
  // plays no part.
  const ModeCase cases[] = {
      {"existing file keeps its bits", "existing.wasm", 022, 0604},
      {"new file: 0666 less the umask", "new.wasm", 027, 0640},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome run = cli({"in.wasm", "-o", c.output}, {.umask = c.umask});
    ASSERT_EQ(run.status, 0) << run.err;
    struct stat st;
    ASSERT_EQ(::stat(path(c.output).c_str(), &st), 0);
    // The mask drops the file type, which st_mode holds in its higher bits, and keeps the
    // permission bits together with setuid, setgid and sticky.
    EXPECT_EQ(st.st_mode & 07777, c.mode);
  }
}

}  // namespace
}  // namespace zarvane::testing
