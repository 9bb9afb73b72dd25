// Function processing: which calls count as reference-returning, which
// records of one function agree, where a failure stops; and the checks at the end
// of the pass: typed selects over references and functions that no longer
// validate.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pass_support.h"
#include "state/state.h"
#include "zarvane/processor/processor.h"
#include "zarvane/trace/testing.h"
#include "zarvane/testing/wabt.h"
#include "zarvane/wasm/builder.h"
#include "zarvane/wasm/threads.h"

namespace zarvane {
namespace {

using testing::body_text;
using testing::kTip;
using testing::outcome;
using wasm::FuncHandle;

uint32_t first_offset(wasm::WasmModule& module, FuncHandle f) {
  wasm::Body& body = module.body(f);
  return body.offsets(body.entry())[0];
}

std::string unexpected_call(wasm::WasmModule& module, std::string_view name) {
  return "unexpected call to an `externref`-returning function in " + std::string(name) + " at " +
         std::to_string(first_offset(module, testing::function_named(module, name))) + ". " + kTip;
}

// Imports: $obj (function 0) and $two (function 1), the local $get
// (function 2) stands in for the get replacement. Every store below is of
// a call result directly into a local; -1, the null handle, stands where a
// record may make a reference of a value.
constexpr std::string_view kFunctions = R"((module
  (import "env" "obj" (func $obj (param i32) (result i32)))
  (import "env" "two" (func $two (result i32 i32)))
  (func $get (param i32) (result i32) local.get 0)
  (func $stores_get (local i32) i32.const 0 call $get local.set 0)
  (func $stores_obj (local i32) i32.const -1 call $obj local.set 0)
  (func $stores_two (local i32) call $two local.set 0 drop)
  (func $stores_e (local i32) call $e local.set 0)
  (func $e (export "e") (result i32) i32.const -1))
)";

struct Inputs {
  std::string payload;  // the section's records
  bool with_get = true;
  std::vector<std::string> guarded = {};
};

// process_functions on kFunctions with the records and guarded functions.
Result<void, ProcessingError> run(wasm::WasmModule& module, const Inputs& r) {
  Result<std::vector<FunctionRecord>, ReadError> records =
      read_signature_section(std::span(reinterpret_cast<const uint8_t*>(r.payload.data()), r.payload.size()));
  EXPECT_TRUE(records.ok());
  PatchedFunctions patched;
  if (r.with_get) patched.get_fn = FuncHandle(2);
  FunctionSet guarded(module.function_slots(), false);
  for (const std::string& name : r.guarded) guarded[testing::function_named(module, name).id] = true;
  ChangedFunctions changed;
  return process_functions(module, patched, *records, guarded, changed);
}

