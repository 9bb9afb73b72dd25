// The body of a local function as an editable tree of instruction sequences.
//
// A body owns a list of sequences (SeqHandle indexes it); sequence 0 is the
// entry sequence. `block`, `loop`, `if` (two arms), `try_table` and the
// legacy `try` (its body and one handler per catch clause) own sequences;
// branch instructions name the sequence of the label they target (the body of
// the enclosing block, loop, if arm, try body or handler, or the entry
// sequence for the function's own label). Every instruction read from a
// module keeps the byte offset of its first byte in the input; instructions
// made later have kNoOffset.
//
// Instructions have a fixed size of 8 bytes; wide immediates (br_table
// targets, 64-bit constants, v128 values, two-index immediates, catch
// clauses, memory arguments beyond memory 0 or 32-bit offsets) live in the
// body's pool. Invariant: every SeqHandle stored in an instruction or in the
// pool names a sequence of the same body.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "zarvane/wasm/handles.h"
#include "zarvane/wasm/opcode.h"
#include "zarvane/wasm/value_type.h"

namespace zarvane::wasm {

inline constexpr uint32_t kNoOffset = UINT32_MAX;

// In the aux field of an `if`: the else arm is written even when it holds no
// instruction (as it was in the input).
inline constexpr uint16_t kIfWritesElse = 1;

// A catch clause of `try_table` (kinds as in the binary format) or of the
// legacy `try`.
enum class CatchKind : uint8_t {
  Catch = 0,        // try_table catch / legacy catch
  CatchRef = 1,     // try_table catch_ref
  CatchAll = 2,     // try_table catch_all / legacy catch_all
  CatchAllRef = 3,  // try_table catch_all_ref
  Delegate = 4,     // legacy delegate: `label` is the target, no handler
};

struct CatchClause {
  CatchKind kind = CatchKind::Catch;
  TagHandle tag;  // for Catch and CatchRef
  // try_table: the branch target. Legacy try: the handler sequence (owned),
  // or for Delegate the target label (not owned).
  SeqHandle label;
};

// The decoded immediates of one instruction, in a form shared by every
// consumer of the instruction table (decoder, body builder, encoder).
// Indices are handle ids in the model; which fields are meaningful depends on
// the instruction's ImmKind.
struct Immediates {
  uint32_t index = 0;   // function, local, global, table, memory, type, tag,
                        // element or data segment; label (SeqHandle id, also
                        // of br_on_cast); owned sequence of block/loop/if-then
  uint32_t index2 = 0;  // second index: table of call_indirect and table.init,
                        // memory of memory.init, source of table/memory.copy,
                        // field of struct.get, count of array.new_fixed, data
                        // or element segment of array.new_data/new_elem...,
                        // source type of array.copy
  uint64_t value = 0;   // constant bits (i32, i64, f32, f64); memory offset
  uint8_t align = 0;    // memory access alignment exponent
  uint8_t lane = 0;
  BlockType block;
  ValueType type;   // select's result type; ref.null's type (nullable ref); the
                    // target type of a cast; the source type of br_on_cast
  ValueType type2;  // the target type of br_on_cast
  uint8_t bytes[16] = {};  // v128.const value, i8x16.shuffle lanes
  std::span<const uint32_t> labels;      // br_table targets, default last
  std::span<const CatchClause> catches;  // try_table / legacy try clauses
};

struct Instr {
  Op op = Op::Nop;
  uint16_t aux = 0;
  uint32_t imm = 0;
};
static_assert(sizeof(Instr) == 8);

enum class SeqKind : uint8_t { Entry, Block, Loop, Then, Else, TryBody, Handler, TryTableBody };

class Body {
 public:
  // A body with an empty entry sequence of the given type (the function's
  // type as a block type).
  explicit Body(BlockType entry_type = {});
  // The same with room for this many instructions, sequences and pool
  // words, for a decode that knows about how big the body is.
  Body(BlockType entry_type, uint32_t instrs, uint32_t seqs, uint32_t pool);

