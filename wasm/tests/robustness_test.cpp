// Robustness: deep nesting, huge counts and wide immediates are read,
// written and walked without recursion, huge allocations or crashes.
#include <gtest/gtest.h>

#include "test_support.h"
#include "zarvane/wasm/threads.h"
#include "zarvane/wasm/reader.h"
#include "zarvane/wasm/remove_unused.h"
#include "zarvane/wasm/validate.h"
#include "zarvane/wasm/writer.h"

namespace zarvane::wasm {
namespace {

using testing::Bytes;
using testing::ByteBuilder;

// A module with one exported function of type () -> () and the given code
// (local declarations and instructions).
Bytes exported_function(const ByteBuilder& code) {
  ByteBuilder m = testing::header();
  m.section(1, ByteBuilder{0x01, 0x60, 0x00, 0x00})
      .section(3, ByteBuilder{0x01, 0x00})
      .section(7, ByteBuilder{0x01}.name("f").raw({0x00, 0x00}))
      .section(10, ByteBuilder{0x01}.raw(testing::body(code)));
  return m.bytes();
}

// Reads the module, makes the tree of every function and checks it, writes
// it (which must give the input back: it has only shortest encodings and no
// producers section to update), and reads the output again.
void round_trip_through_the_tree(const Bytes& input) {
  ReadOptions options;
  options.add_processed_by = false;
  auto m = read_module(input, options);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_TRUE(write_module(*m) == input) << "the untouched module written differs from the input";
  for (FuncHandle f : m->local_function_handles()) {
    m->body(f);
    auto valid = validate_function(*m, f);
    EXPECT_TRUE(valid) << valid.error().message();
    uint32_t calls = 0;
    m->for_each_func_ref(f, [&](Op, FuncHandle) { ++calls; });
    EXPECT_EQ(calls, 0u);
  }
  Bytes out = write_module(*m);
  EXPECT_TRUE(out == input) << "the module written from its trees differs from the input";
  auto again = read_module(out, options);
  ASSERT_TRUE(again) << again.error().message();
  remove_unused_items(*again);
  EXPECT_TRUE(write_module(*again) == input) << "after removing unused items";
}

TEST(Robustness, HundredThousandNestedBlocks) {
  constexpr int kDepth = 100000;
  ByteBuilder code{0x00};
  for (int i = 0; i < kDepth; ++i) {
    switch (i % 3) {
      case 0: code.raw({0x02, 0x40}); break;        // block
      case 1: code.raw({0x03, 0x40}); break;        // loop
      default: code.raw({0x41, 0x00, 0x04, 0x40});  // i32.const 0, if
    }
  }
  code.raw({0x0c, 0x00});  // br 0 in the innermost
  for (int i = 0; i < kDepth; ++i) code.u8(0x0b);
  code.u8(0x0b);
  round_trip_through_the_tree(exported_function(code));
}

TEST(Robustness, BrTableWithHundredThousandTargets) {
  constexpr uint32_t kTargets = 100000;
  ByteBuilder code{0x00, 0x02, 0x40, 0x41, 0x00, 0x0e};  // block, i32.const 0, br_table
  code.u32(kTargets);
  for (uint32_t i = 0; i <= kTargets; ++i) code.u8(i % 2);  // the block and the function
  code.raw({0x0b, 0x0b});
  round_trip_through_the_tree(exported_function(code));
}

// Counts of 2^32-1 with 3 bytes left are rejected before anything is
// allocated for them.
TEST(Robustness, HugeCountsWithFewBytesLeft) {
  const ByteBuilder huge{0xff, 0xff, 0xff, 0xff, 0x0f};
  const ByteBuilder three{0x00, 0x00, 0x00};
  struct Row {
    const char* name;
    Bytes module;
    const char* message;
  };
  ByteBuilder in_body = ByteBuilder{0x00, 0x41, 0x00, 0x0e}.raw(huge).raw(three);  // br_table
  ByteBuilder select_types = ByteBuilder{0x00, 0x1c}.raw(huge).raw(three);         // select t
  const Row rows[] = {
      {"types", testing::header().section(1, ByteBuilder(huge).raw(three)), "length out of bounds at offset 10"},
      {"imports", testing::header().section(2, ByteBuilder(huge).raw(three)), "length out of bounds at offset 10"},
      {"functions", testing::header().section(3, ByteBuilder(huge).raw(three)), "length out of bounds at offset 10"},
      {"exports", testing::header().section(7, ByteBuilder(huge).raw(three)), "length out of bounds at offset 10"},
      {"element segments", testing::header().section(9, ByteBuilder(huge).raw(three)),
       "length out of bounds at offset 10"},
      {"data segments", testing::header().section(11, ByteBuilder(huge).raw(three)),
       "length out of bounds at offset 10"},
      {"function bodies", testing::header().section(10, ByteBuilder(huge).raw(three)),
       "length out of bounds at offset 10"},
      // The function section says one function; its body:
      {"br_table targets", exported_function(in_body), "length out of bounds in function 0 at offset 33"},
      {"select types", exported_function(select_types), "length out of bounds in function 0 at offset 31"},
      {"local groups", exported_function(ByteBuilder(huge).raw(three)),
       "length out of bounds in function 0 at offset 29"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto m = read_module(r.module);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), r.message);
  }
}

TEST(Robustness, HugeLocalDeclarations) {
  // One function declaring 2^32-1 locals; two groups of 2^31; and a hundred functions of 49,000 locals each, more than the
  // module's budget for locals.
  ByteBuilder hundred = testing::header();
  hundred.section(1, ByteBuilder{0x01, 0x60, 0x00, 0x00});
  ByteBuilder funcs{100};
  ByteBuilder bodies{100};
  for (int i = 0; i < 100; ++i) {
    funcs.u8(0x00);
    bodies.raw(testing::body(ByteBuilder{0x01}.u32(49000).raw({0x7f, 0x0b})));
  }
  hundred.section(3, funcs).section(10, bodies);
  struct Row {
    const char* name;
    Bytes module;
    const char* message;
  };
  const Row rows[] = {
      {"2^32-1 locals", exported_function(ByteBuilder{0x01, 0xff, 0xff, 0xff, 0xff, 0x0f, 0x7f, 0x0b}),
       "too many locals in function 0 at offset 35"},
      {"two groups of 2^31",
       exported_function(ByteBuilder{0x02, 0x80, 0x80, 0x80, 0x80, 0x08, 0x7f, 0x80, 0x80, 0x80, 0x80, 0x08, 0x7e, 0x0b}),
       "too many locals in function 0 at offset 35"},
      {"module budget", hundred.bytes(), "too many locals in the module in function 20 at offset 266"},
  };
  // On several threads the declarations are read side by side first.
  for (uint32_t threads : {1u, 4u})
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    SCOPED_TRACE(threads);
    set_thread_count(threads);
    auto m = read_module(r.module);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), r.message);
  }
  set_thread_count(0);
}

}  // namespace
}  // namespace zarvane::wasm
