// References kept in locals across the real control flow of a guarded
// function: joins, loop back edges, branches out of blocks with values,
// copies, a local reused for an integer on another path, exception
// handlers, selects and null handles; and the rejections where no rewrite
// keeps the function's behaviour, with their exact reports.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pass_support.h"
#include "zarvane/processor/processor.h"
#include "zarvane/trace/testing.h"

namespace zarvane {
namespace {

using testing::body_text;
using testing::outcome;
using wasm::FuncHandle;

// Functions: $get 0, $insert 1, $guard 2, $use 3 (recorded: takes a
// reference), $make 4 (recorded: returns one), $num 5, $count 6; the guarded
// $f is function 7 with the parameters $c = 0 and $h = 1 and the locals
// $a = 2 and $b = 3; the locals the pass adds follow from 4. After the pass
// the insert replacement is function 8 and the get replacement 9.
std::string flow_module(std::string_view body) {
  // The body is spliced in after the call to $guard, and the closing "))" ends first $f and then
  // the module. Seven imports come first, which is why $f has index 7; a new import would shift
  // that index and each function number in the expected texts. $f declares no result, so a body
  // that falls through its end must leave the operand stack empty. The expected texts have no line
  // for the leading call to $guard.
  return std::string(R"((module
  (import "externref" "get" (func $get (param i32) (result i32)))
  (import "externref" "insert" (func $insert (param i32) (result i32)))
  (import "externref" "guard" (func $guard))
  (import "host" "use" (func $use (param i32)))
  (import "host" "make" (func $make (param i32) (result i32)))
  (import "host" "num" (func $num (result i32)))
  (import "host" "count" (func $count (param i32)))
  (memory 1)
  (global $g (mut i32) (i32.const 0))
  (func $f (export "f") (param $c i32) (param $h i32) (local $a i32) (local $b i32)
    call $guard
)") + std::string(body) +
         "))";
}

// Each digit stands for one position of the signature, parameters before results, and 1 marks a
// reference. So "1" makes the only parameter of $use a reference, while "01" leaves the parameter
// of $make an integer and makes its result a reference. $num and $count get no record on purpose:
// the cases rely on them giving and taking plain integers.
std::string flow_records() {
  return testing::import_record("host", "use", "1") + testing::import_record("host", "make", "01");
}

// The handle stays good across the pass, because the replacement functions are appended after $f
// and do not renumber it.
const FuncHandle kF(7);

// Addresses take the type of the memory each access names: with a 64-bit
// second memory, an access to it pops an i64, one to the first an i32 that
// may come from the same integer local as a handle elsewhere.
TEST(ReferenceFlowTest, AddressesOfSeveralMemories) {
  // Here $a holds the reference from $get, while $b holds an integer loaded from the first memory.
  // Only $a has to move, from local 2 to the added local 4; $b keeps its number 3. The address in
  // $c is an i32 parameter, the one for the second memory an i64 constant.
  std::string text = flow_module(R"(
    local.get $h call $get local.set $a
    i64.const 8 i32.load 1 call $count
    local.get $c i32.load 0 local.set $b
    local.get $b call $count
    local.get $a call $use)");
  // The search finds the declaration in the fixed header, which comes before the body, and 10 is
  // the length of "(memory 1)". The old memory stays first and so keeps index 0; the 64-bit one
  // gets index 1, which is what "i32.load 1" in the body names.
  text.replace(text.find("(memory 1)"), 10, "(memory 1) (memory i64 1)");
  std::optional<wasm::WasmModule> module = testing::guest(text, flow_records());
  ASSERT_TRUE(module);
  ASSERT_EQ(outcome(Processor().process(*module)), "ok");
  // The load from the second memory is printed with $m1 and the one from the first with no memory
  // name, so the text also shows that the pass left each access on its own memory.
  EXPECT_EQ(body_text(*module, kF),
            "local.get 1\ncall $f9\nlocal.set 4\ni64.const 8\ni32.load $m1\ncall $f6\nlocal.get 0\ni32.load\n"
            "local.set 3\nlocal.get 3\ncall $f6\nlocal.get 4\ncall $f3\n");
}

// Each case runs the pass on one body and compares the whole printed function, so the order of
// instructions, the block types and the local numbers are all fixed. A reference web moves to a
// local numbered from 4 up, while integer uses of the same source local keep its old number.
TEST(ReferenceFlowTest, Shapes) {
  struct Case {
    const char* name;
    const char* body;
    // The whole body after the pass, two spaces of indentation for each nesting level.
    const char* after;
    // How many locals the pass adds to $f. It is 0 where references stay on the operand stack and
    // only block types change, and 2 for the copy, since $a and $b each need one.
    size_t new_locals;
  };
  // In the switch case, $c = 0 leaves the innermost block and stores the result of $get, 1 stores
  // that of $make, and 2 or more leaves all three blocks with no store. The added local 4 then
  // still has the null that a WebAssembly externref local starts with. In the case where one
  // condition guards store and read, $c = 5 stores a reference and reads it, while $c = -1 stores
  // an integer in local 2 and leaves the function before the read.
  const Case cases[] = {
      {"join: both arms store into one local", R"(
    local.get $c
    if
      local.get $h call $get local.set $a
    else
      local.get $h call $make local.set $a
    end
    local.get $a call $use)",
       "local.get 0\nif\n  local.get 1\n  call $f9\n  local.set 4\nelse\n  local.get 1\n  call $f4\n  local.set 4\nend\n"
       "local.get 4\ncall $f3\n",
       1},
      {"loop: the read at the top sees the store at the bottom", R"(
    local.get $h call $get local.set $a
    block
      loop
        local.get $a call $use
        local.get $c i32.eqz br_if 1
        local.get $a call $insert local.set $c
        local.get $c call $make local.set $a
        br 0
      end
    end)",
       "local.get 1\ncall $f9\nlocal.set 4\nblock\n  loop\n    local.get 4\n    call $f3\n    local.get 0\n    i32.eqz\n"
       "    br_if 1\n    local.get 4\n    call $f8\n    local.set 0\n    local.get 0\n    call $f4\n    local.set 4\n"
       "    br 0\n  end\nend\n",
       1},
      {"join through branches out of nested blocks", R"(
    block
      block
        local.get $c br_if 0
        local.get $h call $get local.set $a
        br 1
      end
      local.get $h call $make local.set $a
    end
    local.get $a call $use)",
       "block\n  block\n    local.get 0\n    br_if 0\n    local.get 1\n    call $f9\n    local.set 4\n    br 1\n  end\n"
       "  local.get 1\n  call $f4\n  local.set 4\nend\nlocal.get 4\ncall $f3\n",
       1},
      {"a switch: one case stores nothing, the local is null there", R"(
    block
      block
        block
          local.get $c br_table 0 1 2
        end
        local.get $h call $get local.set $a
        br 1
      end
      local.get $h call $make local.set $a
    end
    local.get $a call $use)",
       "block\n  block\n    block\n      local.get 0\n      br_table 0 1 2\n    end\n    local.get 1\n    call $f9\n"
       "    local.set 4\n    br 1\n  end\n  local.get 1\n  call $f4\n  local.set 4\nend\nlocal.get 4\ncall $f3\n",
       1},
      {"a branch out of a block carries a reference", R"(
    block (result i32)
      local.get $h call $get
      local.get $c br_if 0
      drop
      local.get $h call $make
    end
    call $use)",
       "block (result externref)\n  local.get 1\n  call $f9\n  local.get 0\n  br_if 0\n  drop\n  local.get 1\n"
       "  call $f4\nend\ncall $f3\n",
       0},
      {"a copy between locals", R"(
    local.get $h call $get local.set $a
    local.get $a local.set $b
    local.get $b call $use)",
       "local.get 1\ncall $f9\nlocal.set 4\nlocal.get 4\nlocal.set 5\nlocal.get 5\ncall $f3\n", 2},
      {"a local reused for an integer on another path", R"(
    local.get $c
    if
      local.get $h call $get local.set $a
      local.get $a call $use
    else
      call $num local.set $a
      local.get $a call $count
    end)",
       "local.get 0\nif\n  local.get 1\n  call $f9\n  local.set 4\n  local.get 4\n  call $f3\nelse\n  call $f5\n"
       "  local.set 2\n  local.get 2\n  call $f6\nend\n",
       1},
      {"a handler sees the store of its try body", R"(
    try
      local.get $h call $get local.set $a
      call $num drop
    catch_all
      local.get $a call $use
    end)",
       "try\n  local.get 1\n  call $f9\n  local.set 4\n  call $f5\n  drop\ncatch_all\n  local.get 4\n  call $f3\nend\n", 1},
      {"an outer handler sees a store made after the inner try's last call", R"(
    try
      try
        call $num drop
        local.get $h call $get local.set $a
      catch_all
        i32.const -1 local.set $a
        call $num drop
      end
      call $num drop
    catch_all
      local.get $a call $use
    end)",
       "try\n  try\n    call $f5\n    drop\n    local.get 1\n    call $f9\n    local.set 4\n  catch_all\n"
       "    ref.null extern\n    local.set 4\n    call $f5\n    drop\n  end\n  call $f5\n  drop\ncatch_all\n"
       "  local.get 4\n  call $f3\nend\n",
       1},
      {"an if with a result, -1 as the null reference", R"(
    local.get $c
    if (result i32)
      local.get $h call $get
    else
      i32.const -1
    end
    call $use)",
       "local.get 0\nif (result externref)\n  local.get 1\n  call $f9\nelse\n  ref.null extern\nend\ncall $f3\n", 0},
      {"a tee and an untyped select", R"(
    local.get $h call $get local.tee $a
    local.get $h call $make
    local.get $c select call $use
    local.get $a call $use)",
       "local.get 1\ncall $f9\nlocal.tee 4\nlocal.get 1\ncall $f4\nlocal.get 0\nselect (result externref)\ncall $f3\n"
       "local.get 4\ncall $f3\n",
       1},
      {"an early return leaves the other path's local alone", R"(
    local.get $c
    if
      local.get $h call $get local.set $a
      local.get $a call $use
      return
    end
    local.get $a call $count)",
       "local.get 0\nif\n  local.get 1\n  call $f9\n  local.set 4\n  local.get 4\n  call $f3\n  return\nend\n"
       "local.get 2\ncall $f6\n",
       1},
      // The added locals follow the rule's order of sites: an enclosing
      // sequence's before those of the blocks it holds, though the block
      // comes first in the text.
      {"two webs with sites: the outer sequence's site gets the first local", R"(
    block
      local.get $h call $get local.set $b
    end
    local.get $h call $get local.set $a
    local.get $b call $use
    local.get $a call $use)",
       "block\n  local.get 1\n  call $f9\n  local.set 5\nend\nlocal.get 1\ncall $f9\nlocal.set 4\nlocal.get 5\n"
       "call $f3\nlocal.get 4\ncall $f3\n",
       2},
      {"the same condition guards the store and the read", R"(
    local.get $c i32.const 0 i32.ge_s
    if
      local.get $h call $get local.set $a
    else
      call $num local.set $a
      local.get $a call $count
    end
    local.get $c i32.const 0 i32.lt_s
    br_if 0
    local.get $a call $use)",
       "local.get 0\ni32.const 0\ni32.ge_s\nif\n  local.get 1\n  call $f9\n  local.set 4\nelse\n  call $f5\n"
       "  local.set 2\n  local.get 2\n  call $f6\nend\nlocal.get 0\ni32.const 0\ni32.lt_s\nbr_if 0\nlocal.get 4\n"
       "call $f3\n",
       1},
      // A value that is not zero lies outside [0, 0]: the condition's
      // negation, and the local itself as the condition, rule the
      // integer's path out too.
      {"a test for zero guards the store, its negation the read", R"(
    block
      block
        local.get $c i32.eqz br_if 0
        local.get $h call $get local.set $a
        br 1
      end
      call $num local.set $a
      local.get $a call $count
    end
    block
      local.get $c i32.eqz br_if 0
      local.get $a call $use
    end
    local.get $c
    if
      local.get $a call $use
    end)",
       "block\n  block\n    local.get 0\n    i32.eqz\n    br_if 0\n    local.get 1\n    call $f9\n    local.set 4\n    br 1\n"
       "  end\n  call $f5\n  local.set 2\n  local.get 2\n  call $f6\nend\nblock\n  local.get 0\n  i32.eqz\n  br_if 0\n"
       "  local.get 4\n  call $f3\nend\nlocal.get 0\nif\n  local.get 4\n  call $f3\nend\n",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The pass rewrites the module in place, so each case builds a new one.
    std::optional<wasm::WasmModule> module = testing::guest(flow_module(c.body), flow_records());
    ASSERT_TRUE(module);
    // The capture has to be open before the pass runs. Its level must be trace, as the event for a
    // function without new locals is a TRACE one; a debug filter would lose it.
    trace::testing::CaptureScope capture("zarvane::processor::state[transform_local_fn]=trace");
    // A failed ASSERT leaves the whole test, so later cases do not run; the EXPECT checks below
    // let the loop go on.
    ASSERT_EQ(outcome(Processor().process(*module)), "ok");
    EXPECT_EQ(body_text(*module, kF), c.after);
    const std::string span = "transform_local_fn{fn_id=FuncHandle(7)}: zarvane::processor::state: ";
    // The pass reports one of two events, by the number of added locals. For the copy between
    // locals the line is the DEBUG one and ends in "new_locals.len=2".
    std::string event = c.new_locals == 0 ? "TRACE " + span + "no new locals; skipping function transform"
                                          : "DEBUG " + span + "replacing function locals fn_id=FuncHandle(7) "
                                                              "new_locals.len=" +
                                                std::to_string(c.new_locals);
    std::vector<std::string> lines = capture.lines();
    // The event is looked for among the captured lines, so further events in the same span do not
    // break the test. On failure the expected line is printed.
    EXPECT_NE(std::find(lines.begin(), lines.end(), event), lines.end()) << event;
    testing::write_checked(*module);
  }
}