  SeqHandle entry() const { return SeqHandle(0); }
  uint32_t seq_count() const { return static_cast<uint32_t>(seqs_.size()); }
  BlockType seq_type(SeqHandle s) const { return seqs_[s.id].type; }
  // Changes the block type of a sequence (for the entry sequence, the
  // function's type). An if's arms and a try's body and handlers carry the
  // same type: change all of them.
  void set_seq_type(SeqHandle s, BlockType type) { seqs_[s.id].type = type; }
  SeqKind seq_kind(SeqHandle s) const { return seqs_[s.id].kind; }

  std::span<Instr> instrs(SeqHandle s) {
    const Seq& q = seqs_[s.id];
    return {instrs_.data() + q.begin, q.size};
  }
  std::span<const Instr> instrs(SeqHandle s) const {
    const Seq& q = seqs_[s.id];
    return {instrs_.data() + q.begin, q.size};
  }
  std::span<uint32_t> offsets(SeqHandle s) {
    const Seq& q = seqs_[s.id];
    return {offsets_.data() + q.begin, q.size};
  }
  std::span<const uint32_t> offsets(SeqHandle s) const {
    const Seq& q = seqs_[s.id];
    return {offsets_.data() + q.begin, q.size};
  }

  // --- Building and editing -------------------------------------------------

  // A new empty sequence. `if` arms must be made with add_if_arms so that the
  // else arm directly follows the then arm.
  SeqHandle add_seq(BlockType type, SeqKind kind);
  // The then and else arms of a new `if`; the else arm is then + 1.
  SeqHandle add_if_arms(BlockType type);

  // Packs an instruction from its immediates (adding pool entries as needed).
  Instr make(Op op, const Immediates& imm = {});
  Instr make_func(Op op, FuncHandle f) { return {op, 0, f.id}; }
  Instr make_local(Op op, LocalHandle l) { return {op, 0, l.id}; }
  Instr make_label(Op op, SeqHandle target) { return {op, 0, target.id}; }
  Instr make_i32(int32_t value) { return {Op::I32Const, 0, static_cast<uint32_t>(value)}; }
  Instr make_table(Op op, TableHandle t) { return {op, 0, t.id}; }
  Instr make_heap(Op op, HeapType h) { return {op, 0, h.bits()}; }
  // The immediates of an instruction of this body (labels and catches point
  // into scratch storage that `unpack` reuses; copy them before the next call).
  Immediates unpack(const Instr& instr) const;

  // --- Typed views of an instruction ---------------------------------------
  // These are the only way code outside the toolkit reads or changes an
  // instruction's immediates; how they are packed stays here.

  // The one index of an instruction whose immediate kind is a single index
  // (imm_indices(kind).count == 1 without a pool entry): function, local,
  // global, table, memory 0 access aside, type, tag, element, data, label.
  static uint32_t index_of(const Instr& in) { return in.imm; }
  static FuncHandle func_of(const Instr& in) { return FuncHandle(in.imm); }
  static LocalHandle local_of(const Instr& in) { return LocalHandle(in.imm); }
  static SeqHandle label_of(const Instr& in) { return SeqHandle(in.imm); }
  static void set_func(Instr& in, FuncHandle f) { in.imm = f.id; }
  static void set_local(Instr& in, LocalHandle l) { in.imm = l.id; }
  // The value of an i32.const.
  static int32_t i32_of(const Instr& in) { return static_cast<int32_t>(in.imm); }
  // The result type of a typed select with one type.
  static ValueType select_type_of(const Instr& in) { return ValueType::from_bits(in.imm); }
  // The memory of a memory access (memarg kinds) or of memory.size/grow.
  uint32_t memory_of(const Instr& in) const;