TEST(ProcessFunctionsTest, WhichCallsReturnReferences) {
  using testing::export_record;
  using testing::import_record;
  struct Case {
    const char* name;
    Inputs inputs;
    std::string fails_in;  // the function of the UnexpectedCall, or empty
  };
  const std::vector<std::string> all = {"stores_get", "stores_obj", "stores_two", "stores_e"};
  const Case cases[] = {
      {"no records: the get replacement", {""}, "stores_get"},
      {"no records and no get replacement", {"", false}, ""},
      {"a recorded import with its result bit", {import_record("env", "obj", "01"), false}, "stores_obj"},
      {"a recorded import with only a parameter bit", {import_record("env", "obj", "10"), false}, ""},
      {"a recorded export with its result bit", {export_record("e", "1"), false}, "stores_e"},
      // Not reference-returning for the store rule, but the stored second
      // result is a reference all the same.
      {"two results with the last bit", {import_record("env", "two", "01"), false}, "stores_two"},
      {"two results with both bits", {import_record("env", "two", "11"), false}, "stores_two"},
      // The same record twice, as two declarations of one import give.
      {"an import recorded twice alike", {import_record("env", "obj", "01") + import_record("env", "obj", "01"), false},
       "stores_obj"},
      {"all guarded", {import_record("env", "obj", "01") + export_record("e", "1"), true, all}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<wasm::WasmModule> module = testing::read(testing::wat(kFunctions));
    ASSERT_TRUE(module);
    std::string expected = c.fails_in.empty() ? "ok" : unexpected_call(*module, c.fails_in);
    EXPECT_EQ(outcome(run(*module, c.inputs)), expected);
  }
}

TEST(ProcessFunctionsTest, AnEmptySliceNeverReturnsAReference) {
  // The empty record of e does not make its call count, so stores_e passes
  // and e itself fails on its arity.
  std::optional<wasm::WasmModule> module = testing::read(testing::wat(kFunctions));
  ASSERT_TRUE(module);
  EXPECT_EQ(outcome(run(*module, {testing::export_record("e", ""), false})),
            "unexpected arity for function `e`: expected 0, got 1");
}

TEST(ProcessFunctionsTest, TheRecordsOfAFunctionAgree) {
  // f and g export one function (an optimiser merges functions with the
  // same body); h re-exports the import.
  using testing::export_record;
  using testing::import_record;
  const std::string merged =
      "functions `f` and `g` are one function, recorded with different reference positions; a function has one "
      "signature. Give each a function of its own (an optimiser may merge functions with the same body, as "
      "wasm-opt's duplicate function elimination does).";
  struct Case {
    const char* name;
    std::string records;
    std::string outcome;
    std::string type = {};  // afterwards, of f or of the import
    uint32_t fn = 1;
  };
  const Case cases[] = {
      {"two exports alike", export_record("f", "01") + export_record("g", "01"), "ok", "[i32][externref]"},
      {"two exports, different positions", export_record("f", "10") + export_record("g", "01"), merged},
      {"the same export twice, different positions", export_record("g", "01") + export_record("g", "11"),
       "function `g` is recorded twice with different reference positions; a function has one signature. "
       "Record it once."},
      {"one export recorded, the other not", export_record("f", "01"),
       "function `f` is recorded with reference positions, but the same function is exported as `g` without a "
       "record; a function has one signature. Record that export alike, or give it a function of its own (an "
       "optimiser may merge functions with the same body, as wasm-opt's duplicate function elimination does)."},
      {"one export recorded without positions, the other not", export_record("f", "00"), "ok", "[i32][i32]"},
      // A record of the wrong count fails the arity check where it counts.
      {"different counts, the later right", export_record("f", "1") + export_record("g", "01"), "ok",
       "[i32][externref]"},
      {"an import twice alike, and its export",
       import_record("env", "use", "1") + import_record("env", "use", "1") + export_record("h", "1"), "ok",
       "[externref][]", 0},
      {"an import retyped, its export without a record", import_record("env", "use", "1"),
       "function `use` imported from `env` is recorded with reference positions, but the same function is exported "
       "as `h` without a record; a function has one signature. Record that export alike, or give it a function of "
       "its own (an optimiser may merge functions with the same body, as wasm-opt's duplicate function elimination "
       "does)."},
      {"an import's export retyped, the import without a record", export_record("h", "1"),
       "function `h` is recorded with reference positions, but the same function is imported from `env` as `use` "
       "without a record; a function has one signature. Record that import alike."},
      {"an import twice, different positions", import_record("env", "use", "0") + import_record("env", "use", "1"),
       "function `use` imported from `env` is recorded twice with different reference positions; a function has "
       "one signature. Record it once."},
      {"an import and its export, different positions", import_record("env", "use", "1") + export_record("h", "0"),
       "functions `use` imported from `env` and `h` are one function, recorded with different reference "
       "positions; a function has one signature. Give each a function of its own (an optimiser may merge "
       "functions with the same body, as wasm-opt's duplicate function elimination does)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<wasm::WasmModule> module = testing::read(testing::wat(R"((module
  (import "env" "use" (func $use (param i32)))
  (func $f (export "f") (param i32) (result i32) i32.const -1)
  (export "g" (func $f))
  (export "h" (func $use)))
)"));
    ASSERT_TRUE(module);
    ASSERT_EQ(outcome(run(*module, {c.records, false})), c.outcome);
    if (c.type.empty()) continue;
    wasm::FuncTypeView type = module->func_type(module->function_type(FuncHandle(c.fn)));
    std::string out;
    trace_debug(out, type.params);
    trace_debug(out, type.results);
    EXPECT_EQ(out, c.type);
  }
}

TEST(ProcessFunctionsTest, AnExportWhoseRecordMarksNothingChangesWhereItHandlesReferences) {
  // plain handles no reference: left as it is, not validated again; keeps
  // stores a get result, which an export may without a guard.
  std::optional<wasm::WasmModule> module = testing::read(testing::wat(R"((module
  (func $get (param i32) (result i32) local.get 0)
  (func $plain (export "plain") (param i32) (result i32) local.get 0 i32.const 1 i32.add)
  (func $keeps (export "keeps") (param i32) (local i32) local.get 0 call $get local.set 1))
)"));
  ASSERT_TRUE(module);
  const std::string payload = testing::export_record("plain", "00") + testing::export_record("keeps", "0");
  Result<std::vector<FunctionRecord>, ReadError> records =
      read_signature_section(std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
  ASSERT_TRUE(records.ok());
  PatchedFunctions patched;
  patched.get_fn = FuncHandle(0);
  ChangedFunctions changed;
  ASSERT_EQ(outcome(process_functions(*module, patched, *records, FunctionSet(3, false), changed)), "ok");
  EXPECT_EQ(changed.list(), std::vector<FuncHandle>{FuncHandle(2)});
  EXPECT_EQ(module->tree_if_made(FuncHandle(1)), nullptr) << "plain was decoded";
  EXPECT_EQ(body_text(*module, FuncHandle(2)), "local.get 0\ncall $f0\nlocal.set 2\n");
}

TEST(ProcessFunctionsTest, AFailureStopsAtItsFunction) {
  std::optional<wasm::WasmModule> module = testing::read(testing::wat(R"((module
  (import "env" "obj" (func $obj (result i32)))
  (func $first (local i32) call $obj local.set 0)
  (func $second (local i32) call $obj local.set 0)
  (func $third (local i32) call $obj local.set 0))
)"));
  ASSERT_TRUE(module);
  std::string expected = unexpected_call(*module, "second");
  EXPECT_EQ(outcome(run(*module, {testing::import_record("env", "obj", "1"), false, {"first", "third"}})), expected);
  EXPECT_EQ(body_text(*module, FuncHandle(1)), "call $f0\nlocal.set 1\n");
  EXPECT_EQ(body_text(*module, FuncHandle(3)), "call $f0\nlocal.set 0\n");
}

TEST(ProcessFunctionsTest, UntypedSelectOverReferencesIsTyped) {
  std::optional<wasm::WasmModule> module = testing::guest(R"((module
  (func $f (export "f") (param i32 i32 i32) (result i32)
    local.get 0
    local.get 1
    local.get 2
    select))
)",
                                                          testing::export_record("f", "1101"));
  ASSERT_TRUE(module);
  ASSERT_EQ(outcome(Processor().process(*module)), "ok");
  EXPECT_EQ(body_text(*module, FuncHandle(0)), "local.get 0\nlocal.get 1\nlocal.get 2\nselect (result externref)\n");
  testing::write_checked(*module);
}

TEST(ProcessFunctionsTest, ArithmeticOnAReferenceIsRejected) {
  // The recorded reference parameter is used in i32 arithmetic.
  std::optional<wasm::WasmModule> module = testing::guest(R"((module
  (func $f (export "f") (param i32) (result i32)
    local.get 0
    i32.const 1
    i32.add))
)",
                                                          testing::export_record("f", "10"));
  ASSERT_TRUE(module);
  uint32_t add = testing::offsets_of(*module, FuncHandle(0), wasm::Op::I32Add).at(0);
  trace::testing::CaptureScope capture("zarvane::processor=info,zarvane::processor::state=off");
  Result<void, ProcessingError> result = Processor().process(*module);
  std::string expected = "reference used as an integer by `i32.add` in f at " + std::to_string(add) +
                         ". A reference has no integer value after processing; compare references on the host, or "
                         "work with the handle that `insert` gives.";
  EXPECT_EQ(outcome(result), expected);
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{" INFO process: zarvane::processor: parsed custom section functions.len=1",
                                      "ERROR process: zarvane::processor: error=" + expected}));
}

