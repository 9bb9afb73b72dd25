// The reference signature section ("__externrefs"): which parameters and
// results of which imported and exported functions are host references, and
// its reader.
//
// Payload: records back to back, nothing before, between or after them.
// Integers are 4-byte little-endian; a string is its byte length and then
// that many bytes of UTF-8. A record is
//   module   FF FF FF FF for an exported function, else the import module string
//   name     string: the import's name, or the export name
//   N        bit count: number of parameters plus results
//   bits     ceil(N / 8) bytes; bit i is bit i % 8 of byte i / 8
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zarvane/base/result.h"
#include "zarvane/processor/errors.h"

namespace zarvane {

// The bits of one record: bit i is set when value i of the signature
// (parameters first, then results) is a reference. Bits of the last byte at
// positions bit_len and above are ignored.
struct BitSlice {
  std::span<const uint8_t> bytes;  // ceil(bit_len / 8) bytes, as stored
  size_t bit_len = 0;

  bool bit(size_t i) const { return ((bytes[i / 8] >> (i % 8)) & 1) != 0; }
  // Whether any of the bit_len bits is set.
  bool any() const;

  friend bool operator==(const BitSlice& a, const BitSlice& b);
};

// Whether a record describes an exported function, or an imported one (with
// the name of its import module, possibly empty).
class FunctionKind {
 public:
  enum class Tag : uint8_t { Export, Import };

  static constexpr FunctionKind Export() { return FunctionKind(Tag::Export, {}); }
  static constexpr FunctionKind Import(std::string_view module) { return FunctionKind(Tag::Import, module); }

  constexpr Tag tag() const { return tag_; }
  constexpr bool is_export() const { return tag_ == Tag::Export; }
  constexpr bool is_import() const { return tag_ == Tag::Import; }
  // The import module name; empty for an export.
  constexpr std::string_view module() const { return module_; }

  friend constexpr bool operator==(const FunctionKind&, const FunctionKind&) = default;

 private:
  constexpr FunctionKind(Tag tag, std::string_view module) : tag_(tag), module_(module) {}

  Tag tag_;
  std::string_view module_;
};

// One record of the section. Its texts and bits refer into the payload it
// was read from: the payload must outlive the record. (The processing pass
// reads the payload of a section it has removed from the module, which keeps
// the bytes for as long as it lives.)
struct FunctionRecord {
  FunctionKind kind = FunctionKind::Export();
  std::string_view name;
  BitSlice ref_bits;

  friend bool operator==(const FunctionRecord&, const FunctionRecord&) = default;
};

// Decodes the whole payload, records in section order (nothing merged). The
// first damaged item fails the read: a length or string running past the end
// (UnexpectedEof) or a string that is not UTF-8 (Utf8); the error's context
// names the item: "module name", "function name", "externref bit slice", or
// "length for " and one of those for the 4 bytes in front of it.
Result<std::vector<FunctionRecord>, ReadError> read_signature_section(std::span<const uint8_t> payload);

// Debugging forms for log fields.
void trace_debug(std::string& out, const BitSlice& bits);
void trace_debug(std::string& out, const FunctionKind& kind);
void trace_debug(std::string& out, const FunctionRecord& record);

}  // namespace zarvane