  struct IfArms {
    SeqHandle then_arm;
    SeqHandle else_arm;
  };
  static IfArms if_arms(const Instr& in) { return {SeqHandle(in.imm), else_of(SeqHandle(in.imm))}; }
  // The else arm made together with a then arm (add_if_arms).
  static SeqHandle else_of(SeqHandle then_arm) { return SeqHandle(then_arm.id + 1); }
  // Whether the else arm of an if is written even when empty.
  static bool writes_empty_else(const Instr& in) { return (in.aux & kIfWritesElse) != 0; }
  static void set_writes_empty_else(Instr& in, bool on) {
    in.aux = static_cast<uint16_t>(on ? in.aux | kIfWritesElse : in.aux & ~kIfWritesElse);
  }
  // The body sequence of a block, loop, try or try_table (an if's is its
  // then arm).
  SeqHandle body_of(const Instr& in) const;

  void append(SeqHandle s, Instr instr, uint32_t offset = kNoOffset);
  void insert(SeqHandle s, uint32_t pos, Instr instr, uint32_t offset = kNoOffset);
  // Replaces the instructions of a sequence.
  void assign(SeqHandle s, std::span<const Instr> instrs, std::span<const uint32_t> offsets);

  // Removes the instructions for which pred(instr, offset) is true, keeping
  // the order of the others, in one pass without reallocating.
  template <class Pred>
  uint32_t remove_if(SeqHandle s, Pred pred) {
    Seq& q = seqs_[s.id];
    uint32_t out = q.begin;
    for (uint32_t i = q.begin; i < q.begin + q.size; ++i) {
      if (pred(static_cast<const Instr&>(instrs_[i]), offsets_[i])) continue;
      instrs_[out] = instrs_[i];
      offsets_[out] = offsets_[i];
      ++out;
    }
    uint32_t removed = q.begin + q.size - out;
    q.size = out - q.begin;
    return removed;
  }

  // --- Structure --------------------------------------------------------------

  // Calls f(SeqHandle&) for each sequence the instruction owns, in code order
  // (if: then, else; try: body, then handlers in clause order). The handle
  // can be changed through the reference.
  template <class F>
  void for_each_owned_seq(Instr& instr, F&& f);
  template <class F>
  void for_each_owned_seq(const Instr& instr, F&& f) const;

  // Calls f(SeqHandle&) for each branch target of the instruction: br, br_if,
  // br_on_null, br_on_non_null, rethrow, every br_table entry, every
  // try_table catch label, a legacy try's delegate label.
  template <class F>
  void for_each_target(Instr& instr, F&& f);
  template <class F>
  void for_each_target(const Instr& instr, F&& f) const;

  // Direct access to pool words of wide immediates (see the packing in
  // body.cpp); used by the encoder and the decoder.
  uint32_t* pool(uint32_t index) { return pool_.data() + index; }
  const uint32_t* pool(uint32_t index) const { return pool_.data() + index; }
  // Sizes of the storage, which may include entries edits no longer use:
  // bounds, not counts of what the body holds.
  uint32_t pool_size() const { return static_cast<uint32_t>(pool_.size()); }
  uint32_t instr_count() const { return static_cast<uint32_t>(instrs_.size()); }
  uint32_t add_pool(std::span<const uint32_t> words);
  // A pool entry [body, count, (kind, tag, label) per clause].
  uint32_t add_clauses(uint32_t body, std::span<const CatchClause> clauses);

  // Memory the body holds, for diagnostics and benchmarks.
  size_t memory_bytes() const;
  // Asks for the first lines of the body's instructions and its sequences
  // to be brought into the cache (see WasmModule::prefetch_trees_after).
  void prefetch() const {
    const char* instrs = reinterpret_cast<const char*>(instrs_.data());
    for (size_t at = 0; at < 256 && at < instrs_.size() * sizeof(Instr); at += 64) __builtin_prefetch(instrs + at);
    __builtin_prefetch(seqs_.data());
  }

  // Reserves room ahead of a decode that knows its sizes.
  void reserve(uint32_t instrs, uint32_t seqs, uint32_t pool);
  // Empties the body down to an empty entry sequence of the given type,
  // keeping its storage, with room as for the constructor.
  void reset(BlockType entry_type, uint32_t instrs, uint32_t seqs, uint32_t pool);

