// The body printer: instruction lines, immediates, nesting and numbering.
#include "zarvane/wasm/printer.h"

#include <gtest/gtest.h>

#include <cstring>

#include "test_support.h"
#include "zarvane/wasm/reader.h"
#include "zarvane/wasm/writer.h"

namespace zarvane::wasm {
namespace {

using testing::Bytes;
using testing::ByteBuilder;
using testing::Features;

// The expected text is compared with the whole output: instructions on lines of their own, the
// last one ending in a newline too, two spaces for each level of nesting, and no line for the end
// that closes the function.
struct PrintCase {
  const char* name;
  Bytes module;
  const char* expected;  // the last local function's body
};

// A body with try_table, which wat2wasm 1.0.32 cannot assemble: types
// (i32) -> (), () -> i32, () -> (i32 exnref); tag 0 of type 0.
Bytes try_table_module() {
  ByteBuilder types;
  // Type 2 has two results, which a block type cannot state inline. The block that receives an i32
  // with its exnref refers to it by index, and the printer shows that as (type $t2).
  types.u32(3).raw({0x60, 0x01, 0x7f, 0x00}).raw({0x60, 0x00, 0x01, 0x7f}).raw({0x60, 0x00, 0x02, 0x7f, 0x69});
  ByteBuilder code;
  // A catch clause counts its label from outside the try_table, so 0 is the block around it. In
  // the first half, catch hands the tag's i32 to the inner block and catch_all leaves for the
  // outer one with nothing. In the second half the _ref forms add an exnref: the inner block gets
  // i32 and exnref, the outer one exnref alone.
  code.raw({0x00,                                                // no locals
            0x02, 0x40,                                          // block
            0x02, 0x7f,                                          //   block (result i32)
            0x1f, 0x40, 0x02, 0x00, 0x00, 0x00, 0x02, 0x01,      //     try_table (catch 0 0) (catch_all 1)
            0x41, 0x01, 0x08, 0x00,                              //       i32.const 1, throw 0
            0x0b,                                                //     end
            0x41, 0x00,                                          //     i32.const 0
            0x0b, 0x0f, 0x0b,                                    //   end, return, end
            0x02, 0x69,                                          // block (result exnref)
            0x02, 0x02,                                          //   block (type 2)
            0x1f, 0x40, 0x02, 0x01, 0x00, 0x00, 0x03, 0x01,      //     try_table (catch_ref 0 0) (catch_all_ref 1)
            0x0b, 0x00,                                          //     end, unreachable
            0x0b, 0x0a,                                          //   end, throw_ref
            0x0b, 0x0a, 0x0b});                                  // end, throw_ref, end
  ByteBuilder m = testing::header();
  // The tag section 13 must come before the code section 10, as the order of sections does not
  // follow their ids here. The function has type 1 and so returns an i32; the tag has type 0 and
  // carries one.
  m.section(1, types)
      .section(3, ByteBuilder{0x01, 0x01})
      .section(13, ByteBuilder{0x01, 0x00, 0x00})
      .section(10, ByteBuilder{0x01}.raw(testing::body(code)));
  return m.bytes();
}

// Sources may name their items, but the output names them by index: $h becomes $f0, and $g becomes
// $g1 because the imported $gi comes first in the index space. The cases with several memories,
// legacy exceptions and atomics pass Features::All to the wat helper.
std::vector<PrintCase> print_cases() {
  // Immediates that say nothing new are left out. i64.store align=8 prints without align, as 8 is
  // its natural alignment, while i32.load keeps align=1. With one memory, memory.copy has no
  // operands, but memory.copy 1 0 names both. Floats print as a short decimal that reads back to
  // the same value, so 0x1p-149 becomes 1e-45. A delegate closes its try, so no end follows it.
  return {
      {"control and local numbering",
       testing::wat(R"((module
          (func (param i32 i64) (result i32) (local f32 f32) (local i32)
            local.get 0
            if (result i32)
              i32.const 1
            else
              block
                local.get 4
                br_if 0
                loop
                  br 1
                end
              end
              i32.const 2
            end
            local.set 4
            block
              block
                local.get 0
                br_table 0 1 1
              end
            end
            local.get 4)))"),
       "local.get 0\n"
       "if (result i32)\n"
       "  i32.const 1\n"
       "else\n"
       "  block\n"
       "    local.get 4\n"
       "    br_if 0\n"
       "    loop\n"
       "      br 1\n"
       "    end\n"
       "  end\n"
       "  i32.const 2\n"
       "end\n"
       "local.set 4\n"
       "block\n"
       "  block\n"
       "    local.get 0\n"
       "    br_table 0 1 1\n"
       "  end\n"
       "end\n"
       "local.get 4\n"},
      {"if without else, branch to the function",
       testing::wat(R"((module
          (func (param i32)
            local.get 0
            if
              br 1
            end
            loop (result i32)
              i32.const 0
            end
            br_if 0)))"),
       "local.get 0\n"
       "if\n"
       "  br 1\n"
       "end\n"
       "loop (result i32)\n"
       "  i32.const 0\n"
       "end\n"
       "br_if 0\n"},
      {"constants",
       testing::wat(R"((module
          (func
            i32.const -7 drop
            i64.const -9223372036854775808 drop
            i64.const 4294967296 drop
            f32.const 1.5 drop
            f32.const -0 drop
            f32.const 0.1 drop
            f32.const 0x1p-149 drop
            f32.const inf drop
            f32.const -nan drop
            f32.const nan:0x1 drop
            f64.const 0.1 drop
            f64.const 1e300 drop
            f64.const -inf drop
            f64.const nan:0x4 drop
            v128.const i32x4 1 2 3 0xffffffff drop)))"),
       "i32.const -7\ndrop\n"
       "i64.const -9223372036854775808\ndrop\n"
       "i64.const 4294967296\ndrop\n"
       "f32.const 1.5\ndrop\n"
       "f32.const -0\ndrop\n"
       "f32.const 0.1\ndrop\n"
       "f32.const 1e-45\ndrop\n"
       "f32.const inf\ndrop\n"
       "f32.const -nan\ndrop\n"
       "f32.const nan:0x1\ndrop\n"
       "f64.const 0.1\ndrop\n"
       "f64.const 1e+300\ndrop\n"
       "f64.const -inf\ndrop\n"
       "f64.const nan:0x4\ndrop\n"
       "v128.const i32x4 0x00000001 0x00000002 0x00000003 0xffffffff\ndrop\n"},
      {"memory instructions",
       testing::wat(R"((module
          (memory 1)
          (data "ab")
          (func
            i32.const 0
            i32.load offset=8 align=1
            drop
            i32.const 0
            i64.const 1
            i64.store align=8
            memory.size
            memory.grow
            drop
            i32.const 0 i32.const 0 i32.const 0 memory.fill
            i32.const 0 i32.const 0 i32.const 0 memory.copy
            i32.const 0 i32.const 0 i32.const 0 memory.init 0
            data.drop 0)))"),
       "i32.const 0\ni32.load offset=8 align=1\ndrop\n"
       "i32.const 0\ni64.const 1\ni64.store\n"
       "memory.size\nmemory.grow\ndrop\n"
       "i32.const 0\ni32.const 0\ni32.const 0\nmemory.fill\n"
       "i32.const 0\ni32.const 0\ni32.const 0\nmemory.copy\n"
       "i32.const 0\ni32.const 0\ni32.const 0\nmemory.init $d0\n"
       "data.drop $d0\n"},
      {"several memories",
       testing::wat(R"((module
          (memory 1)
          (memory 1)
          (func
            i32.const 0
            i32.load 1 offset=4
            drop
            i32.const 0 i32.const 0 i32.const 0 memory.copy 1 0
            memory.size 1
            drop)))",
                    Features::All),
       "i32.const 0\ni32.load $m1 offset=4\ndrop\n"
       "i32.const 0\ni32.const 0\ni32.const 0\nmemory.copy $m1 $m0\n"
       "memory.size $m1\ndrop\n"},
      {"calls, globals, tables, references",
       testing::wat(R"((module
          (type $v (func))
          (import "env" "g" (global $gi i32))
          (global $g (mut i32) (i32.const 0))
          (table $t 2 funcref)
          (table $x 1 externref)
          (elem $seg func $h)
          (func $h)
          (func (param externref) (result i32)
            call $h
            i32.const 0
            call_indirect (type $v)
            global.get $gi
            global.set $g
            i32.const 0
            table.get $t
            drop
            i32.const 0
            ref.null func
            table.set $t
            table.size $x
            drop
            ref.null extern
            i32.const 1
            table.grow $x
            drop
            i32.const 0 ref.null extern i32.const 1 table.fill $x
            i32.const 0 i32.const 0 i32.const 1 table.init $t $seg
            elem.drop $seg
            i32.const 0 i32.const 0 i32.const 1 table.copy $t $t
            ref.func $h
            ref.is_null
            drop
            local.get 0
            ref.null extern
            i32.const 1
            select (result externref)
            drop
            i32.const 1 i32.const 2 i32.const 0 select)))"),
       "call $f0\n"
       "i32.const 0\ncall_indirect $tab0 (type $t0)\n"
       "global.get $g0\nglobal.set $g1\n"
       "i32.const 0\ntable.get $tab0\ndrop\n"
       "i32.const 0\nref.null func\ntable.set $tab0\n"
       "table.size $tab1\ndrop\n"
       "ref.null extern\ni32.const 1\ntable.grow $tab1\ndrop\n"
       "i32.const 0\nref.null extern\ni32.const 1\ntable.fill $tab1\n"
       "i32.const 0\ni32.const 0\ni32.const 1\ntable.init $tab0 $e0\n"
       "elem.drop $e0\n"
       "i32.const 0\ni32.const 0\ni32.const 1\ntable.copy $tab0 $tab0\n"
       "ref.func $f0\nref.is_null\ndrop\n"
       "local.get 0\nref.null extern\ni32.const 1\nselect (result externref)\ndrop\n"
       "i32.const 1\ni32.const 2\ni32.const 0\nselect\n"},
      {"legacy exception handling",
       testing::wat(R"((module
          (tag $e (param i32))
          (func (result i32)
            try (result i32)
              i32.const 2
            catch $e
            catch_all
              i32.const 3
            end
            drop
            try
              try
                nop
              delegate 0
            catch_all
              rethrow 0
            end
            i32.const 4)))",
                    Features::All),
       "try (result i32)\n"
       "  i32.const 2\n"
       "catch $tag0\n"
       "catch_all\n"
       "  i32.const 3\n"
       "end\n"
       "drop\n"
       "try\n"
       "  try\n"
       "    nop\n"
       "  delegate 0\n"
       "catch_all\n"
       "  rethrow 0\n"
       "end\n"
       "i32.const 4\n"},
      {"try_table and exnref",
       try_table_module(),
       "block\n"
       "  block (result i32)\n"
       "    try_table (catch $tag0 0) (catch_all 1)\n"
       "      i32.const 1\n"
       "      throw $tag0\n"
       "    end\n"
       "    i32.const 0\n"
       "  end\n"
       "  return\n"
       "end\n"
       "block (result exnref)\n"
       "  block (type $t2)\n"
       "    try_table (catch_ref $tag0 0) (catch_all_ref 1)\n"
       "    end\n"
       "    unreachable\n"
       "  end\n"
       "  throw_ref\n"
       "end\n"
       "throw_ref\n"},
      {"SIMD and atomics",
       testing::wat(R"((module
          (memory 1 1 shared)
          (func (param v128) (result v128)
            local.get 0
            local.get 0
            i8x16.shuffle 0 17 2 19 4 21 6 23 8 25 10 27 12 29 14 31
            i32x4.extract_lane 3
            drop
            i32.const 0
            local.get 0
            v128.load8_lane offset=2 5
            drop
            i32.const 0
            i32.const 1
            i32.atomic.rmw.add offset=4
            drop
            atomic.fence
            i32.const 0
            i32.const 1
            memory.atomic.notify
            drop
            local.get 0)))",
                    Features::All),
       "local.get 0\nlocal.get 0\n"
       "i8x16.shuffle 0 17 2 19 4 21 6 23 8 25 10 27 12 29 14 31\n"
       "i32x4.extract_lane 3\ndrop\n"
       "i32.const 0\nlocal.get 0\nv128.load8_lane offset=2 5\ndrop\n"
       "i32.const 0\ni32.const 1\ni32.atomic.rmw.add offset=4\ndrop\n"
       "atomic.fence\n"
       "i32.const 0\ni32.const 1\nmemory.atomic.notify\ndrop\n"
       "local.get 0\n"},
  };
}

