// The local function transformation: which stores of a reference-returning
// call get a new externref local, in which order the locals are made, which
// reads follow them (code order, not control flow), and the rejection of
// unguarded functions that keep a reference in a local.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pass_support.h"
#include "state/state.h"
#include "zarvane/trace/testing.h"
#include "zarvane/wasm/builder.h"

namespace zarvane {
namespace {

using testing::body_text;
using testing::kTip;
using testing::outcome;
using wasm::FuncHandle;

// $obj (function 0) is the reference-returning function, $num (function 2)
// an ordinary one; the body under test is function 3, with locals $p = 0, $a = 1, $b = 2 and the added ones
// from 3 on.
std::string local_module(std::string_view body, bool named = true) {
  // f returns i32, so a constant closes the body and a case has only to leave the stack empty
  // before it. The elem segment declares $obj, without which a body could not validly use ref.func
  // $obj.
  return std::string(R"((module
  (type $t (func (result i32)))
  (import "env" "obj" (func $obj (result i32)))
  (import "env" "use" (func $use (param i32)))
  (import "env" "num" (func $num (result i32)))
  (tag $e)
  (table 1 funcref)
  (elem declare func $obj)
  (func )") +
         (named ? "$f " : "") + "(param $p i32) (result i32) (local $a i32) (local $b i32)\n" + std::string(body) +
         "\ni32.const 0))";
}

// Only entry 0 is set, so $obj returns a reference, while $num, though it has the same signature,
// does not.
FunctionSet ref_returning() { return FunctionSet{true}; }

struct TransformCase {
  const char* name;
  const char* body;
  std::string after;  // without the closing i32.const 0
  // How many locals the log line must report. Zero means that the transformation is skipped and
  // another line is logged.
  size_t new_locals;
};

TEST(LocalTransformTest, StoresAndReads) {
  // A store is rewritten only when it directly follows the call in the same sequence, or a tee
  // that does; each one gets its own local. In the allocation case the entry sequence takes 3 and
  // 4, the if arms 5 and 6, the block 7. The closing read of $a follows the last store in code
  // order, the then arm's, and so reads 5, not 7.
  const TransformCase cases[] = {
      {"tee then set: two locals", "call $obj local.tee $a local.set $b local.get $a drop local.get $b drop",
       "call $f0\nlocal.tee 3\nlocal.set 4\nlocal.get 3\ndrop\nlocal.get 4\ndrop\n", 2},
      {"two stores into one local", "call $obj local.set $a local.get $a drop call $obj local.set $a local.get $a drop",
       "call $f0\nlocal.set 3\nlocal.get 3\ndrop\ncall $f0\nlocal.set 4\nlocal.get 4\ndrop\n", 2},
      {"plain store after a rewritten one",
       "call $obj local.set $a local.get $a drop i32.const 1 local.set $a local.get $a drop",
       "call $f0\nlocal.set 3\nlocal.get 3\ndrop\ni32.const 1\nlocal.set 1\nlocal.get 1\ndrop\n", 1},
      {"read before the first store", "local.get $a drop call $obj local.set $a local.get $a drop local.get $b drop",
       "local.get 1\ndrop\ncall $f0\nlocal.set 3\nlocal.get 3\ndrop\nlocal.get 2\ndrop\n", 1},
      {"store in the then arm, read in the else arm",
       "local.get $p if call $obj local.set $a else local.get $a drop end local.get $a drop",
       "local.get 0\nif\n  call $f0\n  local.set 3\nelse\n  local.get 3\n  drop\nend\nlocal.get 3\ndrop\n", 1},
      {"read at the top of a loop before the store below it",
       "loop local.get $a drop call $obj local.set $a end local.get $a drop",
       "loop\n  local.get 1\n  drop\n  call $f0\n  local.set 3\nend\nlocal.get 3\ndrop\n", 1},
      {"legacy try: the body, then the handlers in clause order",
       "try call $obj local.set $a catch $e local.get $a drop call $obj local.set $a catch_all local.get $a drop end",
       "try\n  call $f0\n  local.set 3\ncatch $tag0\n  local.get 3\n  drop\n  call $f0\n  local.set 4\ncatch_all\n  "
       "local.get 4\n  drop\nend\n",
       2},
      // Work-list order: the entry sequence, then the if arms (then before
      // else), then the block.
      {"allocation order",
       "call $obj local.set $a block call $obj local.set $a end local.get $p if call $obj local.set $a else call $obj "
       "local.set $b end call $obj local.set $b local.get $a drop local.get $b drop",
       "call $f0\nlocal.set 3\nblock\n  call $f0\n  local.set 7\nend\nlocal.get 0\n"
       "if\n  call $f0\n  local.set 5\nelse\n  call $f0\n  local.set 6\nend\n"
       "call $f0\nlocal.set 4\nlocal.get 5\ndrop\nlocal.get 4\ndrop\n",
       5},
      {"call ends a block, store after it", "block (result i32) call $obj end local.set $a local.get $a drop",
       "block (result i32)\n  call $f0\nend\nlocal.set 1\nlocal.get 1\ndrop\n", 0},
      {"call, drop, store", "i32.const 0 call $obj drop local.set $a", "i32.const 0\ncall $f0\ndrop\nlocal.set 1\n", 0},
      {"an ordinary call", "call $num local.set $a", "call $f2\nlocal.set 1\n", 0},
  };
  for (const TransformCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<wasm::WasmModule> module = testing::read(testing::wat(local_module(c.body)));
    ASSERT_TRUE(module);
    ChangedFunctions changed;
    trace::testing::CaptureScope capture("zarvane::processor::state=trace");
    // The flag true marks the function as guarded, so stored references are moved to new locals.
    // UnguardedFunctions passes false for the same kind of store and expects an error.
    Result<void, ProcessingError> result =
        transform_local_fn(*module, FuncHandle(3), ref_returning(), FunctionSet(), true, changed);
    ASSERT_TRUE(result.ok()) << result.error().message();
    // The constant added by local_module is appended here, so the cases need not repeat it.
    EXPECT_EQ(body_text(*module, FuncHandle(3)), c.after + "i32.const 0\n");
    const std::string span = "transform_local_fn{fn_id=FuncHandle(3)}: zarvane::processor::state: ";
    // Exactly one line is expected either way: a TRACE line when nothing was stored, or a DEBUG
    // line with the number of new locals.
    EXPECT_EQ(capture.lines(), std::vector<std::string>{
                                   c.new_locals == 0 ? "TRACE " + span + "no new locals; skipping function transform"
                                                     : "DEBUG " + span +
                                                           "replacing function locals fn_id=FuncHandle(3) "
                                                           "new_locals.len=" +
                                                           std::to_string(c.new_locals)});
  }
}

TEST(LocalTransformTest, UnguardedFunctions) {
  struct Case {
    const char* name;
    const char* body;
    bool fails;
    bool named = true;
    // The error gives the offset of the body's first instruction, not of the offending call. For
    // "block call $obj local.set $a end" that is the block, so the case names Block instead of the
    // default Nop.
    wasm::Op first = wasm::Op::Nop;  // the first instruction, whose offset the error names
  };
  // Only keeping the result of a direct call in a local is rejected. Passing it on, dropping or
  // returning it is accepted. So is call_indirect, where the callee is not known from the
  // instruction, and return_call, whose result never reaches the local.set behind it.
  const Case cases[] = {
      {"store after a nop", "nop call $obj local.set $a", true},
      {"store inside a block", "block call $obj local.set $a end", true, true, wasm::Op::Block},
      {"tee", "nop call $obj local.tee $a drop", true},
      {"unnamed function", "nop call $obj local.set $a", true, false},
      {"result passed on", "call $obj call $use", false},
      {"result dropped", "call $obj drop", false},
      {"result returned", "call $obj return", false},
      {"call_indirect", "i32.const 0 call_indirect (type $t) local.set $a", false},
      {"return_call", "return_call $obj local.set $a", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<wasm::WasmModule> module = testing::read(testing::wat(local_module(c.body, c.named)));
    ASSERT_TRUE(module);
    std::string before = body_text(*module, FuncHandle(3));
    // The offsets are read before the transformation, while the body is as parsed. Accepted cases
    // may have no such instruction, so the list is checked for being non-empty only once a failure
    // is expected.
    std::vector<uint32_t> first = testing::offsets_of(*module, FuncHandle(3), c.first);
    ChangedFunctions changed;
    trace::testing::CaptureScope capture("zarvane::processor::state=trace");
    Result<void, ProcessingError> result =
        transform_local_fn(*module, FuncHandle(3), ref_returning(), FunctionSet(), false, changed);
    if (!c.fails) {
      EXPECT_EQ(outcome(result), "ok");
      // An accepted unguarded function has to come out exactly as it went in, with no locals
      // renumbered.
      EXPECT_EQ(body_text(*module, FuncHandle(3)), before);
      continue;
    }
    ASSERT_FALSE(first.empty());
    std::string message = "unexpected call to an `externref`-returning function in " +
                          std::string(c.named ? "f" : "(unnamed function)") + " at " + std::to_string(first[0]) + ". " +
                          kTip;
    EXPECT_EQ(outcome(result), message);
    // The same message is also logged as an error, inside the span that names the function by its
    // id.
    EXPECT_EQ(capture.lines(),
              std::vector<std::string>{"ERROR transform_local_fn{fn_id=FuncHandle(3)}: zarvane::processor::state: "
                                       "error=" +
                                       message});
  }
}

TEST(LocalTransformTest, CallRefNeverStores) {
  // wat2wasm 1.0.32 writes call_ref without its type index, so the body is
  // built here: ref.func $obj, call_ref $t, local.set $a.
  std::optional<wasm::WasmModule> module = testing::read(testing::wat(local_module("")));
  // The empty body is only a shell that supplies the signature, the locals and the function and
  // type indices for the one built below.
  ASSERT_TRUE(module);
  FuncHandle f(3);
  std::vector<wasm::LocalHandle> locals = module->locals(f);
  const wasm::ValueType i32 = wasm::ValueType::i32();
  // f takes one i32 and returns one, so the same single-element span serves as parameters and
  // results.
  wasm::Body body = module->make_body(std::span(&i32, 1), std::span(&i32, 1));
  wasm::BodyBuilder b(body);
  wasm::Immediates ref;
  // Function 0 is $obj and type 0 is $t, the type $obj has, so call_ref calls it through a
  // matching reference. The final constant in the chain below is f's own result.
  ref.index = 0;
  wasm::Immediates type;
  type.index = 0;
  b.op(wasm::Op::RefFunc, ref).op(wasm::Op::CallRef, type).local_set(locals.at(1)).i32_const(0);
  module->set_body(f, std::move(body));
  // The built body is compared first, so that the check at the end measures the transformation
  // alone.
  ASSERT_EQ(body_text(*module, f), "ref.func $f0\ncall_ref $t0\nlocal.set 1\ni32.const 0\n");
  ChangedFunctions changed;
  // The function is passed as unguarded, so it would be rejected if call_ref counted as a call to
  // $obj. It is not traced back to the ref.func before it, and the store keeps local 1.
  EXPECT_EQ(outcome(transform_local_fn(*module, f, ref_returning(), FunctionSet(), false, changed)), "ok");
  EXPECT_EQ(body_text(*module, f), "ref.func $f0\ncall_ref $t0\nlocal.set 1\ni32.const 0\n");
}

}  // namespace
}  // namespace zarvane
