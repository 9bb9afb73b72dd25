// Decoding of the binary format: a bounds-checked byte reader, the value and
// block type encodings, and an instruction decoder driven by the instruction
// table. The module reader, the tree builder, the transcoding writer and the
// reference scanners all decode code with InstrDecoder.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zarvane/wasm/body.h"
#include "zarvane/wasm/error.h"
#include "zarvane/wasm/opcode.h"
#include "zarvane/wasm/value_type.h"

namespace zarvane::wasm {

// Reads from a byte range. Every read checks the bounds first; a failed read
// records the first error (what and where) and returns false, and so does
// every later read.
class ByteReader {
 public:
  ByteReader() = default;
  // `base_offset` is the offset of bytes[0] in the whole input.
  ByteReader(std::span<const uint8_t> bytes, uint32_t base_offset)
      : begin_(bytes.data()), pos_(bytes.data()), end_(bytes.data() + bytes.size()), base_(base_offset) {}

  size_t remaining() const { return static_cast<size_t>(end_ - pos_); }
  bool at_end() const { return pos_ == end_; }
  uint32_t offset() const { return base_ + static_cast<uint32_t>(pos_ - begin_); }
  uint32_t offset_of(const uint8_t* p) const { return base_ + static_cast<uint32_t>(p - begin_); }
  const uint8_t* position() const { return pos_; }
  const uint8_t* end() const { return end_; }
  void seek(const uint8_t* p) { pos_ = p; }
  // A reader of the next n bytes (n <= remaining()), which this one skips.
  ByteReader sub(size_t n) {
    ByteReader r({pos_, n}, offset());
    pos_ += n;
    return r;
  }

  bool u8(uint8_t& out) {
    if (pos_ == end_) return eof();
    out = *pos_++;
    return true;
  }
  bool u32(uint32_t& out) {
    if (pos_ != end_ && *pos_ < 0x80) {
      out = *pos_++;
      return true;
    }
    return u32_slow(out);
  }
  bool u64(uint64_t& out);
  // Signed LEB128s; one-byte values (the common case) are read inline.
  bool s32(int32_t& out) {
    if (pos_ != end_ && *pos_ < 0x80) {
      out = static_cast<int32_t>(static_cast<int8_t>(*pos_++ << 1) >> 1);
      return true;
    }
    return s32_slow(out);
  }
  bool s33(int64_t& out) {
    if (pos_ != end_ && *pos_ < 0x80) {
      out = static_cast<int8_t>(*pos_++ << 1) >> 1;
      return true;
    }
    return s33_slow(out);
  }
  bool s64(int64_t& out) {
    if (pos_ != end_ && *pos_ < 0x80) {
      out = static_cast<int8_t>(*pos_++ << 1) >> 1;
      return true;
    }
    return s64_slow(out);
  }
  bool fixed(size_t n, const uint8_t*& out) {
    if (remaining() < n) return eof();
    out = pos_;
    pos_ += n;
    return true;
  }
  // A length-prefixed name, which must be valid UTF-8.
  bool name(std::string_view& out);
  // A vector length that the remaining bytes can hold, at `min_size` bytes
  // per element.
  bool count(uint32_t& out, uint32_t min_size = 1);

  bool fail(WasmErrorKind kind, std::string what) { return fail_at(kind, offset(), std::move(what)); }
  bool fail_at(WasmErrorKind kind, uint32_t at, std::string what);
  bool malformed(std::string what) { return fail(WasmErrorKind::Malformed, std::move(what)); }
  bool failed() const { return failed_; }
  // Whether a LEB128 value read so far was longer than necessary.
  bool noncanonical() const { return noncanonical_; }
  void note_noncanonical() { noncanonical_ = true; }
  // The first error, with the function index filled in by the caller.
  WasmError error(std::optional<uint32_t> function = std::nullopt) const {
    return WasmError(error_kind_, error_what_, error_offset_, function);
  }

 private:
  bool eof() { return malformed("unexpected end"); }
  bool u32_slow(uint32_t& out);
  bool s32_slow(int32_t& out);
  bool s33_slow(int64_t& out);
  bool s64_slow(int64_t& out);
  template <class T, int Bits>
  bool read_unsigned(T& out);