TEST(Printer, PrintsBodiesReadFromModules) {
  for (const PrintCase& c : print_cases()) {
    SCOPED_TRACE(c.name);
    auto m = testing::read(c.module);
    ASSERT_TRUE(m);
    // The body under test is that of the last local function; a case may define others before it,
    // as the one with calls does with $h.
    FuncHandle f = m->local_function_handles().back();
    std::string printed = print_function(*m, f);
    EXPECT_EQ(printed, c.expected);
    // Deterministic, and unchanged by a round trip through the writer.
    EXPECT_EQ(print_function(*m, f), printed);
    // The handle f is used again on the module read back. That works because nothing is removed in
    // between, so the function keeps its index.
    auto again = testing::read(write_module(*m));
    ASSERT_TRUE(again);
    EXPECT_EQ(print_function(*again, f), printed);
  }
}

// Bodies made through Body: the writer's local numbering (parameters,
// declared, added, then unlisted locals where the code first names them)
// and the typed-reference instructions that wat2wasm 1.0.32 cannot write.
TEST(Printer, PrintsMadeBodiesWithTheWritersLocalNumbering) {
  // $f is function 0, with its i32 parameter as local 0 and its declared i64 as local 1. Type 0
  // serves as the signature of $f and as the type that the call instructions below name.
  auto m = testing::read(testing::wat(R"((module
      (type $t (func (param i32) (result i32)))
      (table 1 funcref)
      (func $f (type $t) (local i64) local.get 0))
  )"));
  ASSERT_TRUE(m);
  FuncHandle f = m->local_function_handles()[0];
  // Passing f puts the local on the function's list, where it gets number 2 after the parameter
  // and the declared i64. The next one is made without a function, so it is on no list and takes
  // number 3, after the listed ones. That is why the first local.get prints 3 although local 2 is
  // read later.
  LocalHandle added = m->add_local(f, ValueType::f32());
  LocalHandle unlisted = m->add_local(ValueType::f64());
  const ValueType params[] = {ValueType::i32()};
  const ValueType results[] = {ValueType::i32()};
  Body body = m->make_body(params, results);
  TypeHandle t(0);
  // add_seq makes the sequence, but nothing leads to it until a Block instruction in the entry
  // sequence names it. The instruction refers to it by handle, so it can be filled afterwards.
  SeqHandle outer = body.add_seq(BlockType(ValueType::i32()), SeqKind::Block);
  body.append(body.entry(), body.make_label(Op::Block, outer));
  body.append(outer, body.make_local(Op::LocalGet, unlisted));
  body.append(outer, Instr{Op::Drop, 0, 0});
  body.append(outer, body.make_local(Op::LocalGet, added));
  body.append(outer, Instr{Op::Drop, 0, 0});
  body.append(outer, body.make_local(Op::LocalGet, m->param(f, 0)));
  body.append(outer, body.make_heap(Op::RefNull, HeapType(t)));
  // Branch targets are given as sequences and printed as depths. Seen from inside outer, outer
  // itself is 0 and the entry sequence is 1, as the br below shows.
  body.append(outer, body.make_label(Op::BrOnNull, outer));
  body.append(outer, Instr{Op::RefAsNonNull, 0, 0});
  body.append(outer, body.make_label(Op::BrOnNonNull, outer));
  body.append(outer, body.make_label(Op::Br, body.entry()));
  Immediates call_ref;
  call_ref.index = t.id;
  body.append(body.entry(), body.make(Op::ReturnCallRef, call_ref));
  // Here index is the type and index2 the table, while the text has the table first: $tab0 (type
  // $t0).
  Immediates indirect;
  indirect.index = t.id;
  indirect.index2 = 0;
  body.append(body.entry(), body.make(Op::ReturnCallIndirect, indirect));
  body.append(body.entry(), body.make_func(Op::ReturnCall, f));
  // The body is moved into the module and must not be used after this. It has to be there for
  // printing, as the numbers of the listed locals come from the function.
  m->set_body(f, std::move(body));

  EXPECT_EQ(print_function(*m, f),
            "block (result i32)\n"
            "  local.get 3\n"
            "  drop\n"
            "  local.get 2\n"
            "  drop\n"
            "  local.get 0\n"
            "  ref.null $t0\n"
            "  br_on_null 0\n"
            "  ref.as_non_null\n"
            "  br_on_non_null 0\n"
            "  br 1\n"
            "end\n"
            "return_call_ref $t0\n"
            "return_call_indirect $tab0 (type $t0)\n"
            "return_call $f0\n");
}

