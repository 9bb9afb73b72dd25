// Handles: dense 32-bit identifiers of the items of a WasmModule. A handle
// indexes the arena of its kind; deleting an item leaves a tombstone, so the
// handles of all other items stay valid.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace zarvane::wasm {

template <class Tag>
struct Handle {
  static constexpr uint32_t kInvalid = UINT32_MAX;

  uint32_t id = kInvalid;

  constexpr Handle() = default;
  constexpr explicit Handle(uint32_t value) : id(value) {}

  constexpr bool valid() const { return id != kInvalid; }
  constexpr explicit operator bool() const { return valid(); }

  friend constexpr bool operator==(Handle a, Handle b) { return a.id == b.id; }
  friend constexpr bool operator!=(Handle a, Handle b) { return a.id != b.id; }
  friend constexpr bool operator<(Handle a, Handle b) { return a.id < b.id; }
};

struct FuncTag {
  static constexpr const char* kName = "FuncHandle";
};
struct LocalTag {
  static constexpr const char* kName = "LocalHandle";
};
struct TypeTag {
  static constexpr const char* kName = "TypeHandle";
};
struct TableTag {
  static constexpr const char* kName = "TableHandle";
};
struct MemoryTag {
  static constexpr const char* kName = "MemoryHandle";
};
struct GlobalTag {
  static constexpr const char* kName = "GlobalHandle";
};
struct TagTag {
  static constexpr const char* kName = "TagHandle";
};
struct ImportTag {
  static constexpr const char* kName = "ImportHandle";
};
struct ExportTag {
  static constexpr const char* kName = "ExportHandle";
};
struct ElemTag {
  static constexpr const char* kName = "ElemHandle";
};
struct DataTag {
  static constexpr const char* kName = "DataHandle";
};
struct SeqTag {
  static constexpr const char* kName = "SeqHandle";
};

using FuncHandle = Handle<FuncTag>;
using LocalHandle = Handle<LocalTag>;
using TypeHandle = Handle<TypeTag>;
using TableHandle = Handle<TableTag>;
using MemoryHandle = Handle<MemoryTag>;
using GlobalHandle = Handle<GlobalTag>;
using TagHandle = Handle<TagTag>;
using ImportHandle = Handle<ImportTag>;
using ExportHandle = Handle<ExportTag>;
using ElemHandle = Handle<ElemTag>;
using DataHandle = Handle<DataTag>;
// Names an instruction sequence of one function body; only meaningful
// together with that body.
using SeqHandle = Handle<SeqTag>;

// Debugging form used in log fields and test messages, e.g. "FuncHandle(3)".
template <class Tag>
void trace_debug(std::string& out, Handle<Tag> handle) {
  out += Tag::kName;
  out += '(';
  if (handle.valid())
    out += std::to_string(handle.id);
  else
    out += "invalid";
  out += ')';
}

}  // namespace zarvane::wasm

template <class Tag>
struct std::hash<zarvane::wasm::Handle<Tag>> {
  size_t operator()(zarvane::wasm::Handle<Tag> handle) const noexcept {
    return std::hash<uint32_t>{}(handle.id);
  }
};
