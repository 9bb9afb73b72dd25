// Subtyping of value, heap and defined types.
#include "zarvane/wasm/subtyping.h"

namespace zarvane::wasm {

namespace {

// The abstract heap type a concrete type is immediately below.
AbsHeap kind_heap(TypeKind kind) {
  switch (kind) {
    case TypeKind::Func: return AbsHeap::Func;
    case TypeKind::Struct: return AbsHeap::Struct;
    case TypeKind::Array: return AbsHeap::Array;
  }
  return AbsHeap::Any;
}

// Subtyping among abstract heap types.
bool abs_subtype(AbsHeap a, AbsHeap b) {
  // Bot is below every heap type, so it is settled before the switch, as is equality.
  if (a == b || a == AbsHeap::Bot) return true;
  switch (a) {
    case AbsHeap::Eq: return b == AbsHeap::Any;
    case AbsHeap::I31:
    case AbsHeap::Struct:
    case AbsHeap::Array: return b == AbsHeap::Eq || b == AbsHeap::Any;
    // The cases list every proper supertype, not just the next one up, because nothing here
    // follows the relation transitively.
    case AbsHeap::None:
      return b == AbsHeap::Any || b == AbsHeap::Eq || b == AbsHeap::I31 || b == AbsHeap::Struct ||
             b == AbsHeap::Array;
    case AbsHeap::NoFunc: return b == AbsHeap::Func;
    case AbsHeap::NoExtern: return b == AbsHeap::Extern;
    case AbsHeap::NoExn: return b == AbsHeap::Exn;
    default: return false;
  }
}

AbsHeap abs_top(AbsHeap a) {
  switch (a) {
    case AbsHeap::Func:
    case AbsHeap::NoFunc: return AbsHeap::Func;
    case AbsHeap::Extern:
    case AbsHeap::NoExtern: return AbsHeap::Extern;
    case AbsHeap::Exn:
    case AbsHeap::NoExn: return AbsHeap::Exn;
    case AbsHeap::Bot: return AbsHeap::Bot;
    default: return AbsHeap::Any;
  }
}

}  // namespace

bool type_subtype(const WasmModule& m, TypeHandle a, TypeHandle b) {
  TypeHandle target = m.canonical_type(b);
  uint32_t depth = m.subtype_depth(b);
  // Equivalent types have the same depth, so only the supertype of `a` at
  // the depth of `b` can be it.
  if (m.subtype_depth(a) < depth) return false;
  // With `a` at depth 3 and `b` at depth 1, two steps up reach the only candidate. Canonical types
  // are compared because equivalent types may have different ids.
  for (uint32_t d = m.subtype_depth(a); d > depth; --d) a = m.supertype(a);
  return m.canonical_type(a) == target;
}

bool heap_subtype(const WasmModule& m, HeapType a, HeapType b) {
  if (a == b) return true;
  if (a.concrete()) {
    if (b.concrete()) {
      // An exact target admits only an exact reference to an equivalent type; a declared subtype
      // is refused.
      if (b.exact()) return a.exact() && m.canonical_type(a.type()) == m.canonical_type(b.type());
      return type_subtype(m, a.type(), b.type());
    }
    return abs_subtype(kind_heap(m.type_kind(a.type())), b.abs());
  }
  if (b.concrete()) {
    // No abstract type but a bottom one lies below a concrete type: NoFunc for functions, None for
    // structs and arrays, and Bot for either.
    AbsHeap bottom = m.type_kind(b.type()) == TypeKind::Func ? AbsHeap::NoFunc : AbsHeap::None;
    return a.abs() == bottom || a.abs() == AbsHeap::Bot;
  }
  return abs_subtype(a.abs(), b.abs());
}

AbsHeap top_heap(const WasmModule& m, HeapType h) {
  if (h.concrete()) return m.type_kind(h.type()) == TypeKind::Func ? AbsHeap::Func : AbsHeap::Any;
  return abs_top(h.abs());
}

AbsHeap bottom_heap(const WasmModule& m, HeapType h) {
  // Going through the top type picks the hierarchy first, so Eq, I31 and a concrete struct all
  // give None.
  switch (top_heap(m, h)) {
    case AbsHeap::Func: return AbsHeap::NoFunc;
    case AbsHeap::Extern: return AbsHeap::NoExtern;
    case AbsHeap::Exn: return AbsHeap::NoExn;
    case AbsHeap::Bot: return AbsHeap::Bot;
    default: return AbsHeap::None;
  }
}

}  // namespace zarvane::wasm
