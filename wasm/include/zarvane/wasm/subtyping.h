// Subtyping of the types of a module: value types, heap types and the types
// of its type section, with equivalence of concrete types by their canonical
// types (so every check is constant time or a walk up the declared
// supertypes).
#pragma once

#include "zarvane/wasm/module.h"

namespace zarvane::wasm {

// `sub` matches `super`: equal, or a subtype of it. The bottom type of an
// unreachable stack matches everything, its bottom reference every
// reference type.
bool heap_subtype(const WasmModule& module, HeapType sub, HeapType super);
inline bool is_subtype(const WasmModule& module, ValueType sub, ValueType super) {
  if (sub == super || sub.kind() == ValKind::Bottom) return true;
  if (!sub.is_ref() || !super.is_ref()) return false;
  if (sub.nullable() && !super.nullable()) return false;
  // Most often the same heap type, with and without null.
  return sub.heap() == super.heap() || heap_subtype(module, sub.heap(), super.heap());
}
// A type of the type section is `super` or declares it as a (direct or
// indirect) supertype, modulo type equivalence.
bool type_subtype(const WasmModule& module, TypeHandle sub, TypeHandle super);
// The top of the hierarchy the heap type is in: any, func, extern or exn.
AbsHeap top_heap(const WasmModule& module, HeapType heap);
// The bottom of that hierarchy: none, nofunc, noextern or noexn.
AbsHeap bottom_heap(const WasmModule& module, HeapType heap);

}  // namespace zarvane::wasm