 private:
  struct Seq {
    uint32_t begin = 0;
    uint32_t size = 0;
    uint32_t capacity = 0;
    BlockType type;
    SeqKind kind = SeqKind::Entry;
  };

  // The body sequence and clauses of a try or try_table into `imm`.
  void unpack_clauses(const Instr& in, Immediates& imm) const;

  // Makes room for one more instruction at the end of the sequence, moving
  // it to the end of the instruction array when its neighbour is in the way.
  void grow(Seq& q, uint32_t extra);

  std::vector<Instr> instrs_;
  std::vector<uint32_t> offsets_;
  std::vector<Seq> seqs_;
  std::vector<uint32_t> pool_;
  mutable std::vector<uint32_t> scratch_labels_;
  mutable std::vector<CatchClause> scratch_catches_;
};

// Layout of the pool entries that hold catch clauses: [body, count, then
// (kind, tag, label) per clause].
namespace body_pool {
inline constexpr uint32_t kTryBody = 0;
inline constexpr uint32_t kTryCount = 1;
inline constexpr uint32_t kTryClauses = 2;
inline constexpr uint32_t kClauseWords = 3;
}  // namespace body_pool

template <class F>
void Body::for_each_owned_seq(Instr& instr, F&& f) {
  switch (instr.op) {
    case Op::Block:
    case Op::Loop: {
      SeqHandle s(instr.imm);
      f(s);
      instr.imm = s.id;
      break;
    }
    case Op::If: {
      // The else arm is stored implicitly as then + 1; changing one arm
      // changes both.
      SeqHandle then_arm(instr.imm), else_arm(instr.imm + 1);
      f(then_arm);
      f(else_arm);
      instr.imm = then_arm.id;
      break;
    }
    case Op::TryTable: {
      uint32_t* p = pool(instr.imm);
      SeqHandle s(p[body_pool::kTryBody]);
      f(s);
      p = pool(instr.imm);
      p[body_pool::kTryBody] = s.id;
      break;
    }
    case Op::Try: {
      uint32_t* p = pool(instr.imm);
      SeqHandle s(p[body_pool::kTryBody]);
      f(s);
      p = pool(instr.imm);
      p[body_pool::kTryBody] = s.id;
      uint32_t n = p[body_pool::kTryCount];
      for (uint32_t i = 0; i < n; ++i) {
        uint32_t* c = pool(instr.imm) + body_pool::kTryClauses + i * body_pool::kClauseWords;
        if (static_cast<CatchKind>(c[0]) == CatchKind::Delegate) continue;
        SeqHandle h(c[2]);
        f(h);
        c = pool(instr.imm) + body_pool::kTryClauses + i * body_pool::kClauseWords;
        c[2] = h.id;
      }
      break;
    }
    default:
      break;
  }
}

template <class F>
void Body::for_each_owned_seq(const Instr& instr, F&& f) const {
  switch (instr.op) {
    case Op::Block:
    case Op::Loop:
      f(SeqHandle(instr.imm));
      break;
    case Op::If:
      f(SeqHandle(instr.imm));
      f(SeqHandle(instr.imm + 1));
      break;
    case Op::TryTable:
      f(SeqHandle(pool(instr.imm)[body_pool::kTryBody]));
      break;
    case Op::Try: {
      const uint32_t* p = pool(instr.imm);
      f(SeqHandle(p[body_pool::kTryBody]));
      uint32_t n = p[body_pool::kTryCount];
      for (uint32_t i = 0; i < n; ++i) {
        const uint32_t* c = pool(instr.imm) + body_pool::kTryClauses + i * body_pool::kClauseWords;
        if (static_cast<CatchKind>(c[0]) != CatchKind::Delegate) f(SeqHandle(c[2]));
      }
      break;
    }
    default:
      break;
  }
}

template <class F>
void Body::for_each_target(Instr& instr, F&& f) {
  switch (op_info(instr.op).imm) {
    case ImmKind::Label: {
      SeqHandle s(instr.imm);
      f(s);
      instr.imm = s.id;
      break;
    }
    case ImmKind::BrOnCast: {
      SeqHandle s(pool(instr.imm)[0]);
      f(s);
      pool(instr.imm)[0] = s.id;
      break;
    }
    case ImmKind::BrTable: {
      uint32_t n = pool(instr.imm)[0] + 1;
      for (uint32_t i = 0; i < n; ++i) {
        SeqHandle s(pool(instr.imm)[1 + i]);
        f(s);
        pool(instr.imm)[1 + i] = s.id;
      }
      break;
    }
    case ImmKind::Block:
    case ImmKind::TryTable: {
      if (instr.op != Op::TryTable && instr.op != Op::Try) break;
      bool legacy = instr.op == Op::Try;
      uint32_t n = pool(instr.imm)[body_pool::kTryCount];
      for (uint32_t i = 0; i < n; ++i) {
        uint32_t* c = pool(instr.imm) + body_pool::kTryClauses + i * body_pool::kClauseWords;
        if (legacy && static_cast<CatchKind>(c[0]) != CatchKind::Delegate) continue;
        SeqHandle s(c[2]);
        f(s);
        c = pool(instr.imm) + body_pool::kTryClauses + i * body_pool::kClauseWords;
        c[2] = s.id;
      }
      break;
    }
    default:
      break;
  }
}

template <class F>
void Body::for_each_target(const Instr& instr, F&& f) const {
  switch (op_info(instr.op).imm) {
    case ImmKind::Label:
      f(SeqHandle(instr.imm));
      break;
    case ImmKind::BrOnCast:
      f(SeqHandle(pool(instr.imm)[0]));
      break;
    case ImmKind::BrTable: {
      const uint32_t* p = pool(instr.imm);
      for (uint32_t i = 0; i <= p[0]; ++i) f(SeqHandle(p[1 + i]));
      break;
    }
    case ImmKind::Block:
    case ImmKind::TryTable: {
      if (instr.op != Op::TryTable && instr.op != Op::Try) break;
      bool legacy = instr.op == Op::Try;
      const uint32_t* p = pool(instr.imm);
      uint32_t n = p[body_pool::kTryCount];
      for (uint32_t i = 0; i < n; ++i) {
        const uint32_t* c = p + body_pool::kTryClauses + i * body_pool::kClauseWords;
        if (legacy && static_cast<CatchKind>(c[0]) != CatchKind::Delegate) continue;
        f(SeqHandle(c[2]));
      }
      break;
    }
    default:
      break;
  }
}

// Calls f(uint32_t&) for each branch target in unpacked immediates (the
// label of br, br_if, br_on_null, br_on_non_null, rethrow and the casts,
// every br_table entry, every try_table catch label, a legacy try's
// delegate label), so that they can be mapped before the instruction is made
// again in another body. Catch clauses are copied into `scratch`.
template <class F>
void for_each_target(Op op, Immediates& imm, std::vector<uint32_t>& labels, std::vector<CatchClause>& scratch, F&& f) {
  switch (op_info(op).imm) {
    case ImmKind::Label:
    case ImmKind::BrOnCast:
      f(imm.index);
      break;
    case ImmKind::BrTable:
      labels.assign(imm.labels.begin(), imm.labels.end());
      for (uint32_t& l : labels) f(l);
      imm.labels = labels;
      break;
    case ImmKind::Block:
    case ImmKind::TryTable:
      if (op != Op::TryTable && op != Op::Try) break;
      scratch.assign(imm.catches.begin(), imm.catches.end());
      for (CatchClause& c : scratch)
        if (op == Op::TryTable || c.kind == CatchKind::Delegate) f(c.label.id);
      imm.catches = scratch;
      break;
    default:
      break;
  }
}

}  // namespace zarvane::wasm
