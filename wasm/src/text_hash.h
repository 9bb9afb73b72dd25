// A hash of the bytes of names, for the tables that find names by hash
// (the reader's duplicate exports, the name index): eight bytes at a time
// (byte by byte, a multiply each, it was most of the reading of a large
// export section), the length mixed in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace zarvane::wasm {

inline constexpr uint64_t kTextHashSeed = 0xcbf29ce484222325u;

// Continues hash `h` over the bytes of `text`.
inline uint64_t hash_text(uint64_t h, std::string_view text) {
  constexpr uint64_t kMultiplier = 0x9e3779b97f4a7c15u;
  const char* p = text.data();
  size_t n = text.size();
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    h = (h ^ word) * kMultiplier;
    h ^= h >> 32;
  }
  // The last bytes, and the length (a name and the same name with a zero
  // byte more differ).
  uint64_t last = uint64_t{text.size()} << 56;
  for (size_t i = 0; i < n; ++i) last |= uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
  h = (h ^ last) * kMultiplier;
  // Every bit of the product into the low ones, which index the tables.
  h ^= h >> 32;
  h *= kMultiplier;
  return h ^ (h >> 29);
}

}  // namespace zarvane::wasm
