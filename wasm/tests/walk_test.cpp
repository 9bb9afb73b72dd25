// The walking layer: which immediates are indices of which space, the orders
// the walkers visit a tree in, and the pool of worker threads.
#include "zarvane/wasm/walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "zarvane/wasm/threads.h"

namespace zarvane::wasm {
namespace {

using testing::Features;

// The "?" after the switch is returned just for a value that none of the cases names.
std::string space_name(IndexSpace s) {
  switch (s) {
    case IndexSpace::Func: return "func";
    case IndexSpace::Table: return "table";
    case IndexSpace::Memory: return "memory";
    case IndexSpace::Global: return "global";
    case IndexSpace::Type: return "type";
    case IndexSpace::Tag: return "tag";
    case IndexSpace::Data: return "data";
    case IndexSpace::Elem: return "elem";
    case IndexSpace::Local: return "local";
    case IndexSpace::Label: return "label";
    case IndexSpace::Field: return "field";
  }
  return "?";
}

// Joins the reported indices with single spaces in the order they are reported, so the expected
// strings fix that order as well as the spaces: a call_indirect with index 2 and index2 3 gives
// "type2 table3". An instruction without indices gives an empty string.
std::string indices(Op op, const Immediates& imm) {
  std::string out;
  for_each_index(op, imm, [&](IndexSpace s, uint32_t id) {
    if (!out.empty()) out += ' ';
    out += space_name(s) + std::to_string(id);
  });
  return out;
}

// Every space, lists and heap types included, for a sample of immediate
// kinds; the second index of a pair is told apart from a count.
TEST(IndexSpaces, EachImmediateKindNamesItsSpaces) {
  // The catch_all clause has no tag, so its default TagHandle must not show up: the two clauses
  // give "tag4 label1 label2".
  const CatchClause clauses[] = {{CatchKind::Catch, TagHandle(4), SeqHandle(1)},
                                 {CatchKind::CatchAll, TagHandle(), SeqHandle(2)}};
  const uint32_t targets[] = {3, 1, 0};
  // index2 stays 0 for instructions with a single index. It must not be reported there: call with
  // index 7 gives "func7" and nothing after it.
  auto imm = [](uint32_t index, uint32_t index2 = 0) {
    Immediates i;
    i.index = index;
    i.index2 = index2;
    return i;
  };
  Immediates block;
  block.block = BlockType(TypeHandle(6));
  // Copied from `block` so that the block type comes along; type 6 is then expected ahead of the
  // clauses' indices.
  Immediates try_table = block;
  try_table.catches = clauses;
  Immediates br_table;
  br_table.labels = targets;
  Immediates select;
  select.type = ValueType::ref(HeapType(TypeHandle(9)), true);
  Immediates ref_null;
  // externref is an abstract heap type and has no type index, so ref.null over it is expected to
  // report nothing.
  ref_null.type = ValueType::externref();
  // br_on_cast holds three indices at once: its label in `index`, and the type indices of its
  // source and target types in `type` and `type2`.
  Immediates cast = imm(2);
  cast.type = ValueType::ref(HeapType(TypeHandle(1)), true);
  cast.type2 = ValueType::ref(HeapType(TypeHandle(5)), false);
  struct Row {
    Op op;
    Immediates imm;
    const char* expected;
  };
  // The pairs use different numbers so that a swap of index and index2 shows. In array.new_fixed
  // the 40 is the element count, so "type2" stands alone.
  const Row rows[] = {
      {Op::Call, imm(7), "func7"},
      {Op::CallIndirect, imm(2, 3), "type2 table3"},
      {Op::TableInit, imm(5, 1), "elem5 table1"},
      {Op::TableCopy, imm(1, 2), "table1 table2"},
      {Op::MemoryInit, imm(4, 1), "data4 memory1"},
      {Op::MemoryCopy, imm(0, 1), "memory0 memory1"},
      {Op::I32Load, imm(2), "memory2"},
      {Op::GlobalSet, imm(8), "global8"},
      {Op::LocalTee, imm(3), "local3"},
      {Op::Throw, imm(1), "tag1"},
      {Op::DataDrop, imm(6), "data6"},
      {Op::StructGet, imm(2, 1), "type2 field1"},
      {Op::ArrayNewFixed, imm(2, 40), "type2"},
      {Op::ArrayCopy, imm(3, 4), "type3 type4"},
      {Op::Block, block, "type6"},
      {Op::TryTable, try_table, "type6 tag4 label1 label2"},
      {Op::BrTable, br_table, "label3 label1 label0"},
      {Op::SelectT, select, "type9"},
      {Op::RefNull, ref_null, ""},
      {Op::BrOnCast, cast, "label2 type1 type5"},
      {Op::I32Add, imm(0), ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(mnemonic(r.op)));
    EXPECT_EQ(indices(r.op, r.imm), r.expected);
  }
}

TEST(IndexSpaces, MapIndicesRewritesEveryIndexInPlace) {
  const CatchClause clauses[] = {{CatchKind::CatchRef, TagHandle(4), SeqHandle(1)}};
  Immediates imm;
  // The arguments after the handles make the heap type exact and the reference non-nullable. Both
  // differ from the common case, so a mapping that rebuilt the type from its index alone would be
  // caught below.
  imm.block = BlockType(ValueType::ref(HeapType(TypeHandle(2), true), false));
  imm.catches = clauses;
  // Declared outside the call, so it is still alive when the mapped `imm` is read below.
  IndexScratch scratch;
  // Each space is moved by a different amount, so an index mapped as if it belonged to another
  // space gives a wrong number: type 2 becomes 12, tag 4 becomes 24 and label 1 becomes 31.
  map_indices(Op::TryTable, imm, scratch, [](IndexSpace s, uint32_t id) {
    return s == IndexSpace::Type ? id + 10 : s == IndexSpace::Tag ? id + 20 : id + 30;
  });
  EXPECT_EQ(indices(Op::TryTable, imm), "type12 tag24 label31");
  // Exactness and nullability of the heap type survive the mapping.
  EXPECT_TRUE(imm.block.value().heap().exact());
  EXPECT_FALSE(imm.block.value().nullable());
  EXPECT_EQ(clauses[0].tag.id, 4u) << "the input's list is left as it was";
}

// The body of this function: entry [block A, if (T, E), loop L], with an
// instruction in each sequence.
constexpr const char* kShapes = R"((module
  (func (param i32)
    (block (nop))
    (if (local.get 0) (then (nop)) (else (drop (i32.const 1))))
    (loop (br_if 0 (i32.const 0)))))
)";