  const uint8_t* begin_ = nullptr;
  const uint8_t* pos_ = nullptr;
  const uint8_t* end_ = nullptr;
  uint32_t base_ = 0;
  bool failed_ = false;
  bool noncanonical_ = false;
  WasmErrorKind error_kind_ = WasmErrorKind::Malformed;
  uint32_t error_offset_ = 0;
  std::string error_what_;
};

// Type encodings. Concrete heap types yield the type index as a handle id;
// the caller checks it against the module's types, and checks the feature
// that the type needs (value_type_feature) when not all are enabled.
bool read_heap_type(ByteReader& r, HeapType& out);
bool read_value_type(ByteReader& r, ValueType& out);
bool read_ref_type(ByteReader& r, ValueType& out);
bool read_block_type(ByteReader& r, BlockType& out);
// The feature a value type needs beyond typed function references: garbage
// collection for the abstract types it brings, custom descriptors for exact
// references; Mvp when none.
Feature value_type_feature(ValueType t);
// UTF-8 validity of a byte string (the name encoding).
bool valid_utf8(std::string_view bytes);

// One decoded instruction. Besides the instructions of the model, the
// decoder yields the structural markers else, end, catch, catch_all and
// delegate. Indices are as encoded: label depths, local indices, and the
// module-level indices of the input (equal to handle ids of items read).
struct DecodedInstr {
  Op op = Op::Nop;
  uint32_t offset = 0;  // of the first opcode byte
  Immediates imm;
  uint32_t select_arity = 1;  // number of types of a typed select
};

class InstrDecoder {
 public:
  InstrDecoder() = default;
  // A decoder that rejects instructions and types of features not in the
  // set (as Unsupported).
  explicit InstrDecoder(FeatureSet features) : features_(features) {}

  // Reads one instruction; false with the reader's error set on malformed
  // input (an unknown opcode included).
  bool next(ByteReader& r, DecodedInstr& out);

 private:
  bool immediates(ByteReader& r, DecodedInstr& out, const OpInfo& info);
  bool read_memarg(ByteReader& r, DecodedInstr& out);
  bool check_types(ByteReader& r, const DecodedInstr& d);
  static bool disabled(ByteReader& r, const DecodedInstr& d, Feature feature);

  FeatureSet features_ = FeatureSet::all();
  std::vector<uint32_t> labels_;
  std::vector<CatchClause> catches_;
};

// Encoding of values, used by the writer and the tree encoder.
class ByteWriter {
 public:
  std::vector<uint8_t>& bytes() { return out_; }
  size_t size() const { return out_.size(); }
  void u8(uint8_t v) { out_.push_back(v); }
  void u32(uint32_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<uint8_t>(v | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<uint8_t>(v));
  }
  void u64(uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<uint8_t>(v | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<uint8_t>(v));
  }
  void s64(int64_t v) {
    while (true) {
      uint8_t b = v & 0x7f;
      v >>= 7;
      if ((v == 0 && !(b & 0x40)) || (v == -1 && (b & 0x40))) {
        out_.push_back(b);
        return;
      }
      out_.push_back(b | 0x80);
    }
  }
  void s32(int32_t v) { s64(v); }
  void raw(const void* data, size_t n) {
    auto p = static_cast<const uint8_t*>(data);
    out_.insert(out_.end(), p, p + n);
  }
  void name(std::string_view s) {
    u32(static_cast<uint32_t>(s.size()));
    raw(s.data(), s.size());
  }
  void heap_type(HeapType h, const std::vector<uint32_t>* type_index);
  void value_type(ValueType t, const std::vector<uint32_t>* type_index);
  void block_type(BlockType b, const std::vector<uint32_t>* type_index);
  // The opcode bytes of an instruction (the one-byte case small enough to
  // be inlined where bodies are encoded).
  void opcode(Op op) {
    const OpInfo& info = op_info(op);
    if (info.prefix == 0)
      u8(static_cast<uint8_t>(info.code));
    else
      prefixed_opcode(info);
  }
  void prefixed_opcode(const OpInfo& info);
  // Reserves `n` bytes for a LEB128 size to be patched in with patch_u32.
  size_t reserve_u32() {
    size_t at = out_.size();
    out_.insert(out_.end(), 5, 0);
    return at;
  }
  // Writes the size of everything after the reserved slot into it, moving
  // the contents so that the size is minimally encoded.
  void patch_size(size_t at);

 private:
  std::vector<uint8_t> out_;
};

}  // namespace zarvane::wasm
