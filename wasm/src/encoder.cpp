// Instruction and body tree encoding.
#include "encoder.h"

#include "zarvane/wasm/walk.h"

#include <cstring>

namespace zarvane::wasm {

namespace {

void memarg(ByteWriter& w, const Immediates& imm, const EncodeMaps& maps) {
  uint32_t mem = map_index(maps, IndexSpace::Memory, imm.index);
  if (mem == 0) {
    w.u32(imm.align);
  } else {
    w.u32(imm.align | 0x40u);
    w.u32(mem);
  }
  w.u64(imm.value);
}

}  // namespace

void encode_instr(ByteWriter& w, Op op, const Immediates& imm, const EncodeMaps& maps) {
  w.opcode(op);
  switch (op_info(op).imm) {
    case ImmKind::None:
      return;
    case ImmKind::Zero:
      w.u8(0);
      return;
    case ImmKind::Block:
      w.block_type(imm.block, maps.types);
      return;
    case ImmKind::TryTable:
      w.block_type(imm.block, maps.types);
      w.u32(static_cast<uint32_t>(imm.catches.size()));
      for (const CatchClause& c : imm.catches) {
        w.u8(static_cast<uint8_t>(c.kind));
        if (clause_has_tag(c.kind)) w.u32(map_index(maps, IndexSpace::Tag, c.tag.id));
        w.u32(c.label.id);
      }
      return;
    case ImmKind::BrTable:
      w.u32(static_cast<uint32_t>(imm.labels.size() - 1));
      for (uint32_t l : imm.labels) w.u32(l);
      return;
    case ImmKind::Label:
    case ImmKind::Local:
    case ImmKind::Func:
    case ImmKind::Type:
    case ImmKind::Global:
    case ImmKind::Table:
    case ImmKind::Elem:
    case ImmKind::Memory:
    case ImmKind::Data:
    case ImmKind::Tag:
    case ImmKind::CallIndirect:
    case ImmKind::TableInit:
    case ImmKind::TableCopy:
    case ImmKind::MemoryInit:
    case ImmKind::MemoryCopy:
    case ImmKind::TypeField:
    case ImmKind::TypeCount:
    case ImmKind::TypeData:
    case ImmKind::TypeElem:
    case ImmKind::TypeType: {
      // One or two indices, each mapped by its space; a second immediate
      // that is no index (array.new_fixed's count) is written as it is.
      const ImmIndices d = imm_indices(op_info(op).imm);
      w.u32(map_index(maps, d.first, imm.index));
      if (d.count >= 2) w.u32(map_index(maps, d.second, imm.index2));
      else if (op_info(op).imm == ImmKind::TypeCount) w.u32(imm.index2);
      return;
    }
    case ImmKind::MemArg:
    case ImmKind::AtomicMemArg:
      memarg(w, imm, maps);
      return;
    case ImmKind::MemArgLane:
      memarg(w, imm, maps);
      w.u8(imm.lane);
      return;
    case ImmKind::I32:
      w.s32(static_cast<int32_t>(static_cast<uint32_t>(imm.value)));
      return;
    case ImmKind::I64:
      w.s64(static_cast<int64_t>(imm.value));
      return;
    case ImmKind::F32: {
      uint32_t bits = static_cast<uint32_t>(imm.value);
      w.raw(&bits, 4);
      return;
    }
    case ImmKind::F64:
      w.raw(&imm.value, 8);
      return;
    case ImmKind::V128:
    case ImmKind::Shuffle:
      w.raw(imm.bytes, 16);
      return;
    case ImmKind::Lane:
      w.u8(imm.lane);
      return;
    case ImmKind::SelectT:
      w.u32(1);
      w.value_type(imm.type, maps.types);
      return;
    case ImmKind::HeapType:
    case ImmKind::CastType:
      w.heap_type(imm.type.heap(), maps.types);
      return;
    case ImmKind::BrOnCast:
      w.u8(static_cast<uint8_t>((imm.type.nullable() ? 1 : 0) | (imm.type2.nullable() ? 2 : 0)));
      w.u32(imm.index);
      w.heap_type(imm.type.heap(), maps.types);
      w.heap_type(imm.type2.heap(), maps.types);
      return;
  }
}

namespace {

// Encodes a tree in the order of its binary form (walk_structured).
class TreeEncoder {
 public:
  TreeEncoder(const Body& body, const EncodeMaps& maps, LocalNumbering& locals, uint32_t& next_local,
              std::vector<LocalHandle>& extra_locals, ByteWriter& w, std::vector<EncodedPosition>* positions)
      : body_(body), maps_(maps), locals_(locals), next_local_(next_local), extra_locals_(extra_locals), w_(w),
        positions_(positions), sc_(scratch()) {
    // Kept per thread from one body to the next; only entries of entered
    // sequences are read.
    std::vector<uint32_t>& level_of = sc_.level_of;
    if (level_of.size() < body.seq_count()) level_of.resize(body.seq_count());
    // Most instructions take two or three bytes; room for them at once
    // (growing geometrically, for writers that collect many bodies).
    std::vector<uint8_t>& bytes = w.bytes();
    size_t needed = bytes.size() + 3 * size_t{body.instr_count()} + 5 * size_t{body.pool_size()} + 16;
    if (needed > bytes.capacity()) bytes.reserve(std::max(needed, 2 * bytes.capacity()));
  }