// Records a walk as text, one event per callback. Sequences are named by their kind alone, which
// is unambiguous just because kShapes has no more than one sequence of each kind; a second block
// would also be called "A".
struct Trace {
  const Body& body;
  std::vector<std::string> events;
  std::string name(SeqHandle s) {
    switch (body.seq_kind(s)) {
      case SeqKind::Entry: return "entry";
      case SeqKind::Block: return "A";
      case SeqKind::Then: return "T";
      case SeqKind::Else: return "E";
      case SeqKind::Loop: return "L";
      default: return "?";
    }
  }
  void enter(SeqHandle s) { events.push_back("enter " + name(s)); }
  void leave(SeqHandle s) { events.push_back("leave " + name(s)); }
  void visit(SeqHandle s, uint32_t, const Instr& in) { events.push_back(name(s) + ":" + std::string(mnemonic(in.op))); }
};

TEST(Walkers, CodeOrderAndWorkListOrder) {
  auto m = testing::read(testing::wat(kShapes, Features::Default));
  ASSERT_TRUE(m);
  const Body& body = m->body(m->local_function_handles()[0]);

  Trace code{body, {}};
  walk_code_order(body, code);
  // An instruction is visited before the sequences it owns are entered, and those are left before
  // its successor is visited. The if's condition, local.get, belongs to the entry sequence and so
  // comes ahead of the if, and the entry is left last.
  const std::vector<std::string> code_order = {
      "enter entry", "entry:block",  "enter A",     "A:nop",     "leave A",      "entry:local.get",
      "entry:if",    "enter T",      "T:nop",       "leave T",   "enter E",      "E:i32.const",
      "E:drop",      "leave E",      "entry:loop",  "enter L",   "L:i32.const",  "L:br_if",
      "leave L",     "leave entry"};
  EXPECT_EQ(code.events, code_order);

  // A sequence's instructions, then what they own onto the list: the loop
  // comes off first, then the if's arms, then the block.
  Trace work{body, {}};
  walk_work_list(body, work);
  // Only the order of entering is compared here; substr(6) cuts off the "enter " in front of the
  // name.
  std::vector<std::string> entered;
  for (const std::string& e : work.events)
    if (e.starts_with("enter ")) entered.push_back(e.substr(6));
  // The list gives back what was added last, so for T to come before E the else arm has to be
  // added ahead of the then arm: A, E, T, L go on, and L, T, E, A come off.
  EXPECT_EQ(entered, (std::vector<std::string>{"entry", "L", "T", "E", "A"}));
}

