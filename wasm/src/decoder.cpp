// Byte reading, type encodings and the table-driven instruction decoder.
#include "zarvane/wasm/decoder.h"

#include <cstring>

namespace zarvane::wasm {

// Only the first failure is recorded, so errors that follow from it cannot hide the cause. It
// returns false so that a reader can report and leave in one statement.
bool ByteReader::fail_at(WasmErrorKind kind, uint32_t at, std::string what) {
  if (!failed_) {
    failed_ = true;
    error_kind_ = kind;
    error_offset_ = at;
    error_what_ = std::move(what);
  }
  pos_ = end_;  // later reads fail fast
  return false;
}

// Unsigned LEB128 of `Bits` bits: at most ceil(Bits / 7) bytes, and the bits
// of the last byte beyond the width must be zero.
template <class T, int Bits>
bool ByteReader::read_unsigned(T& out) {
  // The shift of the last byte allowed. For 32 bits it is 28, so the fifth byte carries 4 value
  // bits and kLastUnused is 0x70; for 64 bits it is 63, which leaves 1 value bit and a mask of
  // 0x7e.
  constexpr int kLastShift = 7 * ((Bits - 1) / 7);
  constexpr uint8_t kLastUnused = static_cast<uint8_t>(0x7f & ~((1u << (Bits - kLastShift)) - 1));
  T result = 0;
  const uint8_t* start = pos_;
  for (int shift = 0; shift <= kLastShift; shift += 7) {
    if (pos_ == end_) return eof();
    uint8_t b = *pos_++;
    // Checked before the continuation bit, so a fifth byte of 0x9f is too large, while 0x80 passes
    // here and ends the loop as too long.
    if (shift == kLastShift && (b & kLastUnused) != 0) {
      pos_ = start;
      return malformed("integer too large");
    }
    result |= static_cast<T>(b & 0x7f) << shift;
    if (!(b & 0x80)) {
      // A final zero byte after the first adds no value bits: 0x80 0x00 is 0 in two bytes. Such
      // padding is accepted and only noted.
      if (b == 0 && shift != 0) noncanonical_ = true;
      out = result;
      return true;
    }
  }
  pos_ = start;
  return malformed("integer representation too long");
}

bool ByteReader::u32_slow(uint32_t& out) { return read_unsigned<uint32_t, 32>(out); }

bool ByteReader::u64(uint64_t& out) { return read_unsigned<uint64_t, 64>(out); }

namespace {

// Signed LEB128 of `bits` bits: at most ceil(bits / 7) bytes, and the unused
// bits of the last byte must all equal the sign bit.
template <int Bits>
bool read_signed(ByteReader& r, int64_t& out) {
  // Gives 5 bytes for 32 and 33 bits and 10 bytes for 64.
  constexpr int kMaxBytes = (Bits + 6) / 7;
  int64_t result = 0;
  int shift = 0;
  uint8_t b = 0;
  const uint8_t* start = r.position();
  for (int i = 0; i < kMaxBytes; ++i) {
    if (!r.u8(b)) return false;
    result |= static_cast<int64_t>(static_cast<uint64_t>(b & 0x7f) << shift);
    shift += 7;
    if (!(b & 0x80)) {
      if (i == kMaxBytes - 1) {
        // Bits of the last byte above the value width: sign extension only.
        int used = Bits - 7 * (kMaxBytes - 1);  // value bits in this byte
        // For 32 bits the fifth byte has 4 value bits, with the sign in bit 3. 0x78 has sign 1 and
        // upper bits 7, as expected, so it passes; 0x08 has sign 1 but upper bits 0 and is
        // refused.
        int sign = (b >> (used - 1)) & 1;
        uint8_t rest = static_cast<uint8_t>((b & 0x7f) >> used);
        uint8_t expect = sign ? static_cast<uint8_t>(0x7f >> used) : 0;
        if (rest != expect) {
          r.seek(start);
          return r.malformed("integer too large");
        }
      }
      if (i > 0) {
        // The last byte is redundant when it only repeats the sign the byte before it already
        // gives. 0xff 0x7f is a padded -1 and is noted; 0xc0 0x00 is 64 and needs its second byte,
        // since 0x40 alone would be negative.
        uint8_t prev = r.position()[-2];
        if ((b == 0 && !(prev & 0x40)) || (b == 0x7f && (prev & 0x40))) r.note_noncanonical();
      }
      // Fills the bits above those read with the sign: the single byte 0x7f becomes -1. After ten
      // bytes shift is 70 and no bits remain, and shifting by 64 or more would be undefined.
      if (shift < 64 && (b & 0x40)) result |= static_cast<int64_t>(~uint64_t{0} << shift);
      out = result;
      return true;
    }
  }
  r.seek(start);
  return r.malformed("integer representation too long");
}

}  // namespace

// The narrowing loses nothing, because read_signed has already refused values outside 32 bits. On
// failure out is left alone.
bool ByteReader::s32_slow(int32_t& out) {
  int64_t v = 0;
  if (!read_signed<32>(*this, v)) return false;
  out = static_cast<int32_t>(v);
  return true;
}

// With 33 bits a non-negative value can cover the full range of a 32-bit index, while negative
// values stay free for type codes. read_heap_type and read_block_type depend on this.
bool ByteReader::s33_slow(int64_t& out) { return read_signed<33>(*this, out); }

bool ByteReader::s64_slow(int64_t& out) { return read_signed<64>(*this, out); }

// Reads an item count and refuses one the remaining bytes cannot hold, which also limits what
// callers allocate from it. min_size must not exceed the smallest encoding of an item, or valid
// input would be rejected.
bool ByteReader::count(uint32_t& out, uint32_t min_size) {
  const uint8_t* start = pos_;
  if (!u32(out)) return false;
  // Multiplied in 64 bits, since a large count times min_size could wrap in 32 bits and pass.
  if (static_cast<uint64_t>(out) * min_size > remaining()) {
    pos_ = start;
    return malformed("length out of bounds");
  }
  return true;
}

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    // Names are mostly ASCII: skip eight such bytes at a time.
    while (end - p >= 8) {
      // Copied with memcpy because p need not be aligned for a 64-bit load.
      uint64_t word;
      std::memcpy(&word, p, 8);
      if (word & 0x8080808080808080ull) break;
      p += 8;
    }
    if (p == end) break;
    uint8_t b = *p;
    if (b < 0x80) {
      ++p;
      continue;
    }
    size_t n;
    uint32_t cp;
    // The lead byte gives the length and the first value bits. A stray continuation byte (0x80 to
    // 0xbf) or a byte from 0xf8 up matches none of the patterns and is refused.
    if ((b & 0xe0) == 0xc0) {
      n = 2;
      cp = b & 0x1f;
    } else if ((b & 0xf0) == 0xe0) {
      n = 3;
      cp = b & 0x0f;
    } else if ((b & 0xf8) == 0xf0) {
      n = 4;
      cp = b & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the string fails here, before the bytes after the lead are
    // read.
    if (static_cast<size_t>(end - p) < n) return false;
    // Each continuation byte adds six bits: 0xe2 0x82 0xac goes from 0x2 to 0x82 to 0x20ac.
    for (size_t i = 1; i < n; ++i) {
      if ((p[i] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3f);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF are invalid.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10ffff ||
        (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    p += n;
  }
  return true;
}

// The result is a view of the input bytes, not a copy, so the input must outlive it. out is set
// before the UTF-8 check and counts only when the call returns true.
bool ByteReader::name(std::string_view& out) {
  uint32_t n = 0;
  if (!u32(n)) return false;
  const uint8_t* p = nullptr;
  if (n > remaining()) return malformed("length out of bounds");
  if (!fixed(n, p)) return false;
  out = std::string_view(reinterpret_cast<const char*>(p), n);
  // Reported at the first byte of the text, not at the length before it.
  if (!valid_utf8(out)) return fail_at(WasmErrorKind::Malformed, offset_of(p), "malformed UTF-8 encoding");
  return true;
}

namespace {

// Abstract heap type from its one-byte code, or false when it is not one.
bool abstract_heap(uint8_t code, HeapType& out) {
  // These codes fill the range 0x69 to 0x74 that read_value_type tests before it hands over to
  // read_ref_type. A code outside that range would have to be added there, and each code also has
  // its place in the table of ByteWriter::heap_type.
  switch (code) {
    case 0x70: out = AbsHeap::Func; return true;
    case 0x6f: out = AbsHeap::Extern; return true;
    case 0x69: out = AbsHeap::Exn; return true;
    case 0x73: out = AbsHeap::NoFunc; return true;
    case 0x72: out = AbsHeap::NoExtern; return true;
    case 0x74: out = AbsHeap::NoExn; return true;
    case 0x6e: out = AbsHeap::Any; return true;
    case 0x6d: out = AbsHeap::Eq; return true;
    case 0x6c: out = AbsHeap::I31; return true;
    case 0x6b: out = AbsHeap::Struct; return true;
    case 0x6a: out = AbsHeap::Array; return true;
    case 0x71: out = AbsHeap::None; return true;
    default: return false;
  }
}

// Read as a signed number this byte would be a negative one-byte code, so read_heap_type tests for
// it before it calls s33.
constexpr uint8_t kExactPrefix = 0x62;

}  // namespace

bool read_heap_type(ByteReader& r, HeapType& out) {
  const uint8_t* at = r.position();
  if (!r.at_end() && *at == kExactPrefix) {
    // An exact reference names a type by its index.
    r.seek(at + 1);
    uint32_t index = 0;
    if (!r.u32(index)) return false;
    // Only the limit of what a HeapType can hold is checked here. Whether the module has such a
    // type is not known to this function.
    if (index > HeapType::kMaxTypeId) return r.fail_at(WasmErrorKind::Invalid, r.offset_of(at), "unknown type");
    out = HeapType(TypeHandle(index), true);
    return true;
  }
  int64_t v = 0;
  if (!r.s33(v)) return false;
  if (v >= 0) {
    if (v > HeapType::kMaxTypeId) return r.fail_at(WasmErrorKind::Invalid, r.offset_of(at), "unknown type");
    out = HeapType(TypeHandle(static_cast<uint32_t>(v)));
    return true;
  }
  // Negative values are the one-byte codes (-0x10 = 0x70 and so on); they
  // have no longer encoding.
  if (v < -0x40 || r.position() - at != 1 || !abstract_heap(static_cast<uint8_t>(v & 0x7f), out))
    return r.fail_at(WasmErrorKind::Malformed, r.offset_of(at), "malformed heap type");
  return true;
}

// Accepts the long form, 0x63 for nullable or 0x64 for non-null followed by a heap type, and the
// one-byte form, which is nullable. 0x70 and 0x63 0x70 give the same type.
bool read_ref_type(ByteReader& r, ValueType& out) {
  const uint8_t* at = r.position();
  uint8_t code = 0;
  if (!r.u8(code)) return false;
  if (code == 0x63 || code == 0x64) {
    HeapType h;
    if (!read_heap_type(r, h)) return false;
    out = ValueType::ref(h, code == 0x63);
    return true;
  }
  HeapType h;
  if (abstract_heap(code, h)) {
    out = ValueType::ref(h, true);
    return true;
  }
  return r.fail_at(WasmErrorKind::Malformed, r.offset_of(at), "malformed reference type");
}

bool read_value_type(ByteReader& r, ValueType& out) {
  const uint8_t* at = r.position();
  uint8_t code = 0;
  if (!r.u8(code)) return false;
  switch (code) {
    case 0x7f: out = ValueType::i32(); return true;
    case 0x7e: out = ValueType::i64(); return true;
    case 0x7d: out = ValueType::f32(); return true;
    case 0x7c: out = ValueType::f64(); return true;
    case 0x7b: out = ValueType::v128(); return true;
    default:
      // Goes back one byte because read_ref_type reads the code itself.
      r.seek(at);
      if (code == 0x63 || code == 0x64 || (code >= 0x69 && code <= 0x74)) return read_ref_type(r, out);
      r.seek(at + 1);
      return r.fail_at(WasmErrorKind::Malformed, r.offset_of(at), "malformed value type");
  }
}

// Exactness is tested first, since an exact type is also concrete and would otherwise fall through
// to Mvp. The comparison with Any depends on the order of AbsHeap: Any and the values after it
// need Gc, while Func, Extern, Exn and their bottoms come before it. Other concrete types also
// report Mvp.
Feature value_type_feature(ValueType t) {
  if (!t.is_ref()) return Feature::Mvp;
  HeapType h = t.heap();
  if (h.exact()) return Feature::CustomDescriptors;
  if (!h.concrete() && h.abs() >= AbsHeap::Any) return Feature::Gc;
  return Feature::Mvp;
}

std::string_view feature_name(Feature feature) {
  switch (feature) {
    case Feature::Mvp: return "the core instruction set";
    case Feature::SignExt: return "sign extension";
    case Feature::SatConv: return "saturating conversions";
    case Feature::BulkMemory: return "bulk memory";
    case Feature::RefTypes: return "reference types";
    case Feature::Simd: return "SIMD";
    case Feature::RelaxedSimd: return "relaxed SIMD";
    case Feature::Exceptions: return "exception handling";
    case Feature::LegacyExceptions: return "legacy exception handling";
    case Feature::TailCall: return "tail calls";
    case Feature::FuncRefs: return "typed function references";
    case Feature::Gc: return "garbage collection";
    case Feature::Threads: return "threads";
    case Feature::WideArithmetic: return "wide arithmetic";
    case Feature::CustomPageSizes: return "custom page sizes";
    case Feature::CustomDescriptors: return "custom descriptors";
  }
  // Reached only for a value that is none of the enumerators above.
  return "a feature";
}

// Three forms share the first byte: 0x40 for no type, another one-byte negative code for a single
// result, and otherwise a type index as a signed number. Index 64 therefore takes two bytes, 0xc0
// 0x00.
bool read_block_type(ByteReader& r, BlockType& out) {
  const uint8_t* at = r.position();
  if (r.remaining() == 0) return r.malformed("unexpected end");
  uint8_t code = *at;
  if (code == 0x40) {
    r.seek(at + 1);
    out = BlockType();
    return true;
  }
  if (code >= 0x40 && code < 0x80) {
    // One-byte negative codes are value types.
    ValueType t;
    if (!read_value_type(r, t)) return false;
    out = BlockType(t);
    return true;
  }
  int64_t v = 0;
  if (!r.s33(v)) return false;
  // A value type has to be a single byte, so a negative number spread over several bytes, such as
  // 0xff 0x7f, ends here.
  if (v < 0) return r.fail_at(WasmErrorKind::Malformed, r.offset_of(at), "malformed block type");
  if (v >= (int64_t{1} << 27)) return r.fail_at(WasmErrorKind::Invalid, r.offset_of(at), "unknown type");
  out = BlockType(TypeHandle(static_cast<uint32_t>(v)));
  return true;
}

namespace {

// Maps an opcode to its position in kOpInfo, which is also the value of its Op; -1 marks a code
// without an instruction.
struct OpTables {
  // One-byte opcodes, and the prefixed ones indexed by their code.
  int16_t single[256];
  int16_t fb[0x30];
  int16_t fc[32];
  int16_t fd[0x120];
  int16_t fe[0x50];

  // Runs at compile time for kOpTables, so a code in kOpInfo beyond the end of its array stops the
  // build instead of writing out of bounds. Adding such an instruction means enlarging the array.
  constexpr OpTables() : single(), fb(), fc(), fd(), fe() {
    for (auto& v : single) v = -1;
    for (auto& v : fb) v = -1;
    for (auto& v : fc) v = -1;
    for (auto& v : fd) v = -1;
    for (auto& v : fe) v = -1;
    for (uint32_t i = 0; i < kOpCount; ++i) {
      const OpInfo& info = kOpInfo[i];
      switch (info.prefix) {
        case 0x00: single[info.code] = static_cast<int16_t>(i); break;
        case 0xfb: fb[info.code] = static_cast<int16_t>(i); break;
        case 0xfc: fc[info.code] = static_cast<int16_t>(i); break;
        case 0xfd: fd[info.code] = static_cast<int16_t>(i); break;
        case 0xfe: fe[info.code] = static_cast<int16_t>(i); break;
        default: break;
      }
    }
  }
};

constexpr OpTables kOpTables;

}  // namespace

std::optional<Op> op_from_byte(uint8_t code) {
  int16_t v = kOpTables.single[code];
  if (v < 0) return std::nullopt;
  return static_cast<Op>(v);
}

// The code comes from the input and can be any 32-bit number, so it is compared with the table's
// size first. Under 0xfb, 0x30 and above give no instruction.
std::optional<Op> op_from_prefixed(uint8_t prefix, uint32_t code) {
  int16_t v = -1;
  switch (prefix) {
    case 0xfb:
      if (code < std::size(kOpTables.fb)) v = kOpTables.fb[code];
      break;
    case 0xfc:
      if (code < std::size(kOpTables.fc)) v = kOpTables.fc[code];
      break;
    case 0xfd:
      if (code < std::size(kOpTables.fd)) v = kOpTables.fd[code];
      break;
    case 0xfe:
      if (code < std::size(kOpTables.fe)) v = kOpTables.fe[code];
      break;
    default:
      break;
  }
  if (v < 0) return std::nullopt;
  return static_cast<Op>(v);
}

// Bit 6 of the flags says that a memory index follows, and the bits below it are the alignment.
// Flags of 0x42 read an index and leave an alignment of 2.
bool InstrDecoder::read_memarg(ByteReader& r, DecodedInstr& out) {
  uint32_t flags = 0;
  if (!r.u32(flags)) return false;
  if (flags >= 0x80) return r.malformed("malformed memop flags");
  // Memory 0 applies when no index is given. It has to be set because out may still hold the index
  // of an earlier instruction.
  out.imm.index = 0;
  if (flags & 0x40) {
    if (!r.u32(out.imm.index)) return false;
    flags &= ~0x40u;
  }
  out.imm.align = static_cast<uint8_t>(flags);
  return r.u64(out.imm.value);
}

// Decodes one instruction: opcode, feature check, immediates, then the types among them. Only the
// immediates this instruction has are written, so the other fields of out.imm keep their old
// values and must not be read.
bool InstrDecoder::next(ByteReader& r, DecodedInstr& out) {
  out.offset = r.offset();
  uint8_t b = 0;
  if (!r.u8(b)) return false;
  int16_t index = kOpTables.single[b];
  if (index < 0) {
    // Only 0xfb to 0xfe open a prefixed opcode; any other byte missing from the table is illegal.
    if (b < 0xfb || b == 0xff) return r.fail_at(WasmErrorKind::Malformed, out.offset, "illegal opcode");
    uint32_t code = 0;
    if (!r.u32(code)) return false;
    std::optional<Op> op = op_from_prefixed(b, code);
    if (!op) return r.fail_at(WasmErrorKind::Malformed, out.offset, "illegal opcode");
    index = static_cast<int16_t>(*op);
  }
  out.op = static_cast<Op>(index);
  const OpInfo& info = kOpInfo[index];
  // Comes before the immediates, so a disabled instruction is reported as such and not as an error
  // in its operands.
  if (!features_.has_all() && !features_.has(info.feature)) return disabled(r, out, info.feature);
  if (!immediates(r, out, info)) return false;
  // An enabled instruction can still name a type from a disabled feature, which shows only once
  // its immediates are decoded.
  if (!features_.has_all()) return check_types(r, out);
  return true;
}

bool InstrDecoder::disabled(ByteReader& r, const DecodedInstr& d, Feature feature) {
  return r.fail_at(WasmErrorKind::Unsupported, d.offset,
                   std::string(mnemonic(d.op)) + ": " + std::string(feature_name(feature)) + " is not enabled");
}

// Collects the types the instruction carries, at most two, and reports the first whose feature is
// off. A block that refers to a function type by index adds none.
bool InstrDecoder::check_types(ByteReader& r, const DecodedInstr& d) {
  const ImmKind kind = op_info(d.op).imm;
  ValueType types[3];
  size_t n = 0;
  if ((kind == ImmKind::Block || kind == ImmKind::TryTable) && d.imm.block.is_value()) types[n++] = d.imm.block.value();
  if (kind == ImmKind::SelectT || kind == ImmKind::HeapType || kind == ImmKind::CastType ||
      kind == ImmKind::BrOnCast)
    types[n++] = d.imm.type;
  if (kind == ImmKind::BrOnCast) types[n++] = d.imm.type2;
  for (size_t i = 0; i < n; ++i) {
    Feature f = value_type_feature(types[i]);
    if (f != Feature::Mvp && !features_.has(f)) return disabled(r, d, f);
  }
  return true;
}

// The index kinds are handled before the switch, which is why its default case has nothing left to
// read.
bool InstrDecoder::immediates(ByteReader& r, DecodedInstr& out, const OpInfo& info) {
  Immediates& imm = out.imm;
  const ImmKind kind = info.imm;
  if (is_single_index(kind)) return r.u32(imm.index);
  if (is_index_pair(kind)) return r.u32(imm.index) && r.u32(imm.index2);
  switch (kind) {
    case ImmKind::None:
      return true;
    case ImmKind::Block:
      return read_block_type(r, imm.block);
    case ImmKind::TryTable: {
      if (!read_block_type(r, imm.block)) return false;
      uint32_t n = 0;
      if (!r.count(n, 2)) return false;
      // The clauses live in a buffer of the decoder that imm.catches points into. The next
      // try_table overwrites it, so a caller that needs them longer must copy them. The same holds
      // for labels_ and br_table.
      catches_.resize(n);
      for (uint32_t i = 0; i < n; ++i) {
        uint8_t clause = 0;
        if (!r.u8(clause)) return false;
        if (clause > 3) return r.malformed("malformed catch clause");
        CatchClause& c = catches_[i];
        c.kind = static_cast<CatchKind>(clause);
        // Cleared because resize keeps old elements, and clauses 2 and 3 carry no tag to overwrite
        // the previous one.
        c.tag = TagHandle();
        if (clause <= 1 && !r.u32(c.tag.id)) return false;
        if (!r.u32(c.label.id)) return false;
      }
      imm.catches = {catches_.data(), n};
      return true;
    }
    case ImmKind::BrTable: {
      uint32_t n = 0;
      if (!r.count(n)) return false;
      // The default target follows the n listed ones and is stored last, so a count of 2 reads
      // three labels.
      labels_.resize(n + 1);
      for (uint32_t i = 0; i <= n; ++i)
        if (!r.u32(labels_[i])) return false;
      imm.labels = {labels_.data(), n + 1};
      return true;
    }
    case ImmKind::MemArg:
    case ImmKind::AtomicMemArg:
      return read_memarg(r, out);
    case ImmKind::MemArgLane:
      return read_memarg(r, out) && r.u8(imm.lane);
    case ImmKind::I32: {
      int32_t v = 0;
      if (!r.s32(v)) return false;
      // Goes through uint32_t so that the upper half stays zero: -1 is stored as 0xffffffff, not
      // as 64 set bits.
      imm.value = static_cast<uint32_t>(v);
      return true;
    }
    case ImmKind::I64: {
      int64_t v = 0;
      if (!r.s64(v)) return false;
      imm.value = static_cast<uint64_t>(v);
      return true;
    }
    case ImmKind::F32: {
      const uint8_t* p = nullptr;
      if (!r.fixed(4, p)) return false;
      // Kept as an integer, never as a float, so the exact bits of a NaN survive.
      uint32_t bits;
      std::memcpy(&bits, p, 4);
      imm.value = bits;
      return true;
    }
    case ImmKind::F64: {
      const uint8_t* p = nullptr;
      if (!r.fixed(8, p)) return false;
      std::memcpy(&imm.value, p, 8);
      return true;
    }
    case ImmKind::V128:
    case ImmKind::Shuffle: {
      const uint8_t* p = nullptr;
      if (!r.fixed(16, p)) return false;
      std::memcpy(imm.bytes, p, 16);
      return true;
    }
    case ImmKind::Lane:
      return r.u8(imm.lane);
    case ImmKind::SelectT: {
      uint32_t n = 0;
      if (!r.count(n)) return false;
      // Every listed type is read to keep the reader in step, but only the first is stored.
      // Callers need select_arity to know whether imm.type is the whole list.
      out.select_arity = n;
      for (uint32_t i = 0; i < n; ++i) {
        ValueType t;
        if (!read_value_type(r, t)) return false;
        if (i == 0) imm.type = t;
      }
      return true;
    }
    case ImmKind::HeapType:
    case ImmKind::CastType: {
      HeapType h;
      if (!read_heap_type(r, h)) return false;
      // A plain heap type operand is taken as nullable; for a cast, the instruction's own table
      // entry decides.
      imm.type = ValueType::ref(h, kind == ImmKind::HeapType || info.arg != 0);
      return true;
    }
    case ImmKind::BrOnCast: {
      uint8_t flags = 0;
      // Taken before the byte is read, so that the error points at the flags.
      uint32_t at = r.offset();
      if (!r.u8(flags)) return false;
      if (flags > 3) return r.fail_at(WasmErrorKind::Malformed, at, "malformed cast flags");
      HeapType from, to;
      if (!r.u32(imm.index) || !read_heap_type(r, from) || !read_heap_type(r, to)) return false;
      // Bit 0 makes the source nullable and bit 1 the target: flags of 2 mean a non-null source
      // and a nullable target.
      imm.type = ValueType::ref(from, flags & 1);
      imm.type2 = ValueType::ref(to, flags & 2);
      return true;
    }
    case ImmKind::Zero: {
      // Read as a raw byte, so a longer encoding of zero such as 0x80 0x00 is refused.
      uint8_t z = 0;
      if (!r.u8(z)) return false;
      if (z != 0) return r.malformed("zero byte expected");
      return true;
    }
    default:  // indices, read above
      return true;
  }
}

// Without type_index the handle's id is written as the index; with it the id is looked up, so the
// vector must cover each type that is written. value_type and block_type follow the same rule.
void ByteWriter::heap_type(HeapType h, const std::vector<uint32_t>* type_index) {
  if (h.concrete()) {
    uint32_t idx = type_index ? (*type_index)[h.type().id] : h.type().id;
    if (h.exact()) {
      u8(kExactPrefix);
      u32(idx);
    } else {
      // Written as a signed number because read_heap_type reads it with s33: index 64 as an
      // unsigned byte, 0x40, would come back negative. The exact form above is read with u32 and
      // so is written with it.
      s64(idx);
    }
    return;
  }
  // In AbsHeap order; the bottom of an unreachable stack is never written
  // (none stands in for it).
  static constexpr uint8_t kCodes[] = {0x70, 0x6f, 0x69, 0x73, 0x72, 0x74, 0x6e, 0x6d, 0x6c, 0x6b, 0x6a, 0x71, 0x71};
  u8(kCodes[static_cast<uint8_t>(h.abs())]);
}

void ByteWriter::value_type(ValueType t, const std::vector<uint32_t>* type_index) {
  switch (t.kind()) {
    case ValKind::I32: u8(0x7f); return;
    case ValKind::I64: u8(0x7e); return;
    case ValKind::F32: u8(0x7d); return;
    case ValKind::F64: u8(0x7c); return;
    case ValKind::V128: u8(0x7b); return;
    case ValKind::Ref:
      // The short forms for the nullable abstract types.
      if (t.nullable() && !t.heap().concrete()) {
        heap_type(t.heap(), type_index);
        return;
      }
      u8(t.nullable() ? 0x63 : 0x64);
      heap_type(t.heap(), type_index);
      return;
    case ValKind::Bottom:
      u8(0x7f);  // never in a module
      return;
  }
}

// The type index is signed here too, which keeps it apart from 0x40 and the one-byte value types.
void ByteWriter::block_type(BlockType b, const std::vector<uint32_t>* type_index) {
  if (b.empty()) {
    u8(0x40);
  } else if (b.is_value()) {
    value_type(b.value(), type_index);
  } else {
    uint32_t idx = type_index ? (*type_index)[b.func_type().id] : b.func_type().id;
    s64(idx);
  }
}

// The code after the prefix is a LEB128 number, not a byte: 0x80 takes two bytes, 0x80 0x01.
void ByteWriter::prefixed_opcode(const OpInfo& info) {
  u8(info.prefix);
  u32(info.code);
}

// Writes the size of everything after the five reserved bytes at position at, in its shortest
// form, and closes the gap. A body of 300 bytes gets 0xac 0x02 and moves three bytes down.
// Positions noted inside the body before this call are stale afterwards, and nothing that lies
// outside the body may have been appended yet.
void ByteWriter::patch_size(size_t at) {
  size_t body = out_.size() - (at + 5);
  // Sections and bodies are far below 4 GiB: five bytes always suffice.
  uint8_t leb[5];
  size_t n = 0;
  uint32_t v = static_cast<uint32_t>(body);
  for (; n < 5; ++n) {
    uint8_t b = v & 0x7f;
    v >>= 7;
    leb[n] = static_cast<uint8_t>(b | (v ? 0x80 : 0));
    if (!v) {
      // break skips the loop's own increment, so the last byte is counted here.
      ++n;
      break;
    }
  }
  // The old and new places of the body can overlap, which memmove allows and memcpy does not.
  if (n < 5) std::memmove(out_.data() + at + n, out_.data() + at + 5, body);
  std::memcpy(out_.data() + at, leb, n);
  out_.resize(at + n + body);
}

}  // namespace zarvane::wasm
