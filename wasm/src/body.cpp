// Body: sequences, instruction packing and editing.
#include "zarvane/wasm/body.h"

#include <cassert>

namespace zarvane::wasm {

namespace {

// In a memory argument's `aux`, bits 0 to 5 hold the alignment exponent, this bit tells that `imm`
// is a pool index instead of the offset, and the high byte holds the lane. Alignment 2 with lane 3
// packs as 0x302, or 0x342 when wide.
constexpr uint16_t kWideMemArg = 0x40;
constexpr uint16_t kAlignMask = 0x3f;

}  // namespace

Body::Body(BlockType entry_type) { seqs_.push_back(Seq{0, 0, 0, entry_type, SeqKind::Entry}); }

Body::Body(BlockType entry_type, uint32_t instrs, uint32_t seqs, uint32_t pool) {
  reserve(instrs, seqs, pool);
  seqs_.push_back(Seq{0, 0, 0, entry_type, SeqKind::Entry});
}

// The new sequence owns no slots yet: `begin` is only a placeholder until the first append, insert
// or non-empty assign finds it a place. Sequences added in a row may therefore share the same
// `begin`.
SeqHandle Body::add_seq(BlockType type, SeqKind kind) {
  seqs_.push_back(Seq{static_cast<uint32_t>(instrs_.size()), 0, 0, type, kind});
  return SeqHandle(static_cast<uint32_t>(seqs_.size() - 1));
}

// The else arm must get the id right after the then arm's. An `If` stores only the then arm, and
// the body decoder reaches the other by adding one.
SeqHandle Body::add_if_arms(BlockType type) {
  SeqHandle then_arm = add_seq(type, SeqKind::Then);
  add_seq(type, SeqKind::Else);
  return then_arm;
}

// Pool layout: the body's id, the clause count, then kind, tag and label for each clause, so two
// clauses take 8 words. unpack_clauses reads the same layout through the `body_pool` offsets;
// change both together.
uint32_t Body::add_clauses(uint32_t body, std::span<const CatchClause> clauses) {
  uint32_t at = static_cast<uint32_t>(pool_.size());
  pool_.push_back(body);
  pool_.push_back(static_cast<uint32_t>(clauses.size()));
  for (const CatchClause& c : clauses) {
    pool_.push_back(static_cast<uint32_t>(c.kind));
    pool_.push_back(c.tag.id);
    pool_.push_back(c.label.id);
  }
  return at;
}

// Returns an index, not a pointer, because the pool may reallocate as it grows. For the same
// reason `words` must not point into the pool itself.
uint32_t Body::add_pool(std::span<const uint32_t> words) {
  uint32_t at = static_cast<uint32_t>(pool_.size());
  pool_.insert(pool_.end(), words.begin(), words.end());
  return at;
}

// Clearing keeps the vectors' capacity, so a recycled body can be refilled with few allocations.
// Handles, packed instructions and unpacked views from before the reset no longer mean anything.
void Body::reset(BlockType entry_type, uint32_t instrs, uint32_t seqs, uint32_t pool) {
  instrs_.clear();
  offsets_.clear();
  seqs_.clear();
  pool_.clear();
  scratch_labels_.clear();
  scratch_catches_.clear();
  reserve(instrs, seqs, pool);
  seqs_.push_back(Seq{0, 0, 0, entry_type, SeqKind::Entry});
}

void Body::reserve(uint32_t instrs, uint32_t seqs, uint32_t pool) {
  instrs_.reserve(instrs);
  offsets_.reserve(instrs);
  seqs_.reserve(seqs);
  pool_.reserve(pool);
}

// Counts what is allocated, not what is in use; the scratch vectors are left out.
size_t Body::memory_bytes() const {
  return instrs_.capacity() * sizeof(Instr) + offsets_.capacity() * sizeof(uint32_t) + seqs_.capacity() * sizeof(Seq) +
         pool_.capacity() * sizeof(uint32_t);
}

// Packs immediates into the instruction's `imm` and `aux`, moving what does not fit to the pool
// with `imm` as its index. Such an instruction is only meaningful in the body that made it. unpack
// is the inverse, so each case here must match its case there.
Instr Body::make(Op op, const Immediates& imm) {
  Instr in{op, 0, 0};
  const ImmKind kind = op_info(op).imm;
  if (is_single_index(kind)) {
    in.imm = imm.index;
    return in;
  }
  if (is_index_pair(kind)) {
    uint32_t words[2] = {imm.index, imm.index2};
    in.imm = add_pool(words);
    return in;
  }
  switch (kind) {
    case ImmKind::None:
    case ImmKind::Zero:
      return in;
    case ImmKind::Block:
      // A legacy try needs its clauses beside its body, hence the pool; the other block
      // instructions keep just a sequence id. The block type is not packed, since the sequence
      // holds it.
      if (op == Op::Try) {
        in.imm = add_clauses(imm.index, imm.catches);
      } else {
        in.imm = imm.index;
      }
      return in;
    case ImmKind::TryTable:
      in.imm = add_clauses(imm.index, imm.catches);
      return in;
    case ImmKind::BrTable: {
      uint32_t at = static_cast<uint32_t>(pool_.size());
      // The stored count leaves out the default label, which comes last, so `labels` must not be
      // empty. Labels {4, 7, 0} become the words 2, 4, 7, 0.
      pool_.push_back(static_cast<uint32_t>(imm.labels.size() - 1));
      pool_.insert(pool_.end(), imm.labels.begin(), imm.labels.end());
      in.imm = at;
      return in;
    }
    default:  // indices, packed above
      return in;
    case ImmKind::MemArg:
    case ImmKind::AtomicMemArg:
    case ImmKind::MemArgLane:
      in.aux = static_cast<uint16_t>((imm.align & kAlignMask) | (imm.lane << 8));
      // The short form implies memory 0, which is what memory_of answers when the wide bit is
      // clear.
      if (imm.index == 0 && imm.value <= UINT32_MAX) {
        in.imm = static_cast<uint32_t>(imm.value);
      } else {
        uint32_t words[3] = {imm.index, static_cast<uint32_t>(imm.value), static_cast<uint32_t>(imm.value >> 32)};
        in.aux |= kWideMemArg;
        in.imm = add_pool(words);
      }
      return in;
    case ImmKind::I32:
    case ImmKind::F32:
      in.imm = static_cast<uint32_t>(imm.value);
      return in;
    case ImmKind::I64: {
      int64_t v = static_cast<int64_t>(imm.value);
      // Values in the signed 32-bit range stay inline and are sign-extended by unpack: -1 is kept
      // as 0xFFFFFFFF with `aux` 0. The positive value 4294967295 has the same low word but is out
      // of range, so it goes to the pool with `aux` 1.
      if (v >= INT32_MIN && v <= INT32_MAX) {
        in.imm = static_cast<uint32_t>(v);
      } else {
        uint32_t words[2] = {static_cast<uint32_t>(imm.value), static_cast<uint32_t>(imm.value >> 32)};
        in.aux = 1;
        in.imm = add_pool(words);
      }
      return in;
    }
    case ImmKind::F64: {
      uint32_t words[2] = {static_cast<uint32_t>(imm.value), static_cast<uint32_t>(imm.value >> 32)};
      in.imm = add_pool(words);
      return in;
    }
    case ImmKind::V128:
    case ImmKind::Shuffle: {
      uint32_t words[4];
      std::memcpy(words, imm.bytes, 16);
      in.imm = add_pool(words);
      return in;
    }
    case ImmKind::Lane:
      in.aux = imm.lane;
      return in;
    case ImmKind::SelectT:
      in.imm = imm.type.bits();
      return in;
    case ImmKind::HeapType:
    case ImmKind::CastType:
      // Only the heap type is kept. unpack makes a `HeapType` immediate nullable and takes a
      // cast's nullability from the opcode's table entry.
      in.imm = imm.type.heap().bits();
      return in;
    case ImmKind::BrOnCast: {
      uint32_t words[3] = {imm.index, imm.type.heap().bits(), imm.type2.heap().bits()};
      in.aux = static_cast<uint16_t>((imm.type.nullable() ? 1 : 0) | (imm.type2.nullable() ? 2 : 0));
      in.imm = add_pool(words);
      return in;
    }
  }
  return in;
}

void Body::unpack_clauses(const Instr& in, Immediates& imm) const {
  const uint32_t* p = pool(in.imm);
  imm.index = p[body_pool::kTryBody];
  scratch_catches_.clear();
  for (uint32_t i = 0; i < p[body_pool::kTryCount]; ++i) {
    const uint32_t* c = p + body_pool::kTryClauses + i * body_pool::kClauseWords;
    scratch_catches_.push_back(CatchClause{static_cast<CatchKind>(c[0]), TagHandle(c[1]), SeqHandle(c[2])});
  }
  // A view of scratch storage: it lasts only until the next try or try_table is unpacked from this
  // body, or the body is reset.
  imm.catches = scratch_catches_;
}

// Although const, this refills the body's scratch vectors for catches and branch tables, so
// threads must not unpack such instructions of one body at the same time. Copy those lists before
// unpacking another instruction of the same kind.
Immediates Body::unpack(const Instr& in) const {
  Immediates imm;
  const ImmKind kind = op_info(in.op).imm;
  if (is_single_index(kind)) {
    imm.index = in.imm;
    return imm;
  }
  if (is_index_pair(kind)) {
    imm.index = pool(in.imm)[0];
    imm.index2 = pool(in.imm)[1];
    return imm;
  }
  switch (kind) {
    case ImmKind::None:
    case ImmKind::Zero:
      break;
    case ImmKind::Block:
      if (in.op == Op::Try) {
        unpack_clauses(in, imm);
      } else {
        imm.index = in.imm;
      }
      imm.block = seqs_[imm.index].type;
      break;
    case ImmKind::TryTable: {
      unpack_clauses(in, imm);
      imm.block = seqs_[imm.index].type;
      break;
    }
    case ImmKind::BrTable: {
      const uint32_t* p = pool(in.imm);
      // The end is `p + 2 + p[0]` because the default label follows the counted ones: a count of 2
      // yields three labels.
      scratch_labels_.assign(p + 1, p + 2 + p[0]);
      imm.labels = scratch_labels_;
      break;
    }
    default:  // indices, unpacked above
      break;
    case ImmKind::MemArg:
    case ImmKind::AtomicMemArg:
    case ImmKind::MemArgLane:
      imm.align = static_cast<uint8_t>(in.aux & kAlignMask);
      imm.lane = static_cast<uint8_t>(in.aux >> 8);
      if (in.aux & kWideMemArg) {
        const uint32_t* p = pool(in.imm);
        imm.index = p[0];
        imm.value = p[1] | (static_cast<uint64_t>(p[2]) << 32);
      } else {
        imm.value = in.imm;
      }
      break;
    case ImmKind::I32:
    case ImmKind::F32:
      imm.value = in.imm;
      break;
    case ImmKind::I64:
      if (in.aux) {
        imm.value = pool(in.imm)[0] | (static_cast<uint64_t>(pool(in.imm)[1]) << 32);
      } else {
        // The cast through int32_t brings back the sign before widening.
        imm.value = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(in.imm)));
      }
      break;
    case ImmKind::F64:
      imm.value = pool(in.imm)[0] | (static_cast<uint64_t>(pool(in.imm)[1]) << 32);
      break;
    case ImmKind::V128:
    case ImmKind::Shuffle:
      std::memcpy(imm.bytes, pool(in.imm), 16);
      break;
    case ImmKind::Lane:
      imm.lane = static_cast<uint8_t>(in.aux);
      break;
    case ImmKind::SelectT:
      imm.type = ValueType::from_bits(in.imm);
      break;
    case ImmKind::HeapType:
      imm.type = ValueType::ref(HeapType::from_bits(in.imm), true);
      break;
    case ImmKind::CastType:
      imm.type = ValueType::ref(HeapType::from_bits(in.imm), op_info(in.op).arg != 0);
      break;
    case ImmKind::BrOnCast: {
      const uint32_t* p = pool(in.imm);
      imm.index = p[0];
      imm.type = ValueType::ref(HeapType::from_bits(p[1]), in.aux & 1);
      imm.type2 = ValueType::ref(HeapType::from_bits(p[2]), in.aux & 2);
      break;
    }
  }
  return imm;
}

