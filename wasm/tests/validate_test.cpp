// Validation of changed functions, and the function references of a body
// seen without and with its tree.
#include "zarvane/wasm/validate.h"

#include <gtest/gtest.h>

#include "test_support.h"
#include "zarvane/wasm/printer.h"

namespace zarvane::wasm {
namespace {

using testing::Features;

// Function 0 is imported; function 1 is edited. Its instructions, at the
// recorded offsets the rows below use: f32.const 1 @40, drop @45,
// i32.const 2 @46, i32.const 3 @48, i32.add @50, call 0 @51.
const char* kFixture = R"((module
    (import "env" "sink" (func (param i32)))
    (func (param i32) (local i64)
      f32.const 1
      drop
      i32.const 2
      i32.const 3
      i32.add
      call 0)))";

// Each row edits function 1 of a newly read fixture and compares the whole message, so the
// instruction name, the function index and the offset must all match.
TEST(ValidateFunction, AfterEdits) {
  struct Row {
    const char* name;
    // A plain function pointer is enough because the rows' lambdas capture nothing; all they need
    // comes in as the module and the handle.
    void (*edit)(WasmModule& m, FuncHandle f);
    const char* error;  // nullptr: valid
  };
  const Row rows[] = {
      {"untouched encoded body", [](WasmModule&, FuncHandle) {}, nullptr},
      {"a correct edit",
       [](WasmModule& m, FuncHandle f) {
         // Positions 0 and 1 of the entry sequence hold f32.const and drop, where the stack is
         // empty again afterwards. The pair put in at 2 and 3 pushes the parameter and drops it,
         // and the pair appended after the call does the same with a new f64 local, so the stack
         // stays balanced.
         Body& b = m.body(f);
         b.insert(b.entry(), 2, b.make_local(Op::LocalGet, m.param(f, 0)));
         b.insert(b.entry(), 3, Instr{Op::Drop, 0, 0});
         b.append(b.entry(), b.make_local(Op::LocalGet, m.add_local(f, ValueType::f64())));
         b.append(b.entry(), Instr{Op::Drop, 0, 0});
       },
       nullptr},
      {"removed operand: the offending instruction's own offset",
       [](WasmModule& m, FuncHandle f) {
         Body& b = m.body(f);
         // Of the two operands of i32.add just i32.const 2 is left. The addition takes it, then
         // finds nothing for its other operand, and the error carries the addition's own offset,
         // 50.
         b.remove_if(b.entry(), [](const Instr& in, uint32_t) { return in.op == Op::I32Const && in.imm == 3; });
       },
       "i32.add: type mismatch: expected i32, found nothing in function 1 at offset 50"},
      {"item deleted under an encoded body",
       [](WasmModule& m, FuncHandle) { m.delete_function(FuncHandle(0)); },
       "call: unknown function 0 in function 1 at offset 51"},
  };
  // The module is read anew for each row, so that an edit, above all the deleted function, can't
  // reach the next row. The last row never asks for the body, which is why its error comes from
  // the encoded form.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto m = testing::read(testing::wat(kFixture));
    ASSERT_TRUE(m);
    // Imports come first in the function index space, so the fixture's own function is 1.
    FuncHandle f(1);
    r.edit(*m, f);
    auto result = validate_function(*m, f);
    if (!r.error) {
      EXPECT_TRUE(result) << result.error().message();
      // A valid result holds no error, so the message comparison below must not be reached.
      continue;
    }
    ASSERT_FALSE(result) << print_function(*m, f);
    EXPECT_EQ(result.error().message(), r.error);
  }
}

// The offending instruction was made after reading and has no offset: the
// error gives the recorded offset of the nearest instruction before it that
// has one (here the f32.const whose value it stores).
TEST(ValidateFunction, MadeInstructionGivesTheNearestRecordedOffset) {
  auto m = testing::read(testing::wat(kFixture));
  ASSERT_TRUE(m);
  FuncHandle f(1);
  Body& b = m->body(f);
  // With the drop gone, f32.const stays at position 0 and its value on the stack. The local.set
  // put in at position 1 then takes an f32 for parameter 0, which is an i32.
  b.remove_if(b.entry(), [](const Instr& in, uint32_t) { return in.op == Op::Drop; });
  b.insert(b.entry(), 1, b.make_local(Op::LocalSet, m->param(f, 0)));
  auto result = validate_function(*m, f);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "local.set: type mismatch: expected i32, found f32 in function 1 at offset 40");
}