TEST(ProcessFunctionsTest, AChangedFunctionThatNoLongerValidates) {
  // A typed reference to a function whose signature changes: call_ref still
  // names the old type. No value flow shows it; the check at the end of the
  // pass does. (wat2wasm 1.0.32 writes call_ref without its type index, so
  // the caller's body is built here.)
  std::optional<wasm::WasmModule> module = testing::guest(R"((module
  (type $t (func (param i32)))
  (func $callee (export "callee") (type $t))
  (func $caller (export "caller"))
  (elem declare func $callee))
)",
                                                          testing::export_record("callee", "1"));
  ASSERT_TRUE(module);
  FuncHandle caller = testing::function_named(*module, "caller");
  wasm::Body body = module->make_body({}, {});
  wasm::BodyBuilder b(body);
  wasm::Immediates ref, type;
  ref.index = testing::function_named(*module, "callee").id;
  type.index = 0;
  b.i32_const(7).op(wasm::Op::RefFunc, ref).op(wasm::Op::CallRef, type);
  module->set_body(caller, std::move(body));
  std::string message = outcome(Processor().process(*module));
  EXPECT_EQ(message.rfind("function `caller` does not validate after processing: call_ref: type mismatch", 0), 0u)
      << message;
}

TEST(ProcessFunctionsTest, ACallerPassingAnIntegerToAReferenceParameterIsRejected) {
  // The callers pass an i32 where the callee's new signature takes a
  // reference.
  struct Case {
    const char* name;
    const char* wat;
    std::string section;
    std::string message;
  };
  const std::string hint_param =
      "Only parameters recorded in the `__externrefs` section hold references: only imported and exported "
      "functions can carry references across calls.";
  const std::string hint_value =
      "References come only from `get`, from functions whose results are recorded as references, and from "
      "parameters recorded as references; -1 is the null reference.";
  const Case cases[] = {
      {"a recorded import", R"((module
  (import "env" "use" (func $use (param i32)))
  (func $caller (export "caller") (param i32) local.get 0 call $use))
)",
       testing::import_record("env", "use", "1"), "integer used as a reference by `call` of `use` in caller at "},
      {"a recorded export", R"((module
  (func $callee (export "callee") (param i32))
  (func $caller (export "caller") i32.const 0 call $callee))
)",
       testing::export_record("callee", "1"), "integer used as a reference by `call` of `callee` in caller at "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<wasm::WasmModule> module = testing::guest(c.wat, c.section);
    ASSERT_TRUE(module);
    FuncHandle caller = testing::function_named(*module, "caller");
    uint32_t call = testing::offsets_of(*module, caller, wasm::Op::Call).at(0);
    EXPECT_EQ(outcome(Processor().process(*module)),
              c.message + std::to_string(call) + ". " +
                  (std::string_view(c.name) == "a recorded import" ? hint_param : hint_value));
  }
}