// Makes room for `extra` more instructions, keeping `instrs_` and `offsets_` parallel. It may
// change `q.begin` and invalidates iterators into both arrays, so callers compute positions
// afterwards.
void Body::grow(Seq& q, uint32_t extra) {
  if (q.size + extra <= q.capacity) return;
  // A sequence whose slots are the last in the array can be extended in place, because no other
  // sequence's slots follow.
  bool at_end = q.begin + q.capacity == instrs_.size();
  if (at_end) {
    uint32_t want = std::max(q.size + extra, q.capacity * 2);
    instrs_.resize(q.begin + want);
    offsets_.resize(q.begin + want, kNoOffset);
    q.capacity = want;
    return;
  }
  // Move the sequence to the end of the array, leaving its old slots unused.
  uint32_t want = std::max(q.size + extra, q.capacity * 2 + 4);
  uint32_t begin = static_cast<uint32_t>(instrs_.size());
  instrs_.resize(begin + want);
  offsets_.resize(begin + want, kNoOffset);
  std::copy(instrs_.begin() + q.begin, instrs_.begin() + q.begin + q.size, instrs_.begin() + begin);
  std::copy(offsets_.begin() + q.begin, offsets_.begin() + q.begin + q.size, offsets_.begin() + begin);
  q.begin = begin;
  q.capacity = want;
}

