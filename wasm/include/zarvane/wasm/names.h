// The contents of the "name" custom section, keyed by handles so that names
// follow their items through deletions; the writer regenerates the section
// with the indices of the written module.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace zarvane::wasm {

// Names of items of one kind, sorted by handle id.
class NameMap {
 public:
  using Entry = std::pair<uint32_t, std::string_view>;

  std::optional<std::string_view> get(uint32_t id) const {
    auto it = lower(id);
    if (it == entries_.end() || it->first != id) return std::nullopt;
    return it->second;
  }
  void set(uint32_t id, std::string_view name) {
    if (entries_.empty() || entries_.back().first < id) {
      entries_.emplace_back(id, name);
      return;
    }
    auto it = lower(id);
    if (it != entries_.end() && it->first == id)
      it->second = name;
    else
      entries_.insert(it, {id, name});
  }
  void erase(uint32_t id) {
    auto it = lower(id);
    if (it != entries_.end() && it->first == id) entries_.erase(it);
  }
  // Replaces the entries by `entries` in any order; of entries with the
  // same id the last one counts, as if each had been set in turn. One sort,
  // where setting them one by one out of order would move the entries for
  // every name.
  void assign(std::vector<Entry> entries) {
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.first < b.first; });
    size_t out = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
      if (i + 1 < entries.size() && entries[i + 1].first == entries[i].first) continue;
      entries[out++] = entries[i];
    }
    entries.resize(out);
    entries_ = std::move(entries);
  }
  void clear() { entries_.clear(); }
  bool empty() const { return entries_.empty(); }
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry>::const_iterator lower(uint32_t id) const {
    return std::lower_bound(entries_.begin(), entries_.end(), id,
                            [](const Entry& e, uint32_t key) { return e.first < key; });
  }
  std::vector<Entry>::iterator lower(uint32_t id) {
    return std::lower_bound(entries_.begin(), entries_.end(), id,
                            [](const Entry& e, uint32_t key) { return e.first < key; });
  }

  std::vector<Entry> entries_;
};

// Names of the labels of functions: (function handle id, label index) to
// name, sorted. A label index counts the block-like instructions of the body
// in code order.
struct LabelName {
  uint32_t function = 0;
  uint32_t label = 0;
  std::string_view name;
};

// Names of the fields of struct types: (type handle id, field index) to
// name, sorted.
struct FieldName {
  uint32_t type = 0;
  uint32_t field = 0;
  std::string_view name;
};

struct NameSection {
  // The input had a name section, or names were added: the writer then
  // writes one.
  bool present = false;
  std::optional<std::string_view> module;
  NameMap functions;  // by FuncHandle id
  NameMap locals;     // by LocalHandle id (locals belong to the module)
  std::vector<LabelName> labels;
  NameMap types;
  std::vector<FieldName> fields;
  NameMap tables;
  NameMap memories;
  NameMap globals;
  NameMap elems;
  NameMap datas;
  NameMap tags;
};

}  // namespace zarvane::wasm
