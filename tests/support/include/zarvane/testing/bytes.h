// Module bytes made by hand: LEB128 values, names, sections and custom
// sections, and a hexadecimal dump for failure messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace zarvane::testing {

using Bytes = std::vector<uint8_t>;

class ByteBuilder {
 public:
  ByteBuilder() = default;
  ByteBuilder(std::initializer_list<uint8_t> bytes) : bytes_(bytes) {}

  ByteBuilder& raw(std::initializer_list<uint8_t> bytes) {
    bytes_.insert(bytes_.end(), bytes);
    return *this;
  }
  ByteBuilder& raw(const Bytes& bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  ByteBuilder& raw(const ByteBuilder& other) { return raw(other.bytes_); }
  ByteBuilder& u8(uint8_t v) {
    bytes_.push_back(v);
    return *this;
  }
  // Unsigned LEB128; wider than 32 bits too, for the too-large cases.
  ByteBuilder& u32(uint64_t v);
  ByteBuilder& s64(int64_t v);
  // An unsigned LEB128 padded to `width` bytes.
  ByteBuilder& u32_padded(uint32_t v, int width);
  ByteBuilder& name(std::string_view s);
  // Section `id` with the size of `payload` in front of it.
  ByteBuilder& section(uint8_t id, const ByteBuilder& payload);
  ByteBuilder& custom(std::string_view name, const ByteBuilder& payload);

  size_t size() const { return bytes_.size(); }
  const Bytes& bytes() const { return bytes_; }
  operator const Bytes&() const { return bytes_; }

 private:
  Bytes bytes_;
};

// "\0asm" and version 1.
ByteBuilder header();

// The module with a custom section appended at its end.
Bytes with_custom_section(Bytes module, std::string_view name, std::string_view payload);

// Hexadecimal dump, for messages and for reporting inputs.
std::string hex(const Bytes& bytes);

}  // namespace zarvane::testing