void Body::append(SeqHandle s, Instr instr, uint32_t offset) {
  Seq& q = seqs_[s.id];
  grow(q, 1);
  instrs_[q.begin + q.size] = instr;
  offsets_[q.begin + q.size] = offset;
  ++q.size;
}

// `pos` may equal the size, which appends. Later instructions shift up by one, so positions held
// by the caller from `pos` on become stale.
void Body::insert(SeqHandle s, uint32_t pos, Instr instr, uint32_t offset) {
  Seq& q = seqs_[s.id];
  assert(pos <= q.size);
  grow(q, 1);
  auto ib = instrs_.begin() + q.begin;
  auto ob = offsets_.begin() + q.begin;
  // Moving from the back keeps the overlapping ranges intact: with size 4 and `pos` 1, slots 1 to
  // 3 go to 2 to 4.
  std::move_backward(ib + pos, ib + q.size, ib + q.size + 1);
  std::move_backward(ob + pos, ob + q.size, ob + q.size + 1);
  ib[pos] = instr;
  ob[pos] = offset;
  ++q.size;
}

// Replaces the whole contents, reusing the sequence's slots when they suffice. The spans must not
// point into this body's own arrays, which may reallocate or be overwritten during the copy.
void Body::assign(SeqHandle s, std::span<const Instr> instrs, std::span<const uint32_t> offsets) {
  assert(instrs.size() == offsets.size());
  Seq& q = seqs_[s.id];
  uint32_t n = static_cast<uint32_t>(instrs.size());
  if (n > q.capacity) {
    // A new place at the end, filled as it is made.
    q.begin = static_cast<uint32_t>(instrs_.size());
    // The capacity is exact, so a later append has to grow the sequence.
    q.capacity = n;
    instrs_.insert(instrs_.end(), instrs.begin(), instrs.end());
    offsets_.insert(offsets_.end(), offsets.begin(), offsets.end());
  } else {
    std::copy(instrs.begin(), instrs.end(), instrs_.begin() + q.begin);
    std::copy(offsets.begin(), offsets.end(), offsets_.begin() + q.begin);
  }
  q.size = n;
}

// Expects an instruction with a memory index or memory argument; in other kinds the wide bit of
// `aux` has no such meaning.
uint32_t Body::memory_of(const Instr& in) const {
  if (op_info(in.op).imm == ImmKind::Memory) return in.imm;
  return (in.aux & kWideMemArg) ? pool(in.imm)[0] : 0;
}

// Only for instructions that open a sequence. For an `If` this is the then arm.
SeqHandle Body::body_of(const Instr& in) const {
  if (in.op == Op::Try || in.op == Op::TryTable) return SeqHandle(pool(in.imm)[body_pool::kTryBody]);
  return SeqHandle(in.imm);
}

}  // namespace zarvane::wasm
