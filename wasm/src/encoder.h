// Encoding of instructions and bodies, shared by the writer (with the index
// maps of the written module) and by the validation of changed functions
// (with handle ids as indices).
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "zarvane/wasm/decoder.h"
#include "zarvane/wasm/index_space.h"
#include "zarvane/wasm/module.h"

namespace zarvane::wasm {

// Handle id -> written index, per kind; a null map keeps ids as they are.
struct EncodeMaps {
  const std::vector<uint32_t>* types = nullptr;
  const std::vector<uint32_t>* funcs = nullptr;
  const std::vector<uint32_t>* tables = nullptr;
  const std::vector<uint32_t>* memories = nullptr;
  const std::vector<uint32_t>* globals = nullptr;
  const std::vector<uint32_t>* tags = nullptr;
  const std::vector<uint32_t>* elems = nullptr;
  const std::vector<uint32_t>* datas = nullptr;

  // The map of an index space; locals, labels and fields are never mapped
  // here.
  const std::vector<uint32_t>* of(IndexSpace space) const {
    switch (space) {
      case IndexSpace::Func: return funcs;
      case IndexSpace::Table: return tables;
      case IndexSpace::Memory: return memories;
      case IndexSpace::Global: return globals;
      case IndexSpace::Type: return types;
      case IndexSpace::Tag: return tags;
      case IndexSpace::Data: return datas;
      case IndexSpace::Elem: return elems;
      default: return nullptr;
    }
  }
};

inline uint32_t map_index(const std::vector<uint32_t>* map, uint32_t id) { return map ? (*map)[id] : id; }
inline uint32_t map_index(const EncodeMaps& maps, IndexSpace space, uint32_t id) { return map_index(maps.of(space), id); }

// Opcode and immediates of one instruction whose labels are already depths
// and whose local index is already the written one; module-level indices are
// mapped here.
void encode_instr(ByteWriter& w, Op op, const Immediates& imm, const EncodeMaps& maps);

// A constant expression and its `end`.
void encode_const_expr(ByteWriter& w, const ConstExpr& e, const EncodeMaps& maps);

// Where an encoded instruction came from, for mapping errors back.
struct EncodedPosition {
  uint32_t encoded = 0;  // offset in the encoded bytes
  uint32_t input = 0;    // the instruction's recorded offset (kNoOffset if none)
  SeqHandle seq;         // the instruction in the tree, when encoding one
  uint32_t index = 0;
};

// Gives each local of a function its written index; locals not yet known to
// the function are given the next free index and reported, so that the
// writer can declare them. Its storage is sized by the function: a dense
// array for the function's own block of locals (parameters and declared
// locals, as read), and a sorted list for the others (replaced parameters,
// locals added by a pass), which are few.
class LocalNumbering {
 public:
  // Starts a function whose own locals are first .. first + count.
  void begin(uint32_t first, uint32_t count) {
    first_ = first;
    dense_.assign(count, kUnknown);
    others_.clear();
    sorted_ = true;
    window_.clear();
  }
  void set(LocalHandle l, uint32_t index) {
    if (l.id - first_ < dense_.size()) {
      dense_[l.id - first_] = index;
      return;
    }
    if (sorted_ && !others_.empty() && others_.back().first > l.id) sorted_ = false;
    others_.push_back({l.id, index});
    window_.clear();
  }
  // Once the listed locals are set: the others (the locals a pass added,
  // usually made one after the other) are looked up in a dense window
  // when they lie close together, as a tree names them again and again.
  void seal() {
    window_.clear();
    if (others_.empty()) return;
    sort_others();
    uint32_t lo = others_.front().first, span = others_.back().first - lo + 1;
    if (span > 4 * others_.size() + 64) return;
    window_first_ = lo;
    window_.assign(span, kUnknown);
    for (const auto& [id, index] : others_) window_[id - lo] = index;
  }
  bool known(LocalHandle l) const { return find(l) != kUnknown; }
  uint32_t get(LocalHandle l) const { return find(l); }
  // For a local the function does not list: appends it to `extra`.
  uint32_t get_or_add(LocalHandle l, uint32_t& next, std::vector<LocalHandle>& extra) {
    uint32_t index = find(l);
    if (index != kUnknown) return index;
    return add(l, next, extra);
  }

 private:
  static constexpr uint32_t kUnknown = UINT32_MAX;
  uint32_t find(LocalHandle l) const {
    if (l.id - first_ < dense_.size()) return dense_[l.id - first_];
    if (l.id - window_first_ < window_.size()) return window_[l.id - window_first_];
    return find_other(l);
  }
  uint32_t find_other(LocalHandle l) const {
    sort_others();
    auto it = std::lower_bound(others_.begin(), others_.end(), std::pair<uint32_t, uint32_t>{l.id, 0});
    return it != others_.end() && it->first == l.id ? it->second : kUnknown;
  }
  void sort_others() const {
    if (sorted_) return;
    std::sort(others_.begin(), others_.end());
    sorted_ = true;
  }
  uint32_t add(LocalHandle l, uint32_t& next, std::vector<LocalHandle>& extra) {
    uint32_t index = next++;
    extra.push_back(l);
    if (l.id - first_ < dense_.size()) {
      dense_[l.id - first_] = index;
      return index;
    }
    if (l.id - window_first_ < window_.size()) window_[l.id - window_first_] = index;
    // Kept sorted: lookups that follow must see it.
    sort_others();
    auto it = std::lower_bound(others_.begin(), others_.end(), std::pair<uint32_t, uint32_t>{l.id, 0});
    others_.insert(it, {l.id, index});
    return index;
  }

  uint32_t first_ = 0;
  std::vector<uint32_t> dense_;
  mutable std::vector<std::pair<uint32_t, uint32_t>> others_;
  mutable bool sorted_ = true;
  // Dense lookup of the others, from window_first_ (empty when they are
  // spread out, or not sealed since the last set).
  uint32_t window_first_ = 0;
  std::vector<uint32_t> window_;
};

// Encodes the instructions of a body tree, up to and including the final
// end. Locals are numbered by `locals` (locals the function does not list
// get new indices from `next_local` and are appended to `extra_locals`).
void encode_tree(const Body& body, const EncodeMaps& maps, LocalNumbering& locals, uint32_t& next_local,
                 std::vector<LocalHandle>& extra_locals, ByteWriter& w, std::vector<EncodedPosition>* positions);

}  // namespace zarvane::wasm
