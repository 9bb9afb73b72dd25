// Removal of unused items: what the roots reach stays, the rest goes.
#include "zarvane/wasm/remove_unused.h"

#include <gtest/gtest.h>

#include "test_support.h"
#include "zarvane/wasm/threads.h"

namespace zarvane::wasm {
namespace {

using testing::Features;

// The roots here are the export, the start function and the two active segments. The rest stays
// only if a chain from one of them reaches it: $exported leads to $imp_used, $g_used and
// $passive_used, $start to $tag_used, and the active element segment to $via_elem. $dead_caller
// calls itself and $dead, which must save neither.
TEST(RemoveUnused, KeepsWhatTheRootsReach) {
  auto m = testing::read(testing::wat(R"((module
      (type $void (func))
      (type $ret_i32 (func (result i32)))
      (type $unused_t (func (param f64)))
      (type $tag_t (func (param i32)))
      (type $tag_unused_t (func (param i64)))
      (import "env" "used" (func $imp_used (type $ret_i32)))
      (import "env" "unused" (func $imp_unused (type $void)))
      (import "env" "g" (global $gi_unused i32))
      (import "env" "mem" (memory 1))
      (table $t 1 funcref)
      (table $t_unused 1 externref)
      (memory $m_unused 1)
      (global $g_used (mut i32) (i32.const 0))
      (global $g_unused i64 (i64.const 0))
      (tag $tag_used (type $tag_t))
      (tag $tag_unused (type $tag_unused_t))
      (elem (table $t) (i32.const 0) func $via_elem)
      (elem $passive_unused func $x)
      (data (memory 0) (i32.const 0) "a")
      (data $passive_unused "p")
      (data $passive_used "q")
      (export "e" (func $exported))
      (start $start)
      (func $exported (type $ret_i32)
        call $imp_used
        global.get $g_used
        i32.add
        i32.const 0 i32.const 0 i32.const 1 memory.init $passive_used)
      (func $start (type $void) i32.const 1 throw $tag_used)
      (func $via_elem (type $ret_i32) i32.const 1)
      (func $dead (type $void))
      (func $dead_caller (type $void) call $dead call $dead_caller)
      (func $x (type $void)))
  )",
                                      Features::All));
  ASSERT_TRUE(m);
  remove_unused_items(*m);

  struct Row {
    const char* name;
    bool live;
    bool expected;
  };
  // The live flags are read while this array is built, so it has to stand after the removal.
  // Handles keep their numbers through it, so the rows use the indices of the input: functions 0
  // and 1 are the imports, 2 is $exported, and so on down to $x at 7.
  const Row rows[] = {
      {"imported function that is called", m->function_live(FuncHandle(0)), true},
      {"imported function nothing calls", m->function_live(FuncHandle(1)), false},
      {"exported function", m->function_live(FuncHandle(2)), true},
      {"start function", m->function_live(FuncHandle(3)), true},
      {"function only in an active element segment", m->function_live(FuncHandle(4)), true},
      {"unreferenced function", m->function_live(FuncHandle(5)), false},
      {"function only called by an unreferenced one", m->function_live(FuncHandle(6)), false},
      {"function only in a passive unused segment", m->function_live(FuncHandle(7)), false},
      {"table of an active segment", m->table_live(TableHandle(0)), true},
      {"unreferenced table", m->table_live(TableHandle(1)), false},
      {"memory of an active data segment", m->memory_live(MemoryHandle(0)), true},
      {"unreferenced memory", m->memory_live(MemoryHandle(1)), false},
      {"imported global nothing reads", m->global_live(GlobalHandle(0)), false},
      {"global read by a kept function", m->global_live(GlobalHandle(1)), true},
      {"unreferenced global", m->global_live(GlobalHandle(2)), false},
      {"tag thrown by a kept function", m->tag_live(TagHandle(0)), true},
      {"unreferenced tag", m->tag_live(TagHandle(1)), false},
      {"active element segment", m->elem_live(ElemHandle(0)), true},
      {"unreferenced passive element segment", m->elem_live(ElemHandle(1)), false},
      {"active data segment", m->data_live(DataHandle(0)), true},
      {"unreferenced passive data segment", m->data_live(DataHandle(1)), false},
      {"passive data segment of a kept memory.init", m->data_live(DataHandle(2)), true},
      {"type of kept functions", m->type_live(TypeHandle(0)), true},
      {"type of the kept function type", m->type_live(TypeHandle(1)), true},
      {"unreferenced type", m->type_live(TypeHandle(2)), false},
      {"type of a kept tag", m->type_live(TypeHandle(3)), true},
      {"type of a removed tag", m->type_live(TypeHandle(4)), false},
      {"import of a kept function", m->import_live(m->find_import("env", "used")), true},
      {"import of a kept memory", m->import_live(m->find_import("env", "mem")), true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.live, r.expected);
  }
  // The unused imports are gone, not only their items.
  EXPECT_FALSE(m->find_import("env", "unused").valid());
  EXPECT_FALSE(m->find_import("env", "g").valid());
  testing::write_checked(*m);
}