TEST(ProcessFunctionsTest, ASelectOverNewReferenceResultsIsTyped) {
  // A select over the new reference results, in a function the pass does
  // not change otherwise, gets its type.
  std::optional<wasm::WasmModule> module =
      testing::guest(R"((module
  (import "env" "obj" (func $obj (result i32)))
  (import "env" "take" (func $take (param i32)))
  (func $pick (export "pick") (param i32)
    call $obj
    call $obj
    local.get 0
    select
    call $take))
)",
                     testing::import_record("env", "obj", "1") + testing::import_record("env", "take", "1"));
  ASSERT_TRUE(module);
  ASSERT_EQ(outcome(Processor().process(*module)), "ok");
  EXPECT_EQ(body_text(*module, testing::function_named(*module, "pick")),
            "call $f0\ncall $f0\nlocal.get 0\nselect (result externref)\ncall $f1\n");
  testing::write_checked(*module);
}

}  // namespace
}  // namespace zarvane

namespace zarvane {
namespace {

TEST(ProcessFunctionsTest, TreesAreSettledBatchByBatchUnlessTheyNameWhatChangesLater) {
  // More functions than a batch holds: $early is in the first, $late, a
  // recorded export that gets its new type in its own batch, in the second.
  // A body is settled (validated and encoded) once its batch is done, but
  // not while it names a function whose type is still to change, nor the
  // guard. Batches are larger on more threads.
  for (uint32_t threads : {1u, 2u}) {
    SCOPED_TRACE(threads);
    wasm::set_thread_count(threads);
    const int fillers = static_cast<int>(function_batch_size()) + 52;
    std::string text = R"((module
  (import "externref" "get" (func $get (param i32) (result i32)))
  (import "externref" "guard" (func $guard))
  (elem declare func $late $guard)
  (func $early (export "early") i32.const 0 call $get drop ref.func $late drop)
  (func $names_guard (export "names_guard") i32.const 0 call $get drop ref.func $guard drop)
  (func $named_locals (export "named_locals") (param $p i32) (local $keep i32)
    i32.const 0 call $get drop local.get $p local.set $keep)
)";
    for (int i = 0; i < fillers; ++i)
      text += "  (func $filler" + std::to_string(i) + " (export \"filler" + std::to_string(i) +
              "\") i32.const 0 call $get drop)\n";
    text += "  (func $late (export \"late\") (param i32)))";
    std::optional<wasm::WasmModule> module = testing::guest(text, testing::export_record("late", "1"));
    ASSERT_TRUE(module);
    ASSERT_EQ(outcome(Processor().process(*module)), "ok");
    auto settled = [&](std::string_view name) {
      FuncHandle f = testing::function_named(*module, name);
      return !module->tree_if_made(f) && !module->encoded_body(f).empty();
    };
    EXPECT_TRUE(settled("filler0"));
    EXPECT_TRUE(settled("filler" + std::to_string(fillers - 1)));
    EXPECT_FALSE(settled("early"));
    EXPECT_FALSE(settled("names_guard"));
    EXPECT_TRUE(settled("named_locals"));
    // Settled bodies read as the trees they were, without input offsets.
    EXPECT_EQ(body_text(*module, testing::function_named(*module, "filler5")),
              "i32.const 0\ncall $f" + std::to_string(fillers + 6) + "\ndrop\n");
    // The settled locals keep their names.
    const std::string text_out = testing::wasm2wat(testing::write_checked(*module));
    EXPECT_NE(text_out.find("(func $named_locals (type 1) (param $p i32)\n    (local $keep i32)"), std::string::npos);
  }
  wasm::set_thread_count(0);
}

}  // namespace
}  // namespace zarvane
