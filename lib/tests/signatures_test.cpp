// Signature rewriting: records resolving to functions, the new signature of
// a record's bits, and what transform_import and transform_export change.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pass_support.h"
#include "state/state.h"
#include "zarvane/trace/testing.h"

namespace zarvane {
namespace {

using testing::body_text;
using testing::outcome;
using wasm::FuncHandle;

// Checks the steps that carry a signature record into a module: function_id finds the function it
// names, rewrite_signature works out the new types from its bits, and transform_import and
// transform_export apply them. Small modules are written as text and parsed, and records are built
// by hand, so the section reader is not involved. Results are compared as text, and the captured
// log lines are part of the contract: a failing step logs its error, and a replaced signature logs
// the old and new types. The helpers print type lists in the same form as the log, so both can be
// matched against one expected string.
std::string text(const std::vector<wasm::ValueType>& types) {
  std::string out;
  trace_debug(out, types);
  return out;
}

// The view's two ranges are copied into vectors because text takes a vector; the outcome reads
// like "[i32] -> [i32]".
std::string signature_text(const wasm::WasmModule& module, wasm::TypeHandle type) {
  wasm::FuncTypeView view = module.func_type(type);
  return text({view.params.begin(), view.params.end()}) + " -> " + text({view.results.begin(), view.results.end()});
}

// A record whose texts and bits live as long as the case.
struct Record {
  std::optional<std::string> module;  // absent: an export record
  std::string name;
  // Kept apart from bytes.size() so that a case can set stray bits above the count, as in a count
  // of 3 with the byte FD.
  size_t bit_len = 0;
  std::vector<uint8_t> bytes = {};

  // The result refers to this object's strings and bytes, so the Record has to stay alive while it
  // is used. Calling get() on a temporary works inside one full expression, such as a call's
  // argument list, but not beyond it.
  FunctionRecord get() const {
    return {module ? FunctionKind::Import(*module) : FunctionKind::Export(), name, BitSlice{bytes, bit_len}};
  }
};

// Character i of the text becomes bit i, counting parameters first and then results: "101" on a
// function with two parameters and one result marks parameter 0 and the result. The function name
// is set to "f"; a test that needs another name assigns it afterwards.
Record bits(std::optional<std::string> module, std::string_view set) {
  Record r{std::move(module), "f", set.size(), std::vector<uint8_t>((set.size() + 7) / 8, 0)};
  // Bit i lives in byte i / 8, lowest bit first, so "101" gives the single byte 5. The vector was
  // sized by rounding up: 3 bits need (3 + 7) / 8 = 1 byte.
  for (size_t i = 0; i < set.size(); ++i)
    if (set[i] == '1') r.bytes[i / 8] = static_cast<uint8_t>(r.bytes[i / 8] | (1 << (i % 8)));
  return r;
}

TEST(SignaturesTest, FunctionId) {
  // Function indices run over imported functions first and skip the global: $imported is 0, $again
  // is 1, $local is 2. The pair env, f is imported twice on purpose, and the lookup must settle on
  // the first one.
  std::optional<wasm::WasmModule> module = testing::read(testing::wat(R"((module
  (import "env" "f" (func $imported (param i32) (result i32)))
  (import "env" "g" (global i32))
  (import "env" "f" (func $again (param i32)))
  (memory (export "mem") 1)
  (func $local (export "e") (param i32))
  (export "reexported" (func $imported)))
)"));
  ASSERT_TRUE(module);
  struct Case {
    const char* name;
    Record record;
    std::string line;
  };
  const std::string env = "TRACE function_id{kind=Import(\"env\") name=";
  const std::string exp = "TRACE function_id{kind=Export name=";
  const std::string target = "}: zarvane::processor::state: ";
  // A missing import and a missing export differ: the import gives None at trace level, the export
  // is an error. A name that exists but belongs to a global or a memory is an error on both sides.
  const Case cases[] = {
      {"the first import of the name", {"env", "f"}, env + "\"f\"" + target + "return=Some(FuncHandle(0))"},
      {"an import the module does not have", {"env", "h"}, env + "\"h\"" + target + "return=None"},
      {"another import module",
       {"other", "f"},
       "TRACE function_id{kind=Import(\"other\") name=\"f\"" + target + "return=None"},
      {"an imported global",
       {"env", "g"},
       "ERROR function_id{kind=Import(\"env\") name=\"g\"" + target +
           "error=unexpected type of import `env::g`; expected a function"},
      {"an exported local function", {std::nullopt, "e"}, exp + "\"e\"" + target + "return=Some(FuncHandle(2))"},
      {"a re-exported import",
       {std::nullopt, "reexported"},
       exp + "\"reexported\"" + target + "return=Some(FuncHandle(0))"},
      {"no such export",
       {std::nullopt, "missing"},
       "ERROR function_id{kind=Export name=\"missing\"" + target + "error=missing exported function `missing`"},
      {"an exported memory",
       {std::nullopt, "mem"},
       "ERROR function_id{kind=Export name=\"mem\"" + target +
           "error=unexpected type of export `mem`; expected a function"},
  };
  // Through an index of the names, and by scanning the module (the pass's
  // way for a few records of a kind): the same function either way.
  for (bool indexed : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (indexed ? ", indexed" : ", scanned"));
      // The capture has to exist before the call. A fresh one per case keeps lines of earlier
      // cases out of the comparison.
      trace::testing::CaptureScope capture("zarvane::processor::state=trace");
      (void)function_id(*module, wasm::NameIndex(*module, indexed, indexed), c.record.get());
      // The return value is dropped above because this one line carries it, either as return= or
      // as error=. Comparing the whole vector also rules out extra lines.
      EXPECT_EQ(capture.lines(), std::vector<std::string>{c.line});
    }
  }
}

