// LEB128 encoding for hand-made modules, written out here rather than taken
// from the toolkit so that a fault in the toolkit's encoder cannot hide in
// its own fixtures.
#include "zarvane/testing/bytes.h"

namespace zarvane::testing {

// Emits seven bits at a time, low group first, with the top bit set while more follow: 300 becomes
// ac 02. Testing at the end gives zero its single byte.
ByteBuilder& ByteBuilder::u32(uint64_t v) {
  do {
    uint8_t b = v & 0x7f;
    v >>= 7;
    bytes_.push_back(static_cast<uint8_t>(b | (v ? 0x80 : 0)));
  } while (v);
  return *this;
}

ByteBuilder& ByteBuilder::s64(int64_t v) {
  while (true) {
    uint8_t b = v & 0x7f;
    v >>= 7;
    // Stops once what is left only repeats the sign in bit 6. So 64 needs two bytes, c0 00,
    // because 40 alone would read as -64, while -1 fits in 7f.
    if ((v == 0 && !(b & 0x40)) || (v == -1 && (b & 0x40))) {
      bytes_.push_back(b);
      return *this;
    }
    bytes_.push_back(b | 0x80);
  }
}

ByteBuilder& ByteBuilder::u32_padded(uint32_t v, int width) {
  for (int i = 0; i < width; ++i) {
    uint8_t b = v & 0x7f;
    v >>= 7;
    // Every byte but the last carries the continuation bit, even when only zeros remain: 1 at
    // width 3 is 81 80 00. Bits beyond 7 * width are dropped.
    bytes_.push_back(static_cast<uint8_t>(b | (i + 1 < width ? 0x80 : 0)));
  }
  return *this;
}

ByteBuilder& ByteBuilder::name(std::string_view s) {
  u32(s.size());
  bytes_.insert(bytes_.end(), s.begin(), s.end());
  return *this;
}

ByteBuilder& ByteBuilder::section(uint8_t id, const ByteBuilder& payload) {
  u8(id);
  u32(payload.size());
  return raw(payload);
}

ByteBuilder& ByteBuilder::custom(std::string_view name, const ByteBuilder& payload) {
  ByteBuilder p;
  // The name belongs to the payload, so the section size covers both.
  p.name(name).raw(payload);
  return section(0, p);
}

ByteBuilder header() { return ByteBuilder{0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00}; }

Bytes with_custom_section(Bytes module, std::string_view name, std::string_view payload) {
  ByteBuilder section;
  section.custom(name, ByteBuilder().raw(Bytes(payload.begin(), payload.end())));
  module.insert(module.end(), section.bytes().begin(), section.bytes().end());
  return module;
}

std::string hex(const Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

}  // namespace zarvane::testing
