// Reading and validating the type section: recursion groups of sub types
// (function, struct and array types with their declared supertypes and, for
// custom descriptors, describes and descriptor clauses), each group
// canonicalised once as it is read so that type equivalence is a comparison
// of canonical types.
#pragma once

#include <cstdint>
#include <vector>

#include "zarvane/wasm/decoder.h"
#include "zarvane/wasm/module.h"

namespace zarvane::wasm {

class TypeSectionReader {
 public:
  TypeSectionReader(WasmModule& module, FeatureSet features) : m_(module), features_(features) {}

  // Reads the whole section; false with the reader's error set.
  bool read(ByteReader& s);

 private:
  bool read_group(ByteReader& s);
  bool read_sub_type(ByteReader& s, uint32_t group_end);
  bool read_value(ByteReader& s, uint32_t group_end, ValueType& out);
  bool read_field(ByteReader& s, uint32_t group_end, FieldType& out);
  bool type_ref(ByteReader& s, uint32_t limit, TypeHandle& out);
  bool check_group(ByteReader& s, uint32_t first, uint32_t end);
  bool check_descriptors(ByteReader& s, uint32_t t, uint32_t first, uint32_t end);
  bool matches_super(uint32_t t, uint32_t super, std::string& why) const;
  bool need(ByteReader& s, uint32_t at, Feature feature);
  void canonicalize(uint32_t first, uint32_t end);

  // The canonical form of a group: its structure as words, with references
  // to types of the group as positions within it and references to earlier
  // types as their canonical types.
  void key_of(uint32_t first, uint32_t end, std::vector<uint32_t>& key) const;

  WasmModule& m_;
  FeatureSet features_;
  // Offsets of the types of the group being read, for messages.
  std::vector<uint32_t> offsets_;
  // Canonical groups: a hash table of group indices into `groups_`, whose
  // keys are stored one after another in `keys_`.
  struct Canonical {
    uint32_t first;       // first type of the group
    uint32_t key_begin;   // into keys_
    uint32_t key_size;
    uint64_t hash;
  };
  std::vector<Canonical> groups_;
  std::vector<uint32_t> keys_;
  std::vector<uint32_t> table_;  // index into groups_ + 1, 0 when free
  std::vector<uint32_t> key_;    // the key being built
};

}  // namespace zarvane::wasm
