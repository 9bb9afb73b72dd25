// Text names and debugging forms of value types.
#include "zarvane/wasm/value_type.h"

namespace zarvane::wasm {

std::string to_string(HeapType heap) {
  if (heap.concrete()) return std::to_string(heap.type().id);
  switch (heap.abs()) {
    case AbsHeap::Func: return "func";
    case AbsHeap::Extern: return "extern";
    case AbsHeap::Exn: return "exn";
    case AbsHeap::NoFunc: return "nofunc";
    case AbsHeap::NoExtern: return "noextern";
    case AbsHeap::NoExn: return "noexn";
  }
  return "?";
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
  if (type.nullable() && !heap.concrete()) {
    switch (heap.abs()) {
      case AbsHeap::Func: return "funcref";
      case AbsHeap::Extern: return "externref";
      case AbsHeap::Exn: return "exnref";
      case AbsHeap::NoFunc: return "nullfuncref";
      case AbsHeap::NoExtern: return "nullexternref";
      case AbsHeap::NoExn: return "nullexnref";
    }
  }
  return std::string(type.nullable() ? "(ref null " : "(ref ") + to_string(heap) + ")";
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
  trace_debug(out, std::span<const ValueType>(types));
}

}  // namespace zarvane::wasm
