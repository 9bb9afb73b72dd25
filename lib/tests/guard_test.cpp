// Call replacement and the guard check: where a guard call may stand, which
// offset a misplaced one reports, and which references to the replaced
// imports are redirected and counted.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pass_support.h"
#include "state/state.h"
#include "zarvane/trace/testing.h"
#include "zarvane/wasm/threads.h"

namespace zarvane {
namespace {

using testing::body_text;
using testing::kTip;
using testing::outcome;
using wasm::FuncHandle;

// $guard is function 0; the body under test is function 2.
std::string guard_module(std::string_view body, bool named = true) {
  // The pieces join around the optional name: `nop call $guard` becomes `(func $f (local $x i32)`,
  // a line break, then `nop call $guard))`, whose last two brackets close the function and the
  // module. The function has no result, so a body must leave nothing on the stack. $sp is mutable
  // so that bodies can imitate a stack frame prologue ending in global.set.
  return std::string(R"((module
  (import "externref" "guard" (func $guard))
  (import "env" "other" (func $other))
  (global $sp (mut i32) (i32.const 0))
  (func )") +
         (named ? "$f " : "") + "(local $x i32)\n" + std::string(body) + "))";
}

// One body for Placement, with either the text it must have afterwards or the guard call the error
// must name.
struct GuardCase {
  const char* name;
  const char* body;
  // Accepted: the body afterwards. Rejected (empty): the misplaced guard call
  // the error names, counted in code order from 0.
  std::string after;
  // Negative means the body is accepted. Otherwise it is an index into the sorted list from
  // call_offsets, so 1 is the second guard call in code order.
  int reported = -1;
};

// Call replacement as the pass runs it, bodies left encoded for their first
// tree (checked as encoded), or on trees made beforehand.
enum class Mode { Encoded, Trees };
// The tests loop over both modes with the same expectations, so the check on encoded bodies and
// the one on trees cannot drift apart unnoticed.
constexpr Mode kModes[] = {Mode::Encoded, Mode::Trees};
const char* mode_name(Mode m) { return m == Mode::Encoded ? "checked encoded" : "checked on trees"; }

// replace_functions in that mode; encoded, the deferred changes are made
// afterwards, as function processing makes them. The tree of `f`, if any,
// is made first on trees.
Result<FunctionSet, ProcessingError> replace(Mode mode, wasm::WasmModule& module, const PatchedFunctions& patched,
                                             ChangedFunctions& changed, std::optional<FuncHandle> f = std::nullopt) {
  if (mode == Mode::Trees) {
    // Asking for the body makes its tree, so replace_functions finds a tree here and not an
    // encoded body.
    if (f) module.body(*f);
    // Without a `deferred` set the changes are made within the call itself, and nothing is left to
    // do afterwards.
    return replace_functions(module, patched, changed);
  }
  // Starts empty and is filled by replace_functions with a flag for each function whose changes
  // are still to be made.
  FunctionSet deferred;
  Result<FunctionSet, ProcessingError> guarded = replace_functions(module, patched, changed, nullptr, &deferred);
  // After an error the deferred changes are not made, and the error is returned as it came.
  if (guarded)
    for (uint32_t id = 0; id < deferred.size(); ++id)
      if (deferred[id]) replace_deferred_calls(module, patched, FuncHandle(id));
  return guarded;
}

// The sorted offsets of the calls and tail calls of function `callee` in
// `f`, from a copy of the module (finding them makes the tree).
std::vector<uint32_t> call_offsets(const std::string& text, FuncHandle f, uint32_t callee) {
  // The text is read again because finding the calls makes the tree: doing that on the module
  // under test would turn Encoded mode into Trees mode. Both modules come from the same text, so
  // the offsets agree.
  std::optional<wasm::WasmModule> copy = testing::read(testing::wat(text));
  // An unreadable text gives an empty list, and the callers' at() then throws instead of reading
  // past the end.
  if (!copy) return {};
  std::vector<uint32_t> offsets = testing::offsets_of(*copy, f, wasm::Op::Call, callee);
  for (uint32_t at : testing::offsets_of(*copy, f, wasm::Op::ReturnCall, callee)) offsets.push_back(at);
  // Calls and tail calls come from separate lookups, so only sorting makes an index into the list
  // follow code order.
  std::sort(offsets.begin(), offsets.end());
  return offsets;
}

// The accepted rows have their guard calls at the top level of the function, either as the first
// instruction or directly after a global.set. When a row has several guard calls, the one reported
// is the misplaced one with the greatest offset, whichever order the check meets them in.
TEST(GuardTest, Placement) {
  // The expected bodies name things by number: $other prints as $f1, $sp as $g0 and $x as 0. In
  // the prologue row the guard call between `global.set $sp` and `call $other` vanishes and its
  // neighbours stay as they were.
  const GuardCase cases[] = {
      {"first instruction", "call $guard i32.const 1 local.set $x", "i32.const 1\nlocal.set 0\n"},
      {"after a prologue ending in global.set",
       "global.get $sp i32.const 16 i32.sub global.set $sp call $guard call $other",
       "global.get $g0\ni32.const 16\ni32.sub\nglobal.set $g0\ncall $f1\n"},
      {"after a later global.set at the top level",
       "call $guard call $other i32.const 0 global.set $sp call $guard call $other",
       "call $f1\ni32.const 0\nglobal.set $g0\ncall $f1\n"},
      {"at the start of a nested block", "block call $guard end", "", 0},
      // The top level goes on after nested code, whatever ends it.
      {"after a block, at the top level", "block nop end i32.const 0 global.set $sp call $guard",
       "block\n  nop\nend\ni32.const 0\nglobal.set $g0\n"},
      {"after an if with an else", "i32.const 0 if nop else nop end i32.const 0 global.set $sp call $guard",
       "i32.const 0\nif\n  nop\nelse\n  nop\nend\ni32.const 0\nglobal.set $g0\n"},
      {"after a try with a handler", "try nop catch_all nop end i32.const 0 global.set $sp call $guard",
       "try\n  nop\ncatch_all\n  nop\nend\ni32.const 0\nglobal.set $g0\n"},
      {"after a try with delegate", "try nop delegate 0 i32.const 0 global.set $sp call $guard",
       "try\n  nop\ndelegate 0\ni32.const 0\nglobal.set $g0\n"},
      {"after a global.set in a nested block", "block i32.const 0 global.set $sp call $guard end", "", 0},
      {"after local.set", "i32.const 0 local.set $x call $guard", "", 0},
      {"after global.set and another instruction", "i32.const 0 global.set $sp nop call $guard", "", 0},
      {"twice at the start", "call $guard call $guard nop", "", 1},
      {"in an if arm", "i32.const 1 if call $guard end", "", 0},
      // Entry sequence first: the greater offset is met before the smaller.
      {"greatest offset found first", "block call $guard end nop call $guard", "", 1},
      {"greatest offset found last", "nop call $guard block call $guard end", "", 1},
      {"correct call, then a misplaced one", "call $guard nop call $guard nop", "", 1},
      // A tail call of the guard is the guard call and the return after it.
      {"a tail call, first", "return_call $guard", "return\n"},
      {"a tail call after a prologue", "global.get $sp i32.const 16 i32.sub global.set $sp return_call $guard",
       "global.get $g0\ni32.const 16\ni32.sub\nglobal.set $g0\nreturn\n"},
      {"a tail call in a block", "block return_call $guard end", "", 0},
      {"a tail call after another instruction", "nop return_call $guard", "", 0},
      {"a call, then a tail call", "call $guard nop return_call $guard", "", 1},
  };
  for (Mode mode : kModes)
  for (const GuardCase& c : cases) {
    SCOPED_TRACE(c.name);
    SCOPED_TRACE(mode_name(mode));
    // The module is read anew for each row and mode, since an accepted body is edited in place.
    std::optional<wasm::WasmModule> module = testing::read(testing::wat(guard_module(c.body)));
    ASSERT_TRUE(module);
    // The two imports take ids 0 and 1, so the first defined function is 2.
    FuncHandle f(2);
    std::vector<uint32_t> guard_offsets = call_offsets(guard_module(c.body), f, 0);

    PatchedFunctions patched;
    // Only the guard is set and no replacements are added, which is why the log line below must
    // count 0.
    patched.guard_fn = FuncHandle(0);
    ChangedFunctions changed;
    trace::testing::CaptureScope capture("zarvane::processor::state=trace");
    Result<FunctionSet, ProcessingError> guarded = replace(mode, *module, patched, changed, f);
    if (c.reported < 0) {
      ASSERT_TRUE(guarded.ok()) << guarded.error().message();
      EXPECT_TRUE(contains(*guarded, f));
      EXPECT_EQ(body_text(*module, f), c.after);
      // Exactly one line is logged on success. Removing guard calls does not add to the count.
      EXPECT_EQ(capture.lines(),
                std::vector<std::string>{
                    " INFO replace_functions: zarvane::processor::state: replaced calls to externref imports "
                    "replaced_count=0"});
    } else {
      // For `nop call $guard block call $guard end` the list holds two offsets and `reported` is
      // 1, so the message must give the offset of the call inside the block.
      std::string expected =
          "incorrectly placed externref guard in f at " + std::to_string(guard_offsets.at(c.reported)) + ". " + kTip;
      EXPECT_EQ(outcome(guarded), expected);
      // The count is logged only on success, so a rejected body leaves the log empty.
      EXPECT_TRUE(capture.lines().empty());
      // On trees the guard calls are already gone when the error comes back. An encoded body has
      // only been checked by then, so this does not hold in the other mode.
      if (mode == Mode::Trees) {
        EXPECT_EQ(testing::offsets_of(*module, f, wasm::Op::Call, 0), std::vector<uint32_t>{}) << "guard calls left";
      }
    }
  }
}

// Leaving out `$f` gives the function no name, and the message must fall back to `(unnamed
// function)` while still giving the offset.
TEST(GuardTest, UnnamedFunction) {
  for (Mode mode : kModes) {
    SCOPED_TRACE(mode_name(mode));
    const std::string text = guard_module("nop call $guard", false);
    std::optional<wasm::WasmModule> module = testing::read(testing::wat(text));
    ASSERT_TRUE(module);
    uint32_t offset = call_offsets(text, FuncHandle(2), 0).at(0);
    PatchedFunctions patched;
    patched.guard_fn = FuncHandle(0);
    ChangedFunctions changed;
    EXPECT_EQ(outcome(replace(mode, *module, patched, changed, FuncHandle(2))),
              "incorrectly placed externref guard in (unnamed function) at " + std::to_string(offset) + ". " + kTip);
  }
}

TEST(GuardTest, TheFirstMisplacedGuardInFunctionOrderIsReportedOnEveryThreadCount) {
  // Bodies are checked side by side in tasks of several functions: the
  // misplaced guards of $f70 and $f150 lie in different tasks, and the
  // later task may well finish first.
  std::string text = "(module\n  (import \"externref\" \"guard\" (func $guard))\n";
  for (int i = 0; i < 200; ++i) {
    // The import takes id 0, so $f70 is function 71. Both misplaced functions have the same body,
    // and only their place in the module decides which is reported.
    bool misplaced = i == 70 || i == 150;
    text += "  (func $f" + std::to_string(i) + (misplaced ? " nop call $guard)\n" : " call $guard nop)\n");
  }
  text += ")";
  for (Mode mode : kModes)
  for (uint32_t threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    SCOPED_TRACE(mode_name(mode));
    wasm::set_thread_count(threads);
    std::optional<wasm::WasmModule> module = testing::read(testing::wat(text));
    ASSERT_TRUE(module);
    // Looked up by name, so the test does not depend on how many imports come first.
    FuncHandle f70 = testing::function_named(*module, "f70");
    uint32_t offset = call_offsets(text, f70, 0).at(0);
    PatchedFunctions patched;
    patched.guard_fn = FuncHandle(0);
    ChangedFunctions changed;
    EXPECT_EQ(outcome(replace(mode, *module, patched, changed)),
              "incorrectly placed externref guard in f70 at " + std::to_string(offset) + ". " + kTip);
  }
  // The thread count is not tied to a module and would outlast this test, so it is not left at the
  // last round's 4.
  wasm::set_thread_count(0);
}

// The body `nop call $guard` is rejected elsewhere once guard_fn is set. With default
// PatchedFunctions the same call is an ordinary one: it must stay, and the function must not count
// as guarded.
TEST(GuardTest, WithoutGuardImportNothingIsScanned) {
  // Function 0 stands where a guard would, but no guard was imported.
  std::optional<wasm::WasmModule> module = testing::read(testing::wat(guard_module("nop call $guard")));
  ASSERT_TRUE(module);
  std::string before = body_text(*module, FuncHandle(2));
  ChangedFunctions changed;
  Result<FunctionSet, ProcessingError> guarded = replace_functions(*module, PatchedFunctions(), changed);
  ASSERT_TRUE(guarded.ok()) << guarded.error().message();
  // contains() is also false for ids beyond the end of the set, so an empty result passes here.
  EXPECT_FALSE(contains(*guarded, FuncHandle(2)));
  EXPECT_EQ(body_text(*module, FuncHandle(2)), before);
}

// The count of 4 is made up of the call in $nested, the ref.func in $reference, the tail call in
// $tail and the ref.func in $indirect. The call_indirect, the declared element segment and the
// removed guard call add nothing.
TEST(GuardTest, RedirectionsAreCounted) {
  for (Mode mode : kModes) {
  SCOPED_TRACE(mode_name(mode));
  std::optional<wasm::WasmModule> module = testing::read(testing::wat(R"((module
  (type $t (func (param i32) (result i32)))
  (import "externref" "insert" (func $insert (param i32) (result i32)))
  (import "externref" "get" (func $get (param i32) (result i32)))
  (import "externref" "drop" (func $drop (param i32)))
  (import "externref" "guard" (func $guard))
  (table 1 funcref)
  (elem declare func $insert $get)
  (func $new_insert (param i32) (result i32) local.get 0)
  (func $new_get (param i32) (result i32) local.get 0)
  (func $new_drop (param i32))
  (func $nested (param i32) (result i32)
    call $guard
    local.get 0
    if (result i32)
      i32.const 1
    else
      loop (result i32)
        local.get 0
        call $get
      end
    end)
  (func $reference ref.func $insert drop)
  (func $tail (param i32) local.get 0 return_call $drop)
  (func $indirect (param i32) (result i32)
    local.get 0
    i32.const 0
    call_indirect (type $t)
    ref.func $get
    drop))
)"));
  ASSERT_TRUE(module);
  PatchedFunctions patched;
  // Each pair is the import's id, then its replacement's. The four imports take ids 0 to 3 and the
  // functions follow in text order, so $new_insert is 4, $new_get 5 and $new_drop 6.
  patched.replacements.add(FuncHandle(0), FuncHandle(4));
  patched.replacements.add(FuncHandle(1), FuncHandle(5));
  patched.replacements.add(FuncHandle(2), FuncHandle(6));
  patched.guard_fn = FuncHandle(3);
  ChangedFunctions changed;
  trace::testing::CaptureScope capture("zarvane::processor::state=trace");
  Result<FunctionSet, ProcessingError> guarded = replace(mode, *module, patched, changed);
  ASSERT_TRUE(guarded.ok()) << guarded.error().message();
  EXPECT_EQ(capture.lines(),
            std::vector<std::string>{" INFO replace_functions: zarvane::processor::state: replaced calls to externref "
                                     "imports replaced_count=4"});
  // $nested is function 7 and holds the module's only guard call; $reference is function 8 and has
  // none.
  EXPECT_TRUE(contains(*guarded, FuncHandle(7)));
  EXPECT_FALSE(contains(*guarded, FuncHandle(8)));

  struct Expected {
    const char* name;
    std::string body;
  };
  // The call to $get sits in a loop inside an else arm and must still become $f5, so redirection
  // has to reach nested code. $tail keeps its return_call and only changes the target, and the
  // call_indirect is left alone.
  const Expected bodies[] = {
      {"nested",
       "local.get 0\nif (result i32)\n  i32.const 1\nelse\n  loop (result i32)\n    local.get 0\n    call "
       "$f5\n  end\nend\n"},
      {"reference", "ref.func $f4\ndrop\n"},
      {"tail", "local.get 0\nreturn_call $f6\n"},
      {"indirect", "local.get 0\ni32.const 0\ncall_indirect $tab0 (type $t0)\nref.func $f5\ndrop\n"},
  };
  for (const Expected& e : bodies) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(body_text(*module, testing::function_named(*module, e.name)), e.body);
  }
  }
}

}  // namespace
}  // namespace zarvane