// A rejection is compared as one whole string: message, byte offset and hint. A change of wording,
// or a report that points at another instruction, fails the case.
TEST(ReferenceFlowTest, Rejections) {
  struct Case {
    const char* name;
    const char* body;
    wasm::Op at;  // the instruction the report names
    std::string message;  // before " at {offset}. "
    std::string hint;
  };
  // In the loop case, start with $c = -1: the first iteration stores a reference in $a and skips
  // the read, then $c becomes 0 and the loop repeats. The second iteration skips the store, passes
  // the test for 0 or more and reads $a as an integer. Opposite conditions therefore do not keep
  // the two uses apart here, unlike in the accepted case where $c never changes between store and
  // read.
  const Case cases[] = {
      {"a reference in arithmetic", "local.get $h call $get i32.const 1 i32.add call $count", wasm::Op::I32Add,
       "reference used as an integer by `i32.add` in f",
       "A reference has no integer value after processing; compare references on the host, or work with the handle "
       "that `insert` gives."},
      {"a reference stored in linear memory", "i32.const 16 local.get $h call $get i32.store", wasm::Op::I32Store,
       "reference used as an integer by `i32.store` in f",
       "References cannot be kept in linear memory; build the guest with optimisation (-O1 or higher)."},
      {"a reference in a global", "local.get $h call $get global.set $g", wasm::Op::GlobalSet,
       "reference used as an integer by `global.set` in f",
       "References cannot be kept in globals; keep them in locals of a guarded function, or in the table through "
       "`insert`."},
      {"a reference passed to an unrecorded function", "local.get $h call $get call $count", wasm::Op::Call,
       "reference used as an integer by `call` of `count` in f",
       "Only imported and exported functions recorded in the `__externrefs` section take references; record this "
       "parameter as a reference."},
      {"an integer passed as a reference", "call $num call $use", wasm::Op::Call,
       "integer used as a reference by `call` of `use` in f",
       "References come only from `get`, from functions whose results are recorded as references, and from "
       "parameters recorded as references; -1 is the null reference."},
      {"a local holding a reference on one path and an integer on another", R"(
    local.get $c
    if
      local.get $h call $get local.set $a
    else
      call $num local.set $a
    end
    local.get $a call $use)",
       wasm::Op::LocalGet, "local 2 holds a reference on one path and an integer on another in f",
       "Keep references and integers in separate variables, or keep the handle that `insert` gives."},
      // Where a reference and an integer meet, not a later use of either.
      {"a select of a reference and an integer used as one before",
       "call $num local.tee $a i32.const 1 i32.add drop local.get $h call $get local.get $a local.get $c select "
       "call $use",
       wasm::Op::LocalGet, "local 2 holds a reference on one path and an integer on another in f",
       "Keep references and integers in separate variables, or keep the handle that `insert` gives."},
      // Not ruled out by the conditions: they are about the loop's value of
      // $c in one iteration and the next.
      {"a reference stored in one iteration and read as an integer in the next", R"(
    call $num local.set $a
    loop
      local.get $c i32.const 0 i32.lt_s
      if
        local.get $h call $get local.set $a
      end
      local.get $c i32.const 0 i32.ge_s
      if
        local.get $a call $count
      end
      local.get $c i32.const 1 i32.add local.set $c
      local.get $c i32.const 3 i32.lt_s
      br_if 0
    end)",
       wasm::Op::LocalGet, "local 2 holds a reference on one path and an integer on another in f",
       "Keep references and integers in separate variables, or keep the handle that `insert` gives."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<wasm::WasmModule> module = testing::guest(flow_module(c.body), flow_records());
    ASSERT_TRUE(module);
    // The instruction is the body's only one of its kind, or its last call,
    // or its last read of $a.
    std::optional<uint32_t> local_a;
    // Reads need the filter by local: in the select and loop cases the last local.get of the body
    // reads $c, not $a. For other instructions the filter stays empty.
    if (c.at == wasm::Op::LocalGet) local_a = module->encoded_local(kF, 2).id;
    // The offsets are collected before the pass runs, since the report names a position in the
    // module as it was read.
    std::vector<uint32_t> offsets = testing::offsets_of(*module, kF, c.at, local_a);
    // Taking the last element of an empty vector would be undefined, so the test stops here if the
    // instruction was not found.
    ASSERT_FALSE(offsets.empty());
    // The last one is the right one for calls too: $guard and $get or $num are called first, and
    // the rejected call to $count or $use ends the body.
    uint32_t at = offsets.back();
    // On success the outcome would be "ok", so a body that is wrongly accepted fails this
    // comparison as well.
    EXPECT_EQ(outcome(Processor().process(*module)), c.message + " at " + std::to_string(at) + ". " + c.hint);
  }
}

}  // namespace
}  // namespace zarvane