// The markers stand for the parts of the binary form that are no instructions of a tree. An if
// without an else arm gives no else marker, as the first if here shows, while the second gives one
// between its two nops.
TEST(Walkers, StructuredWalkReportsTheMarkersOfTheBinaryForm) {
  auto m = testing::read(testing::wat(R"((module
    (tag $e)
    (func (param i32)
      (if (local.get 0) (then (nop)))
      (if (local.get 0) (then (nop)) (else (nop)))
      try nop catch $e nop catch_all nop end
      block try nop delegate 0 end))
  )",
                                      Features::All));
  ASSERT_TRUE(m);
  const Body& body = m->body(m->local_function_handles()[0]);
  struct Markers {
    std::string out;
    void visit(SeqHandle, uint32_t, const Instr& in) { out += std::string(mnemonic(in.op)) + " "; }
    void marker(Marker k, const Instr&, const CatchClause*, uint32_t level) {
      // Indexed by the numeric value of the marker, so these names must stay in the order of the
      // Marker enumerators.
      const char* names[] = {"else", "catch", "catch_all", "delegate", "end"};
      out += std::string(names[static_cast<int>(k)]) + "@" + std::to_string(level) + " ";
    }
  } markers;
  // The level is 0 for every marker here but delegate, whose "delegate 0" in the text is reported
  // as level 1. Delegate also closes its try: the end@0 after it is the block's.
  walk_structured(body, markers);
  EXPECT_EQ(markers.out,
            "local.get if nop end@0 local.get if nop else@0 nop end@0 try nop catch@0 nop catch_all@0 nop end@0 "
            "block try nop delegate@1 end@0 ");
}

// walk_encoded reads frequent instructions without the general decoder:
// every instruction comes out as the decoder gives it, with its offset and
// the indices and constants it holds.
TEST(Walkers, EncodedWalkGivesWhatTheDecoderGives) {
  auto m = testing::read(testing::wat(R"((module
      (type $t (func (param i32) (result i32)))
      (import "env" "f" (func $f (param i32) (result i32)))
      (global $g (mut i32) (i32.const 0))
      (memory 1)
      (table 2 funcref)
      (elem declare func $f)
      (tag $e (param i32))
      (func (param i32) (result i32) (local i64 f32)
        block $out (result i32)
          local.get 0
          i32.const -1234567
          i32.add
          global.set $g
          i64.const 1
          local.set 1
          loop $l
            local.get 0
            br_if $l
            block $b
              local.get 0
              i32.load offset=8
              br_table $b $b $l
            end
          end
          i32.const 3
        end
        drop
        try (result i32)
          ref.func $f
          drop
          i32.const 0
          call $f
          throw $e
        catch $e
          memory.size
          i32.const 0
          i32.const 1
          call_indirect (type $t)
          select
        catch_all
          i32.const 5
          return_call $f
        end
        local.tee 0
        drop
        global.get $g))
  )", Features::All));
  ASSERT_TRUE(m);
  // The imported $f is function 0, so the body to walk belongs to function 1.
  FuncHandle f(1);
  // Side by side with a decoder of the same bytes (a walked instruction's
  // lists are valid only while it is visited).
  ByteReader r(m->encoded_body(f), m->encoded_body_offset(f));
  InstrDecoder decoder;
  DecodedInstr d;
  size_t i = 0;
  // The decoder advances by one instruction for each one visited, which keeps the two readings in
  // step; an instruction skipped or visited twice would make the following opcodes and offsets
  // differ. A failed ASSERT in here leaves the lambda, not the test.
  ASSERT_TRUE(walk_encoded(m->encoded_body(f), m->encoded_body_offset(f), [&](const DecodedInstr& walked) {
    ASSERT_TRUE(decoder.next(r, d));
    SCOPED_TRACE(std::string(mnemonic(d.op)) + " at " + std::to_string(d.offset));
    EXPECT_EQ(walked.op, d.op);
    EXPECT_EQ(walked.offset, d.offset);
    EXPECT_EQ(indices(walked.op, walked.imm), indices(d.op, d.imm));
    // The value is compared where the immediate is an i32 constant, among them -1234567, which
    // takes several bytes and a sign extension to read.
    if (op_info(d.op).imm == ImmKind::I32) {
      EXPECT_EQ(walked.imm.value, d.imm.value);
    }
    ++i;
  }));
  // The decoder moves only when an instruction is visited, so reaching the end of the bytes shows
  // that the walk did not stop early.
  EXPECT_TRUE(r.at_end());
  EXPECT_GT(i, 30u);
}