TEST(SignaturesTest, RewriteSignature) {
  // The order of the types matters: a case picks its type by position, starting from 0.
  std::optional<wasm::WasmModule> module = testing::read(testing::wat(R"((module
  (type (func (param i32 i32) (result i32)))
  (type (func (param i32 i32 i32)))
  (type (func (param i32 i64)))
  (type (func (param i32 i32) (result f32)))
  (type (func (param i32) (result i32 i32)))
  (type (func (param i64 f32))))
)"));
  ASSERT_TRUE(module);
  struct Case {
    const char* name;
    uint32_t type;
    Record record;
    std::string expected;  // the new signature, or the error
  };
  // In the arity messages "expected" is the record's bit count and "got" is parameters plus
  // results. The bit position runs on from parameters to results, but result numbers in messages
  // start again at 0: "001" on two parameters and one result fails at return type #0. FD is binary
  // 11111101, whose low three bits are 101, so it must act like the first case; F8 has its low
  // three bits clear.
  const Case cases[] = {
      {"bits 0 and 2", 0, bits(std::nullopt, "101"), "[externref, i32] -> [externref]"},
      {"no bit set", 0, bits(std::nullopt, "000"), "[i32, i32] -> [i32]"},
      {"the second of two results", 4, bits("env", "001"), "[i32] -> [i32, externref]"},
      {"bits beyond the count are ignored", 0, {std::nullopt, "f", 3, {0xFD}}, "[externref, i32] -> [externref]"},
      {"only bits beyond the count", 0, {std::nullopt, "f", 3, {0xF8}}, "[i32, i32] -> [i32]"},
      {"arity of an export", 1, bits(std::nullopt, "00"), "unexpected arity for function `f`: expected 2, got 3"},
      {"arity of an import", 1, bits("env", "0000"),
       "unexpected arity for function `f` imported from `env`: expected 4, got 3"},
      {"a marked i64 parameter", 2, bits(std::nullopt, "01"),
       "arg #1 of function `f` has unexpected type; expected `i32`, got i64"},
      {"a marked f32 result", 3, bits("env", "001"),
       "return type #0 of function `f` imported from `env` has unexpected type; expected `i32`, got f32"},
      {"the first failing position", 5, bits(std::nullopt, "11"),
       "arg #0 of function `f` has unexpected type; expected `i32`, got i64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wasm::TypeHandle type(c.type);
    trace::testing::CaptureScope capture("zarvane::processor::state=trace");
    Result<NewSignature, ProcessingError> signature = rewrite_signature(*module, c.record.get(), type);
    if (!signature) {
      EXPECT_EQ(signature.error().message(), c.expected);
      // rewrite_signature itself logs nothing on failure; the error lines come from the transform
      // functions that call for a new signature.
      EXPECT_EQ(capture.lines(), std::vector<std::string>{});
      continue;
    }
    EXPECT_EQ(text(signature->params) + " -> " + text(signature->results), c.expected);
    // Read after the call, so the match with the logged old types also shows that the module's
    // type was not edited in place.
    wasm::FuncTypeView old = module->func_type(type);
    EXPECT_EQ(capture.lines(),
              std::vector<std::string>{" INFO zarvane::processor::state: replaced function signature params=" +
                                       text({old.params.begin(), old.params.end()}) +
                                       " results=" + text({old.results.begin(), old.results.end()}) + " new_params=" +
                                       text(signature->params) + " new_results=" + text(signature->results)});
  }
}

TEST(SignaturesTest, TransformImport) {
  std::optional<wasm::WasmModule> module = testing::read(testing::wat(R"((module
  (import "env" "a" (func $a (param i32) (result i32)))
  (import "env" "b" (func $b (param i32) (result i32))))
)"));
  ASSERT_TRUE(module);
  // Both imports have the same signature and share one type entry. Changing that entry instead of
  // giving $a another one would silently change $b too.
  wasm::TypeHandle shared = module->function_type(FuncHandle(0));

  trace::testing::CaptureScope capture("zarvane::processor::state=info");
  // One bit for a function with one parameter and one result: the arity check must refuse it
  // before the module is touched.
  Record wrong = bits("env", "1");
  EXPECT_EQ(outcome(transform_import(*module, wrong.get(), FuncHandle(0))),
            "unexpected arity for function `f` imported from `env`: expected 1, got 2");
  EXPECT_EQ(module->function_type(FuncHandle(0)), shared);

  Record right = bits("env", "11");
  // The function to change is given by handle; the record's name goes into the log line and the
  // messages.
  right.name = "a";
  ASSERT_EQ(outcome(transform_import(*module, right.get(), FuncHandle(0))), "ok");
  EXPECT_EQ(signature_text(*module, module->function_type(FuncHandle(0))), "[externref] -> [externref]");
  // The second import still uses the shared type, and the shared type itself still reads as
  // before.
  EXPECT_EQ(module->function_type(FuncHandle(1)), shared);
  EXPECT_EQ(signature_text(*module, shared), "[i32] -> [i32]");
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{
                "ERROR transform_import{module=\"env\" name=\"f\"}: zarvane::processor::state: error=unexpected arity "
                "for function `f` imported from `env`: expected 1, got 2",
                " INFO transform_import{module=\"env\" name=\"a\"}: zarvane::processor::state: replaced function "
                "signature params=[i32] results=[i32] new_params=[externref] new_results=[externref]"}));
}