// A declarative segment is no root: it allows ref.func on the functions it lists but does not keep
// them. Functions are numbered $kept 0, $in_table 1, $dead 2, $dead_target 3; the one ref.func of
// $dead_target is in $dead, which nothing reaches.
TEST(RemoveUnused, DeclarativeSegmentsStayWhileTheyDeclareWhatStays) {
  auto m = testing::read(testing::wat(R"((module
      (table 1 funcref)
      (elem $both declare func $kept $dead_target)
      (elem $active (i32.const 0) func $in_table)
      (elem $only_dead declare func $dead_target)
      (func $kept (export "f") ref.func $kept drop)
      (func $in_table)
      (func $dead ref.func $dead_target drop)
      (func $dead_target)))",
                                      Features::Default, true));
  ASSERT_TRUE(m);
  remove_unused_items(*m);
  EXPECT_TRUE(m->elem_live(ElemHandle(0)));
  // The segment stays, but its list shrinks from two functions to one, as $dead_target is removed.
  // $only_dead listed nothing else, so it goes as a whole.
  EXPECT_EQ(m->elem(ElemHandle(0)).funcs, std::vector<FuncHandle>{FuncHandle(0)});
  EXPECT_TRUE(m->elem_live(ElemHandle(1)));
  EXPECT_FALSE(m->elem_live(ElemHandle(2)));
  EXPECT_FALSE(m->function_live(FuncHandle(3)));
  // In its place, with its name, and no further declaration.
  const std::string text = testing::wasm2wat(testing::write_checked(*m));
  // The searched text spans two lines, so it checks the order of the segments as well as the
  // shortened list.
  EXPECT_NE(text.find("(elem $both declare func $kept)\n  (elem $active (i32.const 0) func $in_table)"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("only_dead"), std::string::npos) << text;
}

// Encoded bodies are not decoded again: the reader noted what each names.
// Both forms must keep the same items, for names in fast and slow paths of
// the validator alike.
TEST(RemoveUnused, EncodedBodiesAndTreesKeepTheSameItems) {
  // The single function names some items of each kind and leaves at least one of each unnamed, so
  // both keeping too much and keeping too little are noticed. Type $pair is named by a block
  // alone, $g1 is written but not read, and $d1 and $p0 appear only in drop instructions; these
  // count as uses too.
  const std::string text = R"((module
      (type $void (func))
      (type $pair (func (param i32) (result i32 i32)))
      (type $unused (func (param f32)))
      (table $t0 1 funcref)
      (table $t1 1 funcref)
      (table $t2 1 externref)
      (memory $m0 1)
      (memory $m1 1)
      (memory $m2 1)
      (global $g0 (mut i32) (i32.const 0))
      (global $g1 (mut i32) (i32.const 0))
      (global $g2 i32 (i32.const 0))
      (tag $e0 (param i32))
      (tag $e1)
      (elem $p0 func $f)
      (elem $p1 func $f)
      (data $d0 "a")
      (data $d1 "b")
      (export "f" (func $f))
      (func $f
        global.get $g0 global.set $g1
        i32.const 0 i32.load $m1 drop
        i32.const 0 f32.load $m0 drop
        i32.const 0 (block (type $pair) i32.const 1) drop drop
        i32.const 0 call_indirect $t1 (type $void)
        i32.const 0 table.get $t2 drop
        ref.null extern drop
        try catch $e1 end
        data.drop $d1
        elem.drop $p0))
  )";
  auto live_items = [&](bool trees) {
    auto m = testing::read(testing::wat(text, Features::All));
    EXPECT_TRUE(m);
    // The lambda returns a value, so it cannot use ASSERT. The empty result also fails the
    // comparison with the 18 expected flags.
    if (!m) return std::vector<bool>{};
    // Asking for a body turns it into a tree; the result itself is not needed. Without this step
    // the bodies stay encoded and the removal relies on what the reader noted.
    if (trees)
      for (FuncHandle f : m->local_function_handles()) m->body(f);
    remove_unused_items(*m);
    std::vector<bool> live;
    // The order of these loops is the order of the flags in the expected list below: tables,
    // memories, globals, tags, element segments, data segments, types. A new kind has to be added
    // in both places.
    for (uint32_t i = 0; i < 3; ++i) live.push_back(m->table_live(TableHandle(i)));
    for (uint32_t i = 0; i < 3; ++i) live.push_back(m->memory_live(MemoryHandle(i)));
    for (uint32_t i = 0; i < 3; ++i) live.push_back(m->global_live(GlobalHandle(i)));
    for (uint32_t i = 0; i < 2; ++i) live.push_back(m->tag_live(TagHandle(i)));
    for (uint32_t i = 0; i < 2; ++i) live.push_back(m->elem_live(ElemHandle(i)));
    for (uint32_t i = 0; i < 2; ++i) live.push_back(m->data_live(DataHandle(i)));
    for (uint32_t i = 0; i < 3; ++i) live.push_back(m->type_live(TypeHandle(i)));
    return live;
  };
  std::vector<bool> encoded = live_items(false);
  // Each call reads the module afresh, so the removal of one run cannot affect the other.
  EXPECT_EQ(encoded, live_items(true));
  // Tables 1, 2; memories 0, 1; globals 0, 1; tag 1; elem 0; data 1; types
  // void and pair.
  const std::vector<bool> expected = {false, true, true, true, true,  false, true, true, false,
                                      false, true, true, false, false, true,  true, true, false};
  EXPECT_EQ(encoded, expected);
}

}  // namespace
}  // namespace zarvane::wasm