// Untyped selects whose operands became references get their type; the
// others stay untyped.
TEST(TypeReferenceSelects, GivesSelectsOverReferencesTheirType) {
  auto m = testing::read(testing::wat(R"((module
      (func (param i32) (result i32)
        i32.const 1
        i32.const 2
        local.get 0
        select)))"));
  ASSERT_TRUE(m);
  FuncHandle f(0);
  Body& b = m->body(f);
  // The block type is empty, so the block must leave nothing on the stack; that is why the
  // select's result is dropped at its end. Placed at position 0, it runs before the function's own
  // i32 select without changing that one's operands.
  SeqHandle block = b.add_seq(BlockType(), SeqKind::Block);
  b.insert(b.entry(), 0, b.make_label(Op::Block, block));
  b.append(block, b.make_heap(Op::RefNull, AbsHeap::Extern));
  b.append(block, b.make_heap(Op::RefNull, AbsHeap::Extern));
  b.append(block, b.make_local(Op::LocalGet, m->param(f, 0)));
  // The untyped form is valid for number and vector operands but not for references, so this
  // select makes the function invalid until it is given a type.
  b.append(block, Instr{Op::Select, 0, 0});
  b.append(block, Instr{Op::Drop, 0, 0});
  ASSERT_FALSE(validate_function(*m, f));
  // The count is 1 although the function holds two selects: the one over i32 operands needs no
  // type and is not counted.
  EXPECT_EQ(type_reference_selects(*m, f), 1u);
  auto valid = validate_function(*m, f);
  EXPECT_TRUE(valid) << valid.error().message();
  EXPECT_EQ(print_function(*m, f),
            "block\n"
            "  ref.null extern\n"
            "  ref.null extern\n"
            "  local.get 0\n"
            "  select (result externref)\n"
            "  drop\n"
            "end\n"
            "i32.const 1\n"
            "i32.const 2\n"
            "local.get 0\n"
            "select\n");
}

TEST(ForEachFuncRef, SameListFromTheEncodedBodyAndFromTheTree) {
  auto m = testing::read(testing::wat(R"((module
      (type $t (func (param i32)))
      (import "env" "a" (func $a (param i32)))
      (tag $e)
      (table 1 funcref)
      (elem declare func $b $c)
      (func $b (param i32))
      (func $c (param i32) (result i32) local.get 0)
      (func (export "f") (param i32) (result i32)
        local.get 0
        call $a
        block
          local.get 0
          if
            ref.func $b
            drop
          else
            i32.const 1
            call $b
          end
          try
            i32.const 2
            call $a
          catch $e
            ref.func $c
            drop
          catch_all
            i32.const 3
            return_call $c
          end
        end
        local.get 0
        i32.const 0
        call_indirect (type $t)
        local.get 0
        return_call $c))
  )",
                                      Features::All));
  ASSERT_TRUE(m);
  FuncHandle f(3);
  // Each call collects into a new list, so the two results below are independent of each other.
  auto refs = [&] {
    std::vector<std::string> out;
    m->for_each_func_ref(f, [&](Op op, FuncHandle target) {
      out.push_back(std::string(mnemonic(op)) + " " + std::to_string(target.id));
    });
    return out;
  };
  // The targets are $a = 0, $b = 1 and $c = 2, in the order of the text through both arms of the
  // if, the try and its catches. call_indirect adds no entry, since it names a type and a table
  // rather than a function.
  const std::vector<std::string> expected = {"call 0",     "ref.func 1",     "call 1",       "call 0",
                                             "ref.func 2", "return_call 2", "return_call 2"};
  // The order of these steps matters: this shows that no tree exists yet, so the first list comes
  // from the encoded bytes. Calling body() then makes the tree, and the second list is taken from
  // that.
  ASSERT_EQ(m->tree_if_made(f), nullptr);
  EXPECT_EQ(refs(), expected);
  m->body(f);
  ASSERT_NE(m->tree_if_made(f), nullptr);
  EXPECT_EQ(refs(), expected);
}

}  // namespace
}  // namespace zarvane::wasm
