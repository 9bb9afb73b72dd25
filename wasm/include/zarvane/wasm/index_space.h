// Which immediates of an instruction are indices, and of which space. The
// description is per immediate kind of the instruction table, so every row
// of the table gets it; the walkers (walk.h), unused-item removal, the
// writer's remapping and the validator's use facts all read it from here.
#pragma once

#include <cstdint>
#include <vector>

#include "zarvane/wasm/body.h"
#include "zarvane/wasm/opcode.h"
#include "zarvane/wasm/value_type.h"

namespace zarvane::wasm {

enum class IndexSpace : uint8_t {
  Func,
  Table,
  Memory,
  Global,
  Type,  // also the concrete heap types inside value and block types
  Tag,
  Data,
  Elem,
  Local,  // LocalHandle id in a tree, local index in encoded code
  Label,  // SeqHandle id in a tree, label depth in encoded code
  Field,  // field of a struct type (the type is the other index)
};

inline constexpr uint32_t kIndexSpaceCount = static_cast<uint32_t>(IndexSpace::Field) + 1;

// What the `index` and `index2` fields of Immediates hold for one immediate
// kind. Kinds with lists (br_table labels, catch clauses) or heap types say
// so by their flags; the owned sequence of a block is structure, not an
// index, and is not listed.
struct ImmIndices {
  uint8_t count = 0;  // how many of index, index2 are indices
  IndexSpace first = IndexSpace::Func;
  IndexSpace second = IndexSpace::Func;
  bool block_type = false;  // imm.block may name a type
  bool heap_types = false;     // imm.type (and type2 for br_on_cast) may name types
  bool labels = false;      // imm.labels are labels
  bool catches = false;     // imm.catches hold tags and labels
};

constexpr ImmIndices describe_imm_indices(ImmKind kind) {
  using S = IndexSpace;
  auto one = [](S s) { return ImmIndices{1, s, S::Func, false, false, false, false}; };
  auto two = [](S a, S b) { return ImmIndices{2, a, b, false, false, false, false}; };
  switch (kind) {
    case ImmKind::Label: return one(S::Label);
    case ImmKind::Func: return one(S::Func);
    case ImmKind::Type: return one(S::Type);
    case ImmKind::Local: return one(S::Local);
    case ImmKind::Global: return one(S::Global);
    case ImmKind::Table: return one(S::Table);
    case ImmKind::Elem: return one(S::Elem);
    case ImmKind::Memory:
    case ImmKind::MemArg:
    case ImmKind::AtomicMemArg:
    case ImmKind::MemArgLane: return one(S::Memory);
    case ImmKind::Data: return one(S::Data);
    case ImmKind::Tag: return one(S::Tag);
    case ImmKind::TypeCount: return one(S::Type);  // the count is no index
    case ImmKind::CallIndirect: return two(S::Type, S::Table);
    case ImmKind::TableInit: return two(S::Elem, S::Table);
    case ImmKind::TableCopy: return two(S::Table, S::Table);
    case ImmKind::MemoryInit: return two(S::Data, S::Memory);
    case ImmKind::MemoryCopy: return two(S::Memory, S::Memory);
    case ImmKind::TypeField: return two(S::Type, S::Field);
    case ImmKind::TypeData: return two(S::Type, S::Data);
    case ImmKind::TypeElem: return two(S::Type, S::Elem);
    case ImmKind::TypeType: return two(S::Type, S::Type);
    case ImmKind::Block: return ImmIndices{0, S::Func, S::Func, true, false, false, false};
    case ImmKind::TryTable: return ImmIndices{0, S::Func, S::Func, true, false, false, true};
    case ImmKind::BrTable: return ImmIndices{0, S::Func, S::Func, false, false, true, false};
    case ImmKind::SelectT:
    case ImmKind::HeapType:
    case ImmKind::CastType: return ImmIndices{0, S::Func, S::Func, false, true, false, false};
    case ImmKind::BrOnCast: return ImmIndices{1, S::Label, S::Func, false, true, false, false};
    default: return ImmIndices{};
  }
}

inline constexpr uint32_t kImmKindCount = static_cast<uint32_t>(ImmKind::BrOnCast) + 1;

struct ImmIndexTable {
  ImmIndices kinds[kImmKindCount];
  constexpr ImmIndexTable() : kinds() {
    for (uint32_t k = 0; k < kImmKindCount; ++k) kinds[k] = describe_imm_indices(static_cast<ImmKind>(k));
  }
};
inline constexpr ImmIndexTable kImmIndexTable;

// The description of an immediate kind, from a table made at compile time.
constexpr const ImmIndices& imm_indices(ImmKind kind) { return kImmIndexTable.kinds[static_cast<uint32_t>(kind)]; }

// Whether an instruction's immediates hold an index of the space.
constexpr bool names_space(ImmKind kind, IndexSpace space) {
  const ImmIndices& d = imm_indices(kind);
  if (d.count >= 1 && d.first == space) return true;
  if (d.count >= 2 && d.second == space) return true;
  if (space == IndexSpace::Type && (d.block_type || d.heap_types)) return true;
  if (space == IndexSpace::Label && (d.labels || d.catches)) return true;
  if (space == IndexSpace::Tag && d.catches) return true;
  return false;
}

namespace detail {

template <class F>
void heap_type_index(HeapType h, F& f) {
  if (h.concrete()) f(IndexSpace::Type, h.type().id);
}
template <class F>
void value_type_index(ValueType t, F& f) {
  if (t.is_ref()) heap_type_index(t.heap(), f);
}

template <class F>
HeapType map_heap_type(HeapType h, F& f) {
  return h.concrete() ? HeapType(TypeHandle(f(IndexSpace::Type, h.type().id)), h.exact()) : h;
}
template <class F>
ValueType map_value_type(ValueType t, F& f) {
  return t.is_ref() ? ValueType::ref(map_heap_type(t.heap(), f), t.nullable()) : t;
}

}  // namespace detail

// Which catch clauses name a tag, and which a label: try_table clauses
// branch to labels; a legacy try's clauses own handler sequences, except
// delegate, which names a label.
constexpr bool clause_has_tag(CatchKind k) { return k == CatchKind::Catch || k == CatchKind::CatchRef; }
constexpr bool clause_has_label(Op op, CatchKind k) { return op == Op::TryTable || k == CatchKind::Delegate; }

// Calls f(IndexSpace, uint32_t) for every index in the immediates of an
// instruction, in encoding order.
template <class F>
void for_each_index(Op op, const Immediates& imm, F&& f) {
  const ImmIndices& d = imm_indices(op_info(op).imm);
  if (d.block_type) {
    if (imm.block.is_func()) f(IndexSpace::Type, imm.block.func_type().id);
    else if (imm.block.is_value()) detail::value_type_index(imm.block.value(), f);
  }
  // A legacy try in a tree carries its clauses too (its kind is a block's).
  if (d.catches || op == Op::Try) {
    for (const CatchClause& c : imm.catches) {
      if (clause_has_tag(c.kind)) f(IndexSpace::Tag, c.tag.id);
      if (clause_has_label(op, c.kind)) f(IndexSpace::Label, c.label.id);
    }
  }
  if (d.count >= 1) f(d.first, imm.index);
  if (d.count >= 2) f(d.second, imm.index2);
  if (d.labels)
    for (uint32_t l : imm.labels) f(IndexSpace::Label, l);
  if (d.heap_types) {
    detail::value_type_index(imm.type, f);
    if (op_info(op).imm == ImmKind::BrOnCast) detail::value_type_index(imm.type2, f);
  }
}

// Storage for the lists that map_indices rewrites.
struct IndexScratch {
  std::vector<uint32_t> labels;
  std::vector<CatchClause> catches;
};

// Replaces every index in the immediates by f(IndexSpace, uint32_t); lists
// (br_table labels, catch clauses) are copied into `scratch` and the
// immediates point there afterwards.
template <class F>
void map_indices(Op op, Immediates& imm, IndexScratch& scratch, F&& f) {
  const ImmIndices& d = imm_indices(op_info(op).imm);
  if (d.block_type) {
    if (imm.block.is_func()) imm.block = BlockType(TypeHandle(f(IndexSpace::Type, imm.block.func_type().id)));
    else if (imm.block.is_value()) imm.block = BlockType(detail::map_value_type(imm.block.value(), f));
  }
  if (d.catches || op == Op::Try) {
    scratch.catches.assign(imm.catches.begin(), imm.catches.end());
    for (CatchClause& c : scratch.catches) {
      if (clause_has_tag(c.kind)) c.tag = TagHandle(f(IndexSpace::Tag, c.tag.id));
      if (clause_has_label(op, c.kind)) c.label = SeqHandle(f(IndexSpace::Label, c.label.id));
    }
    imm.catches = scratch.catches;
  }
  if (d.count >= 1) imm.index = f(d.first, imm.index);
  if (d.count >= 2) imm.index2 = f(d.second, imm.index2);
  if (d.labels) {
    scratch.labels.assign(imm.labels.begin(), imm.labels.end());
    for (uint32_t& l : scratch.labels) l = f(IndexSpace::Label, l);
    imm.labels = scratch.labels;
  }
  if (d.heap_types) {
    imm.type = detail::map_value_type(imm.type, f);
    if (op_info(op).imm == ImmKind::BrOnCast) imm.type2 = detail::map_value_type(imm.type2, f);
  }
}

}  // namespace zarvane::wasm
