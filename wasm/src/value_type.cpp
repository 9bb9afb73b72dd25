// Text names and debugging forms of value types.
#include "zarvane/wasm/value_type.h"

namespace zarvane::wasm {

namespace {

// Turns heap, value and field types into their text names, for error messages and debug output. A
// field is printed through its value type unless it is packed, and a reference through its heap
// type. Nullable abstract references get a one-word name, and other references are written out in
// parentheses. The trace functions append to the string they are given.
std::string_view abs_name(AbsHeap abs) {
  switch (abs) {
    case AbsHeap::Func: return "func";
    case AbsHeap::Extern: return "extern";
    case AbsHeap::Exn: return "exn";
    case AbsHeap::NoFunc: return "nofunc";
    case AbsHeap::NoExtern: return "noextern";
    case AbsHeap::NoExn: return "noexn";
    case AbsHeap::Any: return "any";
    case AbsHeap::Eq: return "eq";
    case AbsHeap::I31: return "i31";
    case AbsHeap::Struct: return "struct";
    case AbsHeap::Array: return "array";
    case AbsHeap::None: return "none";
    case AbsHeap::Bot: return "bot";
  }
  return "?";
}

// The one-word names of nullable abstract references.
std::string_view short_ref_name(AbsHeap abs) {
  switch (abs) {
    case AbsHeap::NoFunc: return "nullfuncref";
    case AbsHeap::NoExtern: return "nullexternref";
    case AbsHeap::NoExn: return "nullexnref";
    case AbsHeap::None: return "nullref";
    case AbsHeap::Bot: return "";
    default: return {};
  }
}

}  // namespace

std::string to_string(HeapType heap) {
  if (!heap.concrete()) return std::string(abs_name(heap.abs()));
  std::string index = std::to_string(heap.type().id);
  // Exactness adds its own parentheses, so a non-null exact reference to type 5 prints as (ref
  // (exact 5)).
  return heap.exact() ? "(exact " + index + ")" : index;
}

std::string to_string(ValueType type) {
  switch (type.kind()) {
    case ValKind::I32: return "i32";
    case ValKind::I64: return "i64";
    case ValKind::F32: return "f32";
    case ValKind::F64: return "f64";
    case ValKind::V128: return "v128";
    case ValKind::Bottom: return "bot";
    case ValKind::Ref: break;
  }
  HeapType heap = type.heap();
  // Func gives funcref and none gives nullref, while a nullable reference to type 5 is (ref null
  // 5). Bot is kept out, or it would come out as botref.
  if (type.nullable() && !heap.concrete() && !heap.is(AbsHeap::Bot)) {
    std::string_view special = short_ref_name(heap.abs());
    if (!special.empty()) return std::string(special);
    return std::string(abs_name(heap.abs())) + "ref";
  }
  return std::string(type.nullable() ? "(ref null " : "(ref ") + to_string(heap) + ")";
}

std::string to_string(const FieldType& field) {
  // A packed field is named by its packing alone, so a mutable I8 field gives (mut i8).
  std::string storage =
      field.packed() == Packed::I8 ? "i8" : field.packed() == Packed::I16 ? "i16" : to_string(field.type());
  return field.is_mutable() ? "(mut " + storage + ")" : storage;
}

void trace_debug(std::string& out, ValueType type) { out += to_string(type); }

void trace_debug(std::string& out, std::span<const ValueType> types) {
  out += '[';
  for (size_t i = 0; i < types.size(); ++i) {
    if (i) out += ", ";
    out += to_string(types[i]);
  }
  out += ']';
}

void trace_debug(std::string& out, const std::vector<ValueType>& types) {
  // The explicit span selects the overload above; passing the vector itself would call this
  // function again without end.
  trace_debug(out, std::span<const ValueType>(types));
}

}  // namespace zarvane::wasm
