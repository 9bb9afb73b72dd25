// Byte builders for the type section of garbage collection and custom
// descriptors (wabt 1.0.32 cannot assemble them): value types, fields,
// composite types, sub types and recursion groups, and a module of types
// and function bodies around them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

#include "test_support.h"

namespace zarvane::wasm::testing::types {

// One-byte value types.
inline constexpr uint8_t kI32 = 0x7f, kI64 = 0x7e, kF32 = 0x7d, kAnyRef = 0x6e, kEqRef = 0x6d, kI31Ref = 0x6c,
                         kStructRef = 0x6b, kArrayRef = 0x6a, kNullRef = 0x71, kFuncRef = 0x70, kExternRef = 0x6f;
// Packed storage types.
inline constexpr uint8_t kI8 = 0x78, kI16 = 0x77;

inline ByteBuilder byte(uint8_t b) { return ByteBuilder{b}; }

// (ref null? $t) and (ref null? (exact $t)).
inline ByteBuilder ref(uint32_t type, bool nullable = false) {
  ByteBuilder b{static_cast<uint8_t>(nullable ? 0x63 : 0x64)};
  return b.s64(type);
}
inline ByteBuilder exact(uint32_t type, bool nullable = false) {
  ByteBuilder b{static_cast<uint8_t>(nullable ? 0x63 : 0x64), 0x62};
  return b.u32(type);
}

inline ByteBuilder field(const ByteBuilder& storage, bool is_mutable = false) {
  ByteBuilder b;
  return b.raw(storage).u8(is_mutable ? 1 : 0);
}

inline ByteBuilder struct_type(std::initializer_list<ByteBuilder> fields) {
  ByteBuilder b{0x5f};
  b.u32(fields.size());
  for (const ByteBuilder& f : fields) b.raw(f);
  return b;
}

inline ByteBuilder array_type(const ByteBuilder& f) { return ByteBuilder{0x5e}.raw(f); }

inline ByteBuilder func_type(std::initializer_list<ByteBuilder> params, std::initializer_list<ByteBuilder> results) {
  ByteBuilder b{0x60};
  b.u32(params.size());
  for (const ByteBuilder& p : params) b.raw(p);
  b.u32(results.size());
  for (const ByteBuilder& r : results) b.raw(r);
  return b;
}

// (sub final? $super? comptype); `describes`/`descriptor` clauses go
// between the supertype and the composite type.
struct Clauses {
  std::optional<uint32_t> describes;
  std::optional<uint32_t> descriptor;
};
inline ByteBuilder sub(bool is_final, std::optional<uint32_t> super, const ByteBuilder& comp, Clauses clauses = {}) {
  ByteBuilder b{static_cast<uint8_t>(is_final ? 0x4f : 0x50)};
  b.u32(super ? 1 : 0);
  if (super) b.u32(*super);
  if (clauses.describes) b.u8(0x4c).u32(*clauses.describes);
  if (clauses.descriptor) b.u8(0x4d).u32(*clauses.descriptor);
  return b.raw(comp);
}

inline ByteBuilder rec(std::initializer_list<ByteBuilder> subs) {
  ByteBuilder b{0x4e};
  b.u32(subs.size());
  for (const ByteBuilder& s : subs) b.raw(s);
  return b;
}

// A module of these type section entries (recursion groups or single
// types), and local functions (type index, then the body's locals and
// instructions, ending with `end`).
struct Function {
  uint32_t type;
  ByteBuilder code;
};
inline Bytes module(std::initializer_list<ByteBuilder> entries, std::initializer_list<Function> functions = {},
                    const ByteBuilder& after_functions = {}) {
  ByteBuilder types;
  types.u32(entries.size());
  for (const ByteBuilder& e : entries) types.raw(e);
  ByteBuilder m = header();
  m.section(1, types);
  if (functions.size() != 0) {
    ByteBuilder decls, code;
    decls.u32(functions.size());
    code.u32(functions.size());
    for (const Function& f : functions) {
      decls.u32(f.type);
      code.raw(body(f.code));
    }
    m.section(3, decls);
    m.raw(after_functions);
    m.section(10, code);
  } else {
    m.raw(after_functions);
  }
  return m.bytes();
}

}  // namespace zarvane::wasm::testing::types