TEST(Threads, EveryTaskRunsOnceOnAWorkerOfItsOwn) {
  for (uint32_t threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    set_thread_count(threads);
    // Built at its full size because atomics can be neither copied nor moved. The counters start
    // at zero and are atomic because tasks may run on several threads.
    std::vector<std::atomic<uint32_t>> runs(1000);
    std::vector<uint32_t> order;
    std::atomic<bool> bad_worker{false};
    parallel_for(1000, [&](uint32_t task, uint32_t worker) {
      // Worker numbers run from 0 to threads - 1, so with four threads 3 is the largest allowed.
      // The flag is atomic since any worker may set it.
      if (worker >= threads) bad_worker = true;
      ++runs[task];
      // `order` is a plain vector without a lock, so it is filled only when a single thread runs
      // the tasks; pushing from several would be a data race.
      if (threads == 1) order.push_back(task);
    });
    EXPECT_FALSE(bad_worker);
    // The counter tells a task that was left out (0) from one that ran twice (2); a total over all
    // the tasks could hide one behind the other.
    EXPECT_TRUE(std::all_of(runs.begin(), runs.end(), [](const std::atomic<uint32_t>& n) { return n == 1; }));
    if (threads == 1) {
      // One thread runs the tasks in order on the caller.
      EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
      EXPECT_EQ(order.size(), 1000u);
    }
  }
  set_thread_count(0);
}

// Runs follow each other faster than idle workers wake: a worker may wake
// for a run that is over, and must then neither take its tasks nor join the
// next one late with the old tasks. Each run's tasks are its own, run once,
// and done when parallel_for returns, also a slow one taken by a worker.
TEST(Threads, RunsInQuickSuccessionKeepToTheirOwnTasks) {
  set_thread_count(8);
  std::atomic<bool> wrong{false};
  for (uint32_t run = 0; run < 20000; ++run) {
    const uint32_t tasks = 2 + run % 7;
    std::array<std::atomic<uint32_t>, 8> done{};
    parallel_for(tasks, [&, run](uint32_t task, uint32_t) {
      if (task >= tasks) wrong = true;
      if (run % 1000 == 0 && task == tasks - 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ++done[task];
    });
    for (uint32_t t = 0; t < done.size(); ++t)
      if (done[t].load() != (t < tasks ? 1u : 0u)) wrong = true;
  }
  EXPECT_FALSE(wrong);
  set_thread_count(0);
}

// Out of memory in a task on any thread is the caller's to report: the
// exception reaches it, the remaining tasks are not started, and the pool
// works again afterwards.
TEST(Threads, AnExceptionOfATaskReachesTheCaller) {
  for (uint32_t threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    set_thread_count(threads);
    // The first task, an early one and the last one. With one thread they leave `ran` at 0, 7 and
    // 999.
    for (uint32_t failing : {0u, 7u, 999u}) {
      std::atomic<uint32_t> ran{0};
      EXPECT_THROW(parallel_for(1000,
                                [&](uint32_t task, uint32_t) {
                                  if (task == failing) throw std::bad_alloc();
                                  // Reached only by tasks that did not throw, so the failing task
                                  // is never counted and the count stays below 1000 even when the
                                  // last task fails.
                                  ++ran;
                                }),
                   std::bad_alloc);
      EXPECT_LT(ran.load(), 1000u);
    }
    std::atomic<uint32_t> ran{0};
    // Runs after three failed rounds with the same thread count, so all 100 tasks finishing shows
    // that neither a stored exception nor a stop is carried over into the next call.
    parallel_for(100, [&](uint32_t, uint32_t) { ++ran; });
    EXPECT_EQ(ran.load(), 100u);
  }
  set_thread_count(0);
}

}  // namespace
}  // namespace zarvane::wasm
