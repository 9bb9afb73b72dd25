// Instruction and body tree encoding.
#include "encoder.h"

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

// One open structured instruction while encoding a tree.
struct Frame {
  SeqHandle seq;    // the sequence being encoded
  uint32_t next;    // its next instruction
  Instr owner;      // the instruction that owns it (Nop for the entry)
  uint32_t clause;  // legacy try: the clause whose handler is encoded next
};

}  // namespace

void encode_tree(const Body& body, const EncodeMaps& maps, LocalNumbering& locals, uint32_t& next_local,
                 std::vector<LocalHandle>& extra_locals, ByteWriter& w, std::vector<EncodedPosition>* positions) {
  // Kept per thread from one body to the next. depth_of: the position of
  // each open sequence on the stack, for label depths (only entries of
  // entered sequences are read).
  struct Scratch {
    std::vector<uint32_t> depth_of;
    std::vector<Frame> stack;
    std::vector<uint32_t> labels;
    std::vector<CatchClause> catches;
  };
  thread_local Scratch scratch;
  std::vector<uint32_t>& depth_of = scratch.depth_of;
  if (depth_of.size() < body.seq_count()) depth_of.resize(body.seq_count());
  std::vector<Frame>& stack = scratch.stack;
  stack.clear();
  std::vector<uint32_t>& labels = scratch.labels;
  std::vector<CatchClause>& catches = scratch.catches;
  auto enter = [&](SeqHandle s, Instr owner) {
    depth_of[s.id] = static_cast<uint32_t>(stack.size());
    stack.push_back(Frame{s, 0, owner, 0});
  };
  auto depth = [&](SeqHandle target) { return static_cast<uint32_t>(stack.size() - 1 - depth_of[target.id]); };
  enter(body.entry(), Instr{Op::Nop, 0, 0});

  while (!stack.empty()) {
    Frame& f = stack.back();
    std::span<const Instr> instrs = body.instrs(f.seq);
    if (f.next < instrs.size()) {
      const Instr& in = instrs[f.next];
      uint32_t input_offset = body.offsets(f.seq)[f.next];
      ++f.next;
      if (positions) positions->push_back({static_cast<uint32_t>(w.size()), input_offset, f.seq, f.next - 1});
      // The frequent instructions whose one immediate is in the
      // instruction itself, without unpacking.
      switch (op_info(in.op).imm) {
        case ImmKind::None:
          w.opcode(in.op);
          continue;
        case ImmKind::Local:
          w.opcode(in.op);
          w.u32(locals.get_or_add(Body::local_of(in), next_local, extra_locals));
          continue;
        case ImmKind::Func:
        case ImmKind::Global:
          w.opcode(in.op);
          w.u32(map_index(maps, imm_indices(op_info(in.op).imm).first, Body::index_of(in)));
          continue;
        case ImmKind::Label:
          w.opcode(in.op);
          w.u32(depth(Body::label_of(in)));
          continue;
        case ImmKind::I32:
          w.opcode(in.op);
          w.s32(Body::i32_of(in));
          continue;
        default:
          break;
      }
      Immediates imm = body.unpack(in);
      switch (in.op) {
        case Op::Block:
        case Op::Loop:
        case Op::If:
          encode_instr(w, in.op, imm, maps);
          enter(SeqHandle(imm.index), in);
          break;
        case Op::Try: {
          encode_instr(w, in.op, imm, maps);
          enter(SeqHandle(imm.index), in);
          break;
        }
        case Op::TryTable: {
          catches.assign(imm.catches.begin(), imm.catches.end());
          for (CatchClause& c : catches) c.label = SeqHandle(depth(c.label));
          imm.catches = catches;
          encode_instr(w, in.op, imm, maps);
          enter(SeqHandle(imm.index), in);
          break;
        }
        case Op::BrTable:
          labels.assign(imm.labels.begin(), imm.labels.end());
          for (uint32_t& l : labels) l = depth(SeqHandle(l));
          imm.labels = labels;
          encode_instr(w, in.op, imm, maps);
          break;
        case Op::LocalGet:
        case Op::LocalSet:
        case Op::LocalTee:
          imm.index = locals.get_or_add(LocalHandle(imm.index), next_local, extra_locals);
          encode_instr(w, in.op, imm, maps);
          break;
        default:
          // Branches name the depth of their target.
          if (op_info(in.op).imm == ImmKind::Label || op_info(in.op).imm == ImmKind::BrOnCast)
            imm.index = depth(SeqHandle(imm.index));
          encode_instr(w, in.op, imm, maps);
          break;
      }
      continue;
    }
    // The sequence is done: close or continue its owner.
    Instr owner = f.owner;
    switch (owner.op) {
      case Op::If:
        if (f.seq.id == owner.imm && ((owner.aux & kIfWritesElse) || !body.instrs(SeqHandle(owner.imm + 1)).empty())) {
          w.u8(0x05);  // else
          SeqHandle else_arm(owner.imm + 1);
          depth_of[else_arm.id] = depth_of[f.seq.id];
          f.seq = else_arm;
          f.next = 0;
          continue;
        }
        break;
      case Op::Try: {
        const uint32_t* p = body.pool(owner.imm);
        uint32_t n = p[body_pool::kTryCount];
        if (f.clause < n) {
          const uint32_t* c = p + body_pool::kTryClauses + f.clause * body_pool::kClauseWords;
          ++f.clause;
          CatchKind kind = static_cast<CatchKind>(c[0]);
          if (kind == CatchKind::Delegate) {
            w.u8(0x18);
            // The label counts from outside the try.
            w.u32(static_cast<uint32_t>(stack.size() - 2 - depth_of[c[2]]));
            stack.pop_back();
            continue;
          }
          if (kind == CatchKind::Catch) {
            w.u8(0x07);
            w.u32(map_index(maps.tags, c[1]));
          } else {
            w.u8(0x19);
          }
          SeqHandle handler(c[2]);
          depth_of[handler.id] = depth_of[f.seq.id];
          f.seq = handler;
          f.next = 0;
          continue;
        }
        break;
      }
      default:
        break;
    }
    w.u8(0x0b);  // end
    stack.pop_back();
  }
}

void encode_const_expr(ByteWriter& w, const ConstExpr& e, const EncodeMaps& maps) {
  for (uint32_t i = 0; i < e.size(); ++i) encode_instr(w, e[i].op, const_immediates(e[i]), maps);
  w.u8(0x0b);
}

}  // namespace zarvane::wasm
