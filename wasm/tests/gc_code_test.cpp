// Code of garbage collection: every kind of immediate through the tree and
// back, the text of the instructions, constant expressions that allocate,
// and the operand types an unreachable stack gives.
#include <gtest/gtest.h>

#include "test_support.h"
#include "type_bytes.h"
#include "zarvane/wasm/printer.h"
#include "zarvane/wasm/reader.h"
#include "zarvane/wasm/writer.h"

namespace zarvane::wasm {
namespace {

using namespace testing::types;
using testing::ByteBuilder;
using testing::Bytes;

ReadOptions plain() {
  ReadOptions options;
  options.add_processed_by = false;
  return options;
}

// t0 sub struct (mut i32) i8; t1 sub t0 with an anyref more; t2 array
// (mut i32); t3 array i8; t4 array (mut (ref null 0)); t5 (anyref) -> ().
std::initializer_list<ByteBuilder> gc_types() {
  static const ByteBuilder t0 = sub(false, std::nullopt, struct_type({field(byte(kI32), true), field(byte(kI8))}));
  static const ByteBuilder t1 =
      sub(false, 0, struct_type({field(byte(kI32), true), field(byte(kI8)), field(byte(kAnyRef))}));
  static const ByteBuilder t2 = array_type(field(byte(kI32), true));
  static const ByteBuilder t3 = array_type(field(byte(kI8)));
  static const ByteBuilder t4 = array_type(field(ref(0, true), true));
  static const ByteBuilder t5 = func_type({byte(kAnyRef)}, {});
  static const std::initializer_list<ByteBuilder> all = {t0, t1, t2, t3, t4, t5};
  return all;
}

// One function of type t5 with this code, a passive data segment and a
// passive element segment of (ref null 0).
Bytes gc_function(const ByteBuilder& code) {
  ByteBuilder segments;
  segments.section(9, ByteBuilder{0x01, 0x05, 0x63, 0x00, 0x01, 0xd0, 0x00, 0x0b}).section(12, ByteBuilder{0x01});
  Bytes m = module(gc_types(), {{5, code}}, segments);
  ByteBuilder out;
  out.raw(m).section(11, ByteBuilder{0x01, 0x01, 0x02, 'a', 'b'});
  return out.bytes();
}

// Every instruction of garbage collection, and every immediate kind, with
// branches across nested blocks.
ByteBuilder every_gc_instruction() {
  return ByteBuilder{
      0x00,                                // no locals
      0x20, 0x00, 0xfb, 0x14, 0x01, 0x1a,  // ref.test (ref 1), drop
      0x20, 0x00, 0xfb, 0x15, 0x6c, 0x1a,  // ref.test i31ref, drop
      0x20, 0x00, 0xfb, 0x17, 0x00, 0x1a,  // ref.cast (ref null 0), drop
      0x20, 0x00, 0xfb, 0x16, 0x6b, 0x1a,  // ref.cast (ref struct), drop
      0x41, 0x01, 0x41, 0x02, 0xfb, 0x00, 0x00, 0x1a,              // struct.new 0, drop
      0xfb, 0x01, 0x01, 0xfb, 0x03, 0x01, 0x01, 0x1a,              // struct.new_default 1, struct.get_s 1 1
      0xfb, 0x01, 0x00, 0xfb, 0x04, 0x00, 0x01, 0x1a,              // struct.get_u 0 1
      0xfb, 0x01, 0x00, 0xfb, 0x02, 0x00, 0x00, 0x1a,              // struct.get 0 0
      0xfb, 0x01, 0x00, 0x41, 0x05, 0xfb, 0x05, 0x00, 0x00,        // struct.set 0 0
      0x41, 0x07, 0x41, 0x03, 0xfb, 0x06, 0x02, 0xfb, 0x0f, 0x1a,  // array.new 2, array.len
      0x41, 0x01, 0x41, 0x02, 0xfb, 0x08, 0x02, 0x02, 0x1a,        // array.new_fixed 2 2
      0x41, 0x00, 0x41, 0x01, 0xfb, 0x09, 0x03, 0x00,              // array.new_data 3 0
      0x41, 0x00, 0xfb, 0x0c, 0x03, 0x1a,                          // array.get_s 3
      0x41, 0x00, 0x41, 0x01, 0xfb, 0x0a, 0x04, 0x00, 0x1a,        // array.new_elem 4 0
      0x41, 0x01, 0xfb, 0x07, 0x02, 0x41, 0x00, 0xfb, 0x0b, 0x02, 0x1a,  // array.new_default 2, array.get 2
      0x41, 0x01, 0xfb, 0x07, 0x02, 0x41, 0x00, 0x41, 0x09, 0xfb, 0x0e, 0x02,  // array.set 2
      0x41, 0x01, 0xfb, 0x07, 0x02, 0x41, 0x00, 0x41, 0x09, 0x41, 0x01, 0xfb, 0x10, 0x02,  // array.fill 2
      0x41, 0x01, 0xfb, 0x07, 0x02, 0x41, 0x00, 0x41, 0x01, 0xfb, 0x07, 0x02, 0x41, 0x00, 0x41, 0x01,
      0xfb, 0x11, 0x02, 0x02,  // array.copy 2 2
      0x41, 0x01, 0xfb, 0x07, 0x02, 0x41, 0x00, 0x41, 0x00, 0x41, 0x01, 0xfb, 0x12, 0x02, 0x00,  // array.init_data
      0x41, 0x01, 0xfb, 0x07, 0x04, 0x41, 0x00, 0x41, 0x00, 0x41, 0x01, 0xfb, 0x13, 0x04, 0x00,  // array.init_elem
      0x20, 0x00, 0xfb, 0x1b, 0xfb, 0x1a, 0x1a,        // extern.convert_any, any.convert_extern
      0x41, 0x05, 0xfb, 0x1c, 0xfb, 0x1d, 0x1a,        // ref.i31, i31.get_s
      0x41, 0x05, 0xfb, 0x1c, 0xfb, 0x1e, 0x1a,        // ref.i31, i31.get_u
      0xfb, 0x01, 0x00, 0xfb, 0x01, 0x00, 0xd3, 0x1a,  // ref.eq
      0xd0, 0x00, 0x1a,                                // ref.null 0
      0x02, 0x6e,                                      // block (result anyref)
      0x02, 0x6e,                                      //   block (result anyref)
      0x20, 0x00,                                      //     local.get 0
      0xfb, 0x18, 0x01, 0x01, 0x6e, 0x00,              //     br_on_cast 1 anyref (ref 0)
      0xfb, 0x19, 0x01, 0x00, 0x6e, 0x01,              //     br_on_cast_fail 0 anyref (ref 1)
      0x0b,                                            //   end
      0x0b,                                            // end
      0x1a,                                            // drop
      0x0b};
}

TEST(GcCode, TreesWriteEveryInstructionAsRead) {
  Bytes input = gc_function(every_gc_instruction());
  auto m = testing::read(input, plain());
  ASSERT_TRUE(m);
  // Made into trees, the bodies come out as they went in.
  for (FuncHandle f : m->local_function_handles()) m->body(f);
  EXPECT_EQ(testing::hex(write_module(*m)), testing::hex(input));
  testing::write_checked(*m, false);
}

TEST(GcCode, PrintsTheImmediates) {
  auto m = testing::read(gc_function(ByteBuilder{
                             0x00, 0x02, 0x6e, 0x02, 0x6e, 0x20, 0x00,  // block block local.get 0
                             0xfb, 0x18, 0x03, 0x01, 0x6e, 0x62, 0x00,  // br_on_cast 1 anyref (ref null (exact 0))
                             0xfb, 0x19, 0x01, 0x00, 0x6e, 0x01,        // br_on_cast_fail 0 anyref (ref 1)
                             0x0b, 0x0b,                                // end end
                             0xfb, 0x17, 0x6b, 0x1a,                    // ref.cast structref, drop
                             0x41, 0x01, 0x41, 0x02, 0xfb, 0x08, 0x02, 0x02,  // array.new_fixed 2 2
                             0x41, 0x00, 0x41, 0x00, 0x41, 0x01, 0xfb, 0x12, 0x02, 0x00,  // array.init_data 2 0
                             0xfb, 0x01, 0x00, 0xfb, 0x04, 0x00, 0x01, 0x1a,  // struct.new_default 0, struct.get_u 0 1
                             0xd0, 0x62, 0x01, 0x1a,                          // ref.null (exact 1)
                             0x0b}),
                         plain());
  ASSERT_TRUE(m);
  EXPECT_EQ(print_function(*m, FuncHandle(0)),
            "block (result anyref)\n"
            "  block (result anyref)\n"
            "    local.get 0\n"
            "    br_on_cast 1 anyref (ref null (exact $t0))\n"
            "    br_on_cast_fail 0 anyref (ref $t1)\n"
            "  end\n"
            "end\n"
            "ref.cast structref\n"
            "drop\n"
            "i32.const 1\n"
            "i32.const 2\n"
            "array.new_fixed $t2 2\n"
            "i32.const 0\n"
            "i32.const 0\n"
            "i32.const 1\n"
            "array.init_data $t2 $d0\n"
            "struct.new_default $t0\n"
            "struct.get_u $t0 1\n"
            "drop\n"
            "ref.null (exact $t1)\n"
            "drop\n");
}

// An operand of an unreachable stack that an instruction required to be a
// reference is a reference of unknown type: it matches every reference type
// and no number.
TEST(GcCode, UnknownOperandsOfUnreachableCode) {
  struct Case {
    const char* name;
    ByteBuilder code;
    std::string error;  // empty when valid
  };
  const Case cases[] = {
      {"a reference made non-null", ByteBuilder{0x00, 0x00, 0xd4, 0xfb, 0x0f, 0x1a, 0x0b}, ""},
      {"a reference is no number", ByteBuilder{0x00, 0x00, 0xd4, 0x45, 0x1a, 0x0b},
       "i32.eqz: type mismatch: expected i32, found (ref bot)"},
      {"converted, then no number", ByteBuilder{0x00, 0x00, 0xfb, 0x1a, 0x45, 0x1a, 0x0b},
       "i32.eqz: type mismatch: expected i32, found (ref any)"},
      // Billions of operands below an unreachable stack cost nothing.
      {"array.new_fixed of four billion", ByteBuilder{0x00, 0x00, 0xfb, 0x08, 0x02}.u32(4000000000u).raw({0x1a, 0x0b}),
       ""},
      {"array.new_fixed without its operands", ByteBuilder{0x00, 0x41, 0x01, 0xfb, 0x08, 0x02, 0x03, 0x1a, 0x0b},
       "array.new_fixed: type mismatch: expected i32, found nothing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = read_module(gc_function(c.code), plain());
    if (c.error.empty()) {
      EXPECT_TRUE(m) << m.error().message();
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().what(), c.error);
    }
  }
}

// A value of a subtype that leaves a block, or stays on the stack past a
// br_if, has the type of the block's result or of the label from then on.
TEST(GcCode, ValuesTakeTheTypesOfBlocksAndLabels) {
  struct Case {
    const char* name;
    ByteBuilder code;
  };
  const Case cases[] = {
      {"block result", ByteBuilder{0x00, 0x02, 0x6d, 0x41, 0x01, 0xfb, 0x1c, 0x0b, 0xfb, 0x1d, 0x1a, 0x0b}},
      {"br_if", ByteBuilder{0x00, 0x02, 0x6d, 0x41, 0x01, 0xfb, 0x1c, 0x41, 0x00, 0x0d, 0x00, 0xfb, 0x1d, 0x1a, 0x00,
                            0x0b, 0x1a, 0x0b}},
      {"local.tee", ByteBuilder{0x01, 0x01, 0x6d, 0x41, 0x01, 0xfb, 0x1c, 0x22, 0x01, 0xfb, 0x1d, 0x1a, 0x0b}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = read_module(gc_function(c.code), plain());
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().what(), "i31.get_s: type mismatch: expected i31ref, found eqref");
  }
}

TEST(GcCode, ConstantExpressionsAllocate) {
  ByteBuilder globals{0x05,
                      // (ref 0): struct.new 0 (i32.const 1) (i32.const 2)
                      0x64, 0x00, 0x00, 0x41, 0x01, 0x41, 0x02, 0xfb, 0x00, 0x00, 0x0b,
                      // (ref i31): ref.i31 (i32.const 5)
                      0x64, 0x6c, 0x00, 0x41, 0x05, 0xfb, 0x1c, 0x0b,
                      // externref: extern.convert_any (ref.null none)
                      0x6f, 0x00, 0xd0, 0x71, 0xfb, 0x1b, 0x0b,
                      // (ref 2): array.new_fixed 2 2 (i32.const 1) (i32.const 2)
                      0x64, 0x02, 0x00, 0x41, 0x01, 0x41, 0x02, 0xfb, 0x08, 0x02, 0x02, 0x0b,
                      // (ref 1): struct.new_default 1
                      0x64, 0x01, 0x00, 0xfb, 0x01, 0x01, 0x0b};
  ByteBuilder elems{0x01, 0x05, 0x63, 0x00, 0x02,  // passive (ref null 0):
                    0xfb, 0x01, 0x00, 0x0b,         //   struct.new_default 0
                    0x23, 0x00, 0x0b};              //   global.get 0
  Bytes input = module(gc_types(), {}, ByteBuilder{}.section(6, globals).section(9, elems));
  auto m = testing::read(input, plain());
  ASSERT_TRUE(m);
  EXPECT_EQ(testing::hex(testing::write_checked(*m, false)), testing::hex(input));

  // Allocations from segments are not constant.
  ByteBuilder bad{0x01, 0x64, 0x02, 0x00, 0x41, 0x00, 0x41, 0x01, 0xfb, 0x09, 0x02, 0x00, 0x0b};
  auto rejected = read_module(module(gc_types(), {}, ByteBuilder{}.section(6, bad)));
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().what(), "array.new_data: constant expression required");
}

}  // namespace
}  // namespace zarvane::wasm