TEST(SignaturesTest, TransformExport) {
  // The body reads both parameters, $y first, so a mix-up of the two would show in the printed
  // body.
  std::optional<wasm::WasmModule> module = testing::read(testing::wat(R"((module
  (func $f (export "f") (param $x i32) (param $y i32) (result i32)
    local.get $y
    drop
    local.get $x))
)"));
  ASSERT_TRUE(module);
  FuncHandle f(0);
  std::vector<wasm::LocalHandle> before = module->locals(f);
  ChangedFunctions changed;

  trace::testing::CaptureScope capture("zarvane::processor::state=info");
  EXPECT_EQ(outcome(transform_export(*module, bits(std::nullopt, "10").get(), f, FunctionSet(), changed)),
            "unexpected arity for function `f`: expected 2, got 3");
  // A refused record must leave the parameter list as it was, so the next call starts from the
  // original function.
  EXPECT_EQ(module->locals(f), before);

  ASSERT_EQ(outcome(transform_export(*module, bits(std::nullopt, "101").get(), f, FunctionSet(), changed)), "ok");
  EXPECT_EQ(signature_text(*module, module->function_type(f)), "[externref, i32] -> [externref]");
  // Bit 0 is set, so $x gets a new externref local in its place at the front; $y is unmarked and
  // keeps its handle.
  std::vector<wasm::LocalHandle> after = module->locals(f);
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(module->local_type(after[0]), wasm::ValueType::externref());
  EXPECT_EQ(after[1], before[1]);
  EXPECT_EQ(after[2], before[0]) << "the old parameter stays as an ordinary local";
  // Swapping the parameter's local does not rewrite the instructions: they print as they did in
  // the source.
  EXPECT_EQ(body_text(*module, f), "local.get 1\ndrop\nlocal.get 0\n");
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{
                "ERROR transform_export{name=\"f\"}: zarvane::processor::state: error=unexpected arity for function "
                "`f`: expected 2, got 3",
                " INFO transform_export{name=\"f\"}: zarvane::processor::state: replaced function signature "
                "params=[i32, i32] results=[i32] new_params=[externref, i32] new_results=[externref]"}));
}

}  // namespace
}  // namespace zarvane