TEST(Printer, MarksLabelsThatNameNoEnclosingSequence) {
  auto m = testing::read(testing::wat("(module (func))"));
  ASSERT_TRUE(m);
  // The entry sequence has id 0, so a becomes 1 and b becomes 2.
  Body body = m->make_body({}, {});
  SeqHandle a = body.add_seq(BlockType(), SeqKind::Block);
  SeqHandle b = body.add_seq(BlockType(), SeqKind::Block);
  body.append(body.entry(), body.make_label(Op::Block, a));
  body.append(body.entry(), body.make_label(Op::Block, b));
  body.append(b, body.make_label(Op::Br, a));  // a is closed here
  FuncHandle f = m->local_function_handles()[0];
  m->set_body(f, std::move(body));
  // Inside b the open sequences are b and the entry, so no depth can stand for a. The printer
  // writes the sequence's id after a question mark and goes on, which keeps it usable on a body
  // that is not valid.
  EXPECT_EQ(print_function(*m, f), "block\nend\nblock\n  br ?seq1\nend\n");
}

TEST(Printer, PrintsRecordedOffsets) {
  auto m = testing::read(testing::wat("(module (func (result i32) i32.const 1 i32.const 2 i32.add))"));
  ASSERT_TRUE(m);
  FuncHandle f = m->local_function_handles()[0];
  // Instructions from the reader carry their offset in the module; the two appended here have none
  // and print as @-. The drop takes the sum and the constant puts an i32 back, so the function
  // still has its result.
  m->body(f).append(m->body(f).entry(), Instr{Op::Drop, 0, 0});
  m->body(f).append(m->body(f).entry(), m->body(f).make_i32(3));
  // Offsets are off by default, as the expected texts of the other tests show. An i32.const with a
  // small value takes two bytes, opcode and value, so the lines go from 24 to 26 and 28.
  PrintOptions options;
  options.offsets = true;
  // Header 8, type section 7, function section 4, code section id, size
  // and count 3, body size 1, locals 1: code starts at 24.
  EXPECT_EQ(print_function(*m, f, options),
            "i32.const 1 ;; @24\ni32.const 2 ;; @26\ni32.add ;; @28\ndrop ;; @-\ni32.const 3 ;; @-\n");
}

