/*
 * Answers lookups of imports by module and name, and of exports by name, by binary search over
 * entries of a hash and a slot number. The constructor fills and sorts a list for each side it is
 * asked to index, from the slots live at that moment. A lookup hashes its key the same way, then
 * compares the real names held by the module; a side without an index goes to the module's own
 * search.
 */
#include "zarvane/wasm/name_index.h"

#include <algorithm>

#include "text_hash.h"

namespace zarvane::wasm {

namespace {

// The module name's length goes in first, so that ("ab", "c") and ("a",
// "bc") hash apart.
uint64_t import_hash(std::string_view module, std::string_view name) {
  return hash_text(hash_text(kTextHashSeed ^ module.size(), module), name);
}

template <class Entry>
void sort_entries(std::vector<Entry>& entries) {
  // Equal hashes are ordered by handle, so of two live exports with one name in slots 2 and 5,
  // find returns 2.
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.hash != b.hash ? a.hash < b.hash : a.handle < b.handle; });
}

}  // namespace

NameIndex::NameIndex(const WasmModule& module, bool index_imports, bool index_exports)
    : module_(module), imports_indexed_(index_imports), exports_indexed_(index_exports) {
  if (index_imports) {
    imports_.reserve(module.import_slots());
    for (uint32_t i = 0; i < module.import_slots(); ++i) {
      const Import& imp = module.import(ImportHandle(i));
      if (module.import_live(ImportHandle(i))) imports_.push_back({import_hash(imp.module, imp.name), i});
    }
    sort_entries(imports_);
  }
  if (index_exports) {
    exports_.reserve(module.export_slots());
    for (uint32_t i = 0; i < module.export_slots(); ++i)
      if (module.export_live(ExportHandle(i)))
        exports_.push_back({hash_text(kTextHashSeed, module.get_export(ExportHandle(i)).name()), i});
    sort_entries(exports_);
  }
}

uint32_t NameIndex::find(const std::vector<Entry>& entries, uint64_t hash, auto&& matches) {
  auto it = std::lower_bound(entries.begin(), entries.end(), hash,
                             [](const Entry& e, uint64_t key) { return e.hash < key; });
  // Different names can share a hash, so the whole run of equal hashes is tried until the names
  // themselves match.
  for (; it != entries.end() && it->hash == hash; ++it)
    if (matches(it->handle)) return it->handle;
  // A miss comes back to the caller as a handle holding this value.
  return UINT32_MAX;
}

ImportHandle NameIndex::find_import(std::string_view module, std::string_view name) const {
  if (!imports_indexed_) return module_.find_import(module, name);
  return ImportHandle(find(imports_, import_hash(module, name), [&](uint32_t i) {
    const Import& imp = module_.import(ImportHandle(i));
    return imp.module == module && imp.name == name;
  }));
}

ExportHandle NameIndex::find_export(std::string_view name) const {
  if (!exports_indexed_) return module_.find_export(name);
  // The seed must be the one the constructor used, or existing names would be missed.
  return ExportHandle(
      find(exports_, hash_text(kTextHashSeed, name), [&](uint32_t i) { return module_.get_export(ExportHandle(i)).name() == name; }));
}

}  // namespace zarvane::wasm
