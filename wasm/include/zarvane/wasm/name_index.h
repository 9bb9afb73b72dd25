// Lookups of imports by (module, name) and of exports by name, built once
// for a module so that resolving many names stays linear in their number
// (WasmModule::find_import and find_export scan every entry).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "zarvane/wasm/module.h"

namespace zarvane::wasm {

// A snapshot of the live imports and exports: valid until the module's
// imports or exports change.
class NameIndex {
 public:
  explicit NameIndex(const WasmModule& module) : NameIndex(module, true, true) {}
  // Indexes only the kinds asked for; a lookup of the other kind scans the
  // module as WasmModule::find_import and find_export do, which is cheaper
  // than sorting every entry when only a few names are looked up.
  NameIndex(const WasmModule& module, bool index_imports, bool index_exports);

  // The first live import with this module name and name in import order,
  // as WasmModule::find_import.
  ImportHandle find_import(std::string_view module, std::string_view name) const;
  // The first live export of this name, as WasmModule::find_export.
  ExportHandle find_export(std::string_view name) const;

 private:
  // Entries sorted by the hash of their name, then by handle, so that the
  // first match of a name is the first item of that name in module order.
  struct Entry {
    uint64_t hash;
    uint32_t handle;
  };
  static uint32_t find(const std::vector<Entry>& entries, uint64_t hash, auto&& matches);

  const WasmModule& module_;
  bool imports_indexed_;
  bool exports_indexed_;
  std::vector<Entry> imports_;
  std::vector<Entry> exports_;
};

}  // namespace zarvane::wasm