// Printed floats are read back by wat2wasm to the same bits.
TEST(Printer, FloatsReadBackToTheSameBits) {
  // The values are bit patterns because comparing floats would take -0 for 0 and find a NaN
  // different from itself. 0x80000000, for example, is -0: equal to 0 as a float but not as bits.
  const uint32_t f32s[] = {0x3f800000, 0x80000000, 0x00000001, 0x7f7fffff, 0x3dcccccd, 0x7fc00000,
                           0xffc00000, 0x7f800001, 0x7fbfffff, 0xff800000, 0x4b000001, 0x00800000};
  const uint64_t f64s[] = {0x3ff0000000000000, 0x8000000000000000, 0x0000000000000001, 0x7fefffffffffffff,
                           0x3fb999999999999a, 0x7ff8000000000000, 0x7ff0000000000001, 0xfff0000000000000,
                           0x4330000000000001, 0x0010000000000000, 0x400921fb54442d18};
  // A Body without a module is enough, since print_instr takes nothing but the body and the
  // instruction.
  Body body;
  for (uint32_t bits : f32s) {
    Immediates imm;
    imm.value = bits;
    body.append(body.entry(), body.make(Op::F32Const, imm));
  }
  for (uint64_t bits : f64s) {
    Immediates imm;
    imm.value = bits;
    body.append(body.entry(), body.make(Op::F64Const, imm));
  }
  std::string text = "(module (func\n";
  // A drop follows each constant so that the function ends with an empty stack, as its type () ->
  // () asks. print_instr does not end the line, hence the newline added here.
  for (const Instr& in : body.instrs(body.entry())) text += print_instr(body, in) + "\ndrop\n";
  text += "))";
  auto m = testing::read(testing::wat(text));
  ASSERT_TRUE(m);
  const Body& back = m->body(m->local_function_handles()[0]);
  std::vector<uint64_t> got;
  // Skips the drops that were added around the constants. unpack gives the value in the form that
  // make took, so the bits can be compared directly.
  for (const Instr& in : back.instrs(back.entry()))
    if (in.op != Op::Drop) got.push_back(back.unpack(in).value);
  // The f32 patterns are widened to 64 bits so that both arrays fit one list, in the order in
  // which they were appended. Comparing whole lists also finds a constant that is lost or moved.
  std::vector<uint64_t> want(std::begin(f32s), std::end(f32s));
  want.insert(want.end(), std::begin(f64s), std::end(f64s));
  EXPECT_EQ(got, want) << text;
}