namespace zarvane {
namespace {

// The rows are all rejected at the same guard call; what differs is the advice after the offset.
// The advice about optimisation is given only when a parameter was stored and nothing but frame
// setup came before.
TEST(GuardTest, AfterTheParametersWereStoredToMemory) {
  // Unoptimised code sets up its frame and stores its parameters before the
  // guard; anything else before it is an ordinary misplaced guard.
  struct Case {
    const char* name;
    const char* before;
    bool spill;
  };
  // In the first row $sp starts at 1024, so $frame is 1008 and $p is stored at 1020. The second
  // row stores $frame, which is a declared local and not a parameter. The third does store $p, but
  // the call before it rules the frame pattern out.
  const Case cases[] = {
      {"frame and a stored parameter",
       "global.get $sp i32.const 16 i32.sub local.tee $frame global.set $sp local.get $frame local.get $p "
       "i32.store offset=12",
       true},
      {"a stored local that is no parameter", "local.get $frame local.get $frame i32.store", false},
      {"a call before the store", "call $other local.get $frame local.get $p i32.store", false},
  };
  for (Mode mode : kModes)
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SCOPED_TRACE(mode_name(mode));
    const std::string text = std::string(R"((module
  (import "externref" "guard" (func $guard))
  (import "env" "other" (func $other))
  (memory 1)
  (global $sp (mut i32) (i32.const 1024))
  (func $f (param $p i32) (local $frame i32)
)") + c.before + "\ncall $guard))";
    std::optional<wasm::WasmModule> module = testing::read(testing::wat(text));
    ASSERT_TRUE(module);
    FuncHandle f(2);
    uint32_t at = call_offsets(text, f, 0).at(0);
    PatchedFunctions patched;
    patched.guard_fn = FuncHandle(0);
    ChangedFunctions changed;
    // This part is the same for the three rows; the advice is added in the comparison.
    std::string place = "incorrectly placed externref guard in f at " + std::to_string(at) + ". ";
    EXPECT_EQ(outcome(replace(mode, *module, patched, changed, f)),
              place + (c.spill ? "The function stores its parameters to linear memory before the guard, as "
                                 "unoptimised code does, and references cannot be kept in linear memory; build the "
                                 "guest with optimisation (-O1 or higher)."
                               : std::string(testing::kTip)));
  }
}

}  // namespace
}  // namespace zarvane