  void enter(SeqHandle s, uint32_t level) { sc_.level_of[s.id] = level; }

  void visit(SeqHandle seq, uint32_t index, const Instr& in) {
    Scratch& sc = sc_;
    const uint32_t level = sc.level_of[seq.id];
    // Branches name the depth of their target from the innermost sequence.
    auto depth = [&](SeqHandle target) { return level - sc.level_of[target.id]; };
    if (positions_)
      positions_->push_back({static_cast<uint32_t>(w_.size()), body_.offsets(seq)[index], seq, index});
    // The frequent instructions whose one immediate is in the instruction
    // itself, without unpacking.
    switch (op_info(in.op).imm) {
      case ImmKind::None:
        w_.opcode(in.op);
        return;
      case ImmKind::Local:
        w_.opcode(in.op);
        w_.u32(locals_.get_or_add(Body::local_of(in), next_local_, extra_locals_));
        return;
      case ImmKind::Func:
      case ImmKind::Global:
        w_.opcode(in.op);
        w_.u32(map_index(maps_, imm_indices(op_info(in.op).imm).first, Body::index_of(in)));
        return;
      case ImmKind::Label:
        w_.opcode(in.op);
        w_.u32(depth(Body::label_of(in)));
        return;
      case ImmKind::I32:
        w_.opcode(in.op);
        w_.s32(Body::i32_of(in));
        return;
      case ImmKind::Block:
        // block, loop and if carry their type on the sequence they own (a
        // legacy try's clauses are in the pool).
        if (in.op == Op::Try) break;
        w_.opcode(in.op);
        w_.block_type(body_.seq_type(SeqHandle(in.imm)), maps_.types);
        return;
      default:
        break;
    }
    Immediates imm = body_.unpack(in);
    // Labels become depths; try_table's count from outside it, which is
    // not open yet. A legacy try's handlers are written by the markers.
    if (in.op != Op::Try)
      map_indices(in.op, imm, sc.indices, [&](IndexSpace space, uint32_t id) {
        return space == IndexSpace::Label ? depth(SeqHandle(id)) : id;
      });
    encode_instr(w_, in.op, imm, maps_);
  }

  void marker(Marker m, const Instr&, const CatchClause* clause, uint32_t level) {
    switch (m) {
      case Marker::Else: w_.u8(0x05); return;
      case Marker::Catch:
        w_.u8(0x07);
        w_.u32(map_index(maps_, IndexSpace::Tag, clause->tag.id));
        return;
      case Marker::CatchAll: w_.u8(0x19); return;
      case Marker::Delegate:
        // The label counts from outside the try.
        w_.u8(0x18);
        w_.u32(level - sc_.level_of[clause->label.id]);
        return;
      case Marker::End: w_.u8(0x0b); return;
    }
  }

  // The entry sequence has no marker; its end closes the body.
  void finish() { w_.u8(0x0b); }

 private:
  struct Scratch {
    std::vector<uint32_t> level_of;
    IndexScratch indices;
  };
  static Scratch& scratch() {
    thread_local Scratch s;
    return s;
  }

  const Body& body_;
  const EncodeMaps& maps_;
  LocalNumbering& locals_;
  uint32_t& next_local_;
  std::vector<LocalHandle>& extra_locals_;
  ByteWriter& w_;
  std::vector<EncodedPosition>* positions_;
  Scratch& sc_;
};

}  // namespace

void encode_tree(const Body& body, const EncodeMaps& maps, LocalNumbering& locals, uint32_t& next_local,
                 std::vector<LocalHandle>& extra_locals, ByteWriter& w, std::vector<EncodedPosition>* positions) {
  TreeEncoder encoder(body, maps, locals, next_local, extra_locals, w, positions);
  walk_structured(body, encoder);
  encoder.finish();
}

void encode_const_expr(ByteWriter& w, const ConstExpr& e, const EncodeMaps& maps) {
  for (uint32_t i = 0; i < e.size(); ++i) encode_instr(w, e[i].op, const_immediates(e[i]), maps);
  w.u8(0x0b);
}

}  // namespace zarvane::wasm
