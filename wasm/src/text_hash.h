// FNV-1a over the bytes of names, for the tables that find names by hash
// (the reader's duplicate exports, the name index).
#pragma once

#include <cstdint>
#include <string_view>

namespace zarvane::wasm {

inline constexpr uint64_t kTextHashSeed = 0xcbf29ce484222325u;

// Continues hash `h` over the bytes of `text`.
inline uint64_t hash_text(uint64_t h, std::string_view text) {
  for (unsigned char c : text) h = (h ^ c) * 0x100000001b3u;
  return h;
}

}  // namespace zarvane::wasm
