// The generated module of deep subtype chains.
#include "gc_module.h"

namespace zarvane::bench {

namespace {

constexpr uint32_t kChain = 63;  // groups per chain: types up to 62 supertypes deep
constexpr uint32_t kShapes = 5;  // chains of different field counts

class Out {
 public:
  std::vector<uint8_t> bytes;
  Out& u8(uint8_t b) {
    bytes.push_back(b);
    return *this;
  }
  Out& u32(uint32_t v) {
    do {
      uint8_t b = v & 0x7f;
      v >>= 7;
      bytes.push_back(v ? b | 0x80 : b);
    } while (v);
    return *this;
  }
  // A type index as a heap type (signed LEB128).
  Out& heap(uint32_t v) {
    while (true) {
      uint8_t b = v & 0x7f;
      v >>= 7;
      if (v == 0 && !(b & 0x40)) return u8(b);
      u8(b | 0x80);
    }
  }
  Out& raw(const Out& other) {
    bytes.insert(bytes.end(), other.bytes.begin(), other.bytes.end());
    return *this;
  }
  Out& section(uint8_t id, const Out& payload) {
    u8(id).u32(static_cast<uint32_t>(payload.bytes.size()));
    return raw(payload);
  }
};

}  // namespace

std::vector<uint8_t> gc_types_module(uint32_t groups) {
  const uint32_t chains = (groups + kChain - 1) / kChain;
  auto a = [](uint32_t g) { return 2 * g; };      // struct with a reference to b and i32 fields
  auto b = [](uint32_t g) { return 2 * g + 1; };  // struct with a reference to a
  auto base = [&](uint32_t g) { return a(g - g % kChain); };
  auto func_type = [&](uint32_t g) { return 2 * groups + g / kChain; };

  Out types;
  types.u32(groups + chains);
  for (uint32_t g = 0; g < groups; ++g) {
    uint32_t depth = g % kChain;
    // Every eighth level adds a field, so that types grow down a chain.
    uint32_t ints = (g / kChain) % kShapes + depth / 8;
    types.u8(0x4e).u32(2);
    // a: sub (a of the group before) (struct (ref null b) (mut i32)*)
    types.u8(0x50);
    if (depth) types.u32(1).u32(a(g - 1));
    else types.u32(0);
    types.u8(0x5f).u32(1 + ints).u8(0x63).heap(b(g)).u8(0);
    for (uint32_t i = 0; i < ints; ++i) types.u8(0x7f).u8(1);
    // b: sub (b of the group before) (struct (ref null a))
    types.u8(0x50);
    if (depth) types.u32(1).u32(b(g - 1));
    else types.u32(0);
    types.u8(0x5f).u32(1).u8(0x63).heap(a(g)).u8(0);
  }
  for (uint32_t c = 0; c < chains; ++c) types.u8(0x60).u32(1).u8(0x63).heap(a(c * kChain)).u32(1).u8(0x7f);

  Out functions, code;
  functions.u32(groups);
  code.u32(groups);
  for (uint32_t g = 0; g < groups; ++g) {
    functions.u32(func_type(g));
    Out body;
    body.u32(1).u32(1).u8(0x63).heap(base(g));  // local 1: (ref null base)
    body.u8(0x20).u32(0).u8(0x21).u32(1);         // local.set 1 (local.get 0)
    for (int k = 0; k < 4; ++k) {
      body.u8(0x20).u32(1);                                     // local.get 1
      body.u8(0xfb).u32(0x17).heap(a(g));                       // ref.cast (ref null a)
      body.u8(0xfb).u32(0x02).u32(a(g)).u32(0);                 // struct.get a 0
      body.u8(0xfb).u32(0x02).u32(b(g)).u32(0);                 // struct.get b 0
      body.u8(0x21).u32(1);                                     // local.set 1
      body.u8(0x02).u8(0x63).heap(base(g));                     // block (result (ref null base))
      body.u8(0x20).u32(1);                                     //   local.get 1
      body.u8(0xfb).u32(0x19).u8(0x01).u32(0).heap(base(g)).heap(a(g));  // br_on_cast_fail 0 .. (ref a)
      body.u8(0x0b);                                            // end
      body.u8(0x21).u32(1);                                     // local.set 1
    }
    body.u8(0x20).u32(1).u8(0xfb).u32(0x14).heap(a(g));  // ref.test (ref a) (local.get 1)
    body.u8(0x0b);
    code.u32(static_cast<uint32_t>(body.bytes.size())).raw(body);
  }

  Out m;
  m.bytes = {0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00};
  m.section(1, types).section(3, functions).section(10, code);
  return m.bytes;
}

}  // namespace zarvane::bench
