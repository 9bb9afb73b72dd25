// The reader of the reference signature section: one forward pass, every
// length checked against the bytes left before anything is taken.
#include "zarvane/processor/signature.h"

#include "zarvane/trace/value.h"

namespace zarvane {

namespace {

// Decodes the section's bytes into function records, and compares and prints the parts of those
// records. read_signature_section drives a SignatureReader, whose position moves on only after a
// successful read. The first failed read ends the parse with an error that names the field being
// read.
constexpr uint32_t kExportMarker = 0xFFFFFFFF;

// Keeps `pos_` at or below the payload size: the reads compare with left() before they advance, so
// the subtraction in left() cannot wrap.
class SignatureReader {
 public:
  explicit SignatureReader(std::span<const uint8_t> payload) : bytes_(payload) {}

  bool at_end() const { return pos_ == bytes_.size(); }

  // The export marker, consumed when the next 4 bytes are exactly it.
  bool take_export_marker() {
    // Without a match nothing is consumed, and the same bytes are then read as the length of a
    // module name. A module name therefore cannot have the marker's value as its length.
    if (left() < 4 || peek_u32() != kExportMarker) return false;
    pos_ += 4;
    return true;
  }

  // A 4-byte little-endian integer; `context` names what it is the length of.
  Result<uint32_t, ReadError> read_length(std::string_view context) {
    // The added prefix tells a cut-off length from cut-off content, as in "length for function
    // name" against "function name".
    if (left() < 4) return fail(eof(std::string("length for ").append(context)));
    uint32_t value = peek_u32();
    pos_ += 4;
    return value;
  }

  // `count` bytes.
  Result<std::span<const uint8_t>, ReadError> read_bytes(uint64_t count, std::string_view context) {
    // Compared in 64 bits first, so the casts to size_t below cannot lose part of the count.
    if (left() < count) return fail(eof(std::string(context)));
    std::span<const uint8_t> taken = bytes_.subspan(pos_, static_cast<size_t>(count));
    pos_ += static_cast<size_t>(count);
    return taken;
  }

  // A length-prefixed UTF-8 string.
  Result<std::string_view, ReadError> read_str(std::string_view context) {
    Result<uint32_t, ReadError> length = read_length(context);
    if (!length) return fail(std::move(length).error());
    if (left() < *length) return fail(eof(std::string(context)));
    std::span<const uint8_t> text = bytes_.subspan(pos_, *length);
    if (std::optional<Utf8Error> bad = check_utf8(text))
      return fail(ReadError(ReadErrorKind::Utf8(*bad), std::string(context)));
    pos_ += *length;
    // The view points into the payload without copying, so the payload must outlive it.
    return std::string_view(reinterpret_cast<const char*>(text.data()), text.size());
  }

 private:
  size_t left() const { return bytes_.size() - pos_; }
  // The caller must have made sure that 4 bytes are left.
  uint32_t peek_u32() const {
    const uint8_t* p = bytes_.data() + pos_;
    // Built by shifts, so the host's byte order and alignment do not matter: 05 01 00 00 gives
    // 261.
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
  }
  static ReadError eof(std::string context) { return ReadError(ReadErrorKind::UnexpectedEof(), std::move(context)); }

  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

}  // namespace

// An empty slice gives false.
bool BitSlice::any() const {
  for (size_t i = 0; i < bit_len; ++i)
    if (bit(i)) return true;
  return false;
}

// Compares bit by bit up to the length, so unused bits in the last byte do not make two slices
// differ.
bool operator==(const BitSlice& a, const BitSlice& b) {
  if (a.bit_len != b.bit_len) return false;
  for (size_t i = 0; i < a.bit_len; ++i)
    if (a.bit(i) != b.bit(i)) return false;
  return true;
}

Result<std::vector<FunctionRecord>, ReadError> read_signature_section(std::span<const uint8_t> payload) {
  SignatureReader reader(payload);
  std::vector<FunctionRecord> records;
  // An empty payload gives an empty list. An error in a later record discards those already read.
  while (!reader.at_end()) {
    FunctionRecord record;
    // When the marker is taken, no module name follows and `record.kind` keeps its default.
    if (!reader.take_export_marker()) {
      Result<std::string_view, ReadError> module = reader.read_str("module name");
      if (!module) return fail(std::move(module).error());
      record.kind = FunctionKind::Import(*module);
    }
    Result<std::string_view, ReadError> name = reader.read_str("function name");
    if (!name) return fail(std::move(name).error());
    record.name = *name;

    Result<uint32_t, ReadError> bit_len = reader.read_length("externref bit slice");
    if (!bit_len) return fail(std::move(bit_len).error());
    // In 64 bits so that the largest count cannot wrap.
    uint64_t byte_len = (uint64_t{*bit_len} + 7) / 8;
    // The bit count is rounded up to whole bytes: 9 bits take 2 bytes, 0 bits take none. In 32
    // bits, 0xFFFFFFFF + 7 would wrap to 6 and ask for 0 bytes.
    Result<std::span<const uint8_t>, ReadError> bits = reader.read_bytes(byte_len, "externref bit slice");
    if (!bits) return fail(std::move(bits).error());
    record.ref_bits = BitSlice{*bits, *bit_len};

    records.push_back(record);
  }
  return records;
}

void trace_debug(std::string& out, const BitSlice& bits) {
  // Shown as the bits themselves, lowest first: "0110".
  out += '"';
  for (size_t i = 0; i < bits.bit_len; ++i) out += bits.bit(i) ? '1' : '0';
  out += '"';
}

void trace_debug(std::string& out, const FunctionKind& kind) {
  if (kind.is_export()) {
    out += "Export";
    return;
  }
  out += "Import(";
  // The overload for text lives in namespace trace, so it is named in full.
  trace::trace_debug(out, kind.module());
  out += ')';
}

void trace_debug(std::string& out, const FunctionRecord& record) {
  out += "FunctionRecord { kind: ";
  trace_debug(out, record.kind);
  out += ", name: ";
  trace::trace_debug(out, record.name);
  out += ", ref_bits: ";
  trace_debug(out, record.ref_bits);
  out += " }";
}

}  // namespace zarvane