TEST(Printer, PrintsOneInstructionWithHandles) {
  Body body;
  // Sequences are numbered in the order they are made, after the entry, which is 0: the block is
  // 1, the try body 4 and the handler 5. Adding one in between changes the expected texts.
  SeqHandle block = body.add_seq(BlockType(ValueType::i32()), SeqKind::Block);
  // Makes two sequences and returns the first, the then arm, here 2. The else arm is 3, which is
  // how the if prints two ids although its label names one.
  SeqHandle then_arm = body.add_if_arms(BlockType());
  SeqHandle try_body = body.add_seq(BlockType(), SeqKind::TryBody);
  SeqHandle handler = body.add_seq(BlockType(), SeqKind::Handler);
  Immediates try_imm;
  try_imm.index = try_body.id;
  // For Catch the sequence is the handler; for Delegate it is the target that the exception goes
  // to, and the tag is left empty, so the text shows just the sequence.
  const CatchClause clauses[] = {{CatchKind::Catch, TagHandle(2), handler},
                                 {CatchKind::Delegate, TagHandle(), body.entry()}};
  try_imm.catches = clauses;
  Immediates table;
  // The labels are sequence ids with the default target last, so the text ends in seq0, the entry.
  const uint32_t labels[] = {block.id, body.entry().id};
  table.labels = labels;
  struct Row {
    const char* name;
    Instr instr;
    const char* expected;
  };
  // A single instruction comes without nesting to count or a function to number locals by, so
  // handles are printed as they are: br_if seq1 where print_function would give a depth, and $l7
  // where it would give a number. Instructions that hold sequences show the ids after ;; and not
  // the contents.
  const Row rows[] = {
      {"local", body.make_local(Op::LocalTee, LocalHandle(7)), "local.tee $l7"},
      {"label", body.make_label(Op::BrIf, block), "br_if seq1"},
      {"block", body.make_label(Op::Block, block), "block (result i32) ;; seq1"},
      {"if", body.make_label(Op::If, then_arm), "if ;; seq2 ;; seq3"},
      {"try", body.make(Op::Try, try_imm), "try ;; seq4 (catch $tag2 seq5) (delegate seq0)"},
      {"br_table", body.make(Op::BrTable, table), "br_table seq1 seq0"},
      {"call", body.make_func(Op::Call, FuncHandle(9)), "call $f9"},
      {"i32.const", body.make_i32(-1), "i32.const -1"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(print_instr(body, r.instr), r.expected);
  }
}

}  // namespace
}  // namespace zarvane::wasm