namespace zarvane::wasm {
namespace {

// Long work lists are worked side by side on several threads: the same
// items stay as in order on one, through calls of functions found in the
// round before, bodies left as trees, and items only a body names.
TEST(RemoveUnused, ManyFunctionsKeepTheSameItemsSideBySide) {
  // Three functions to a chain make 15,000 that stay. Each fiftieth chain adds an unreachable $d,
  // 100 in all. A $d calls itself, so a removal that counted callers instead of walking from the
  // roots would keep it, and with it $g7 and $dead_tag.
  constexpr int kChains = 5000;
  std::string text = "(module\n  (type $v (func))\n";
  for (int g = 0; g < 8; ++g) text += "  (global $g" + std::to_string(g) + " (mut i32) (i32.const 0))\n";
  text += "  (table $t 1 funcref)\n  (tag $e)\n  (tag $dead_tag)\n";
  for (int i = 0; i < kChains; ++i) {
    const std::string n = std::to_string(i);
    // An exported root calls a second level, which calls a third.
    text += "  (func $a" + n + " (export \"a" + n + "\") call $b" + n + ")\n";
    text += "  (func $b" + n + " global.get $g" + std::to_string(i % 4) + " drop call $c" + n + ")\n";
    // The thrown tag and the table are each named in a single third-level function, $c7 and $c11,
    // so they are found only after the calls from $a and $b have been followed. Losing one
    // function on the way to them would change the result.
    text += "  (func $c" + n + (i % 3 == 0 ? " (local externref)" : "") +
            (i == 7 ? " throw $e" : i == 11 ? " i32.const 0 call_indirect $t (type $v)" : " nop") + ")\n";
    // Unreachable: called only by one another.
    if (i % 50 == 0) text += "  (func $d" + n + " global.get $g7 drop throw $dead_tag call $d" + n + ")\n";
  }
  text += ")";
  const testing::Bytes input = testing::wat(text, Features::All);
  ASSERT_FALSE(input.empty());
  std::vector<std::vector<bool>> live;
  std::vector<testing::Bytes> written;
  for (uint32_t threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    set_thread_count(threads);
    auto m = testing::read(input);
    ASSERT_TRUE(m);
    // Some bodies as trees, which are walked in order.
    const std::vector<FuncHandle> fns = m->local_function_handles();
    // Every seventh local function becomes a tree. As seven is no multiple of the chain length,
    // the choice falls on all three levels: positions 7, 14 and 21 are $a2, $b4 and $c6. Encoded
    // callers thus lead to trees and trees to encoded callees within one module.
    for (size_t k = 0; k < fns.size(); k += 7) m->body(fns[k]);
    remove_unused_items(*m);
    std::vector<bool> items;
    // One flag per function slot, then a tail of 11: eight globals, the table, two tags. The split
    // after the loop counts on this layout, so a change to the tail must change the 11 there as
    // well.
    for (uint32_t i = 0; i < m->function_slots(); ++i) items.push_back(m->function_live(FuncHandle(i)));
    for (uint32_t i = 0; i < 8; ++i) items.push_back(m->global_live(GlobalHandle(i)));
    items.push_back(m->table_live(TableHandle(0)));
    for (uint32_t i = 0; i < 2; ++i) items.push_back(m->tag_live(TagHandle(i)));
    live.push_back(std::move(items));
    // The output is kept beside the flags, as the two runs must agree in the bytes written and not
    // just in what is live.
    written.push_back(testing::write_checked(*m, false));
  }
  set_thread_count(0);
  // From here on one list is enough, since the two are known to be equal.
  ASSERT_EQ(live[0], live[1]);
  EXPECT_TRUE(written[0] == written[1]);
  // Every chain stays, the dead functions go; globals 0 to 3, the table
  // and the thrown tag stay.
  const std::vector<bool>& items = live[0];
  const size_t functions = items.size() - 11;
  size_t kept = 0;
  // Each live flag adds 1. The sum must be 3 * 5000 = 15,000 out of 15,100 functions, so the 100
  // dead ones are exactly what is missing if the chains are whole.
  for (size_t i = 0; i < functions; ++i) kept += items[i];
  EXPECT_EQ(kept, size_t{3} * kChains);
  const std::vector<bool> others(items.end() - 11, items.end());
  // $b reads global i % 4, hence 0 to 3. Globals 4 to 6 are named nowhere and 7 only by the dead
  // functions, like $dead_tag at the end.
  EXPECT_EQ(others, (std::vector<bool>{true, true, true, true, false, false, false, false, true, true, false}));
}

}  // namespace
}  // namespace zarvane::wasm
