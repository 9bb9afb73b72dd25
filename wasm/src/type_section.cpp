// The type section: recursion groups read, checked and canonicalised.
#include "type_section.h"

#include <algorithm>
#include <string>

#include "zarvane/wasm/reader.h"
#include "zarvane/wasm/subtyping.h"

namespace zarvane::wasm {

namespace {

// Reads recursion groups of types into the module, validates them and gives equivalent types one
// canonical type. read() takes one group at a time: read_group() appends and parses its entries,
// then check_group() sets subtype depths, canonicalises the group and checks the declared
// relations, in that order, because subtype tests need both depths and canonical types. The table
// of canonical groups grows over the whole section, while the offsets and the key being built are
// reused for each group. A failure sets the reader's error and returns false up the chain, leaving
// the entries already appended in the module.
constexpr uint8_t kRec = 0x4e;
constexpr uint8_t kSub = 0x50;
constexpr uint8_t kSubFinal = 0x4f;
constexpr uint8_t kDescribes = 0x4c;
constexpr uint8_t kDescriptor = 0x4d;

std::string type_name(uint32_t t) { return std::to_string(t); }

// Fields: equal packing and mutability; immutable fields are covariant,
// mutable ones invariant.
bool field_matches(const WasmModule& m, const FieldType& sub, const FieldType& super) {
  if (sub.packed() != super.packed() || sub.is_mutable() != super.is_mutable()) return false;
  if (!is_subtype(m, sub.type(), super.type())) return false;
  // A mutable field can be written through the supertype as well as read, so subtyping must hold
  // both ways, which makes the two types equivalent.
  return !sub.is_mutable() || is_subtype(m, super.type(), sub.type());
}

uint64_t hash_words(const std::vector<uint32_t>& words) {
  uint64_t h = 0x9e3779b97f4a7c15ull ^ words.size();
  for (uint32_t w : words) {
    h ^= w;
    h *= 0xff51afd7ed558ccdull;
    // Folds the high half down, because the table picks its slot from the low bits. Collisions are
    // harmless, as canonicalize() compares the full keys.
    h ^= h >> 32;
  }
  return h;
}

}  // namespace

bool TypeSectionReader::need(ByteReader& s, uint32_t at, Feature feature) {
  if (features_.has(feature)) return true;
  return s.fail_at(WasmErrorKind::Unsupported, at, std::string(feature_name(feature)) + " is not enabled");
}

bool TypeSectionReader::read(ByteReader& s) {
  uint32_t n = 0;
  if (!s.count(n)) return false;
  // The count is of groups, so the section may define more types than `n`.
  for (uint32_t i = 0; i < n; ++i)
    if (!read_group(s)) return false;
  return true;
}

bool TypeSectionReader::read_group(ByteReader& s) {
  uint32_t at = s.offset();
  uint32_t size = 1;
  // The byte is only peeked at: without the prefix it belongs to the single type of an implicit
  // group and is left for read_sub_type().
  if (!s.at_end() && *s.position() == kRec) {
    uint8_t b = 0;
    s.u8(b);
    if (!need(s, at, Feature::Gc) || !s.count(size, 2)) return false;
  }
  uint32_t first = m_.type_count();
  // Added in 64 bits so that a huge group size cannot wrap round and pass the limit.
  if (uint64_t{first} + size > ReaderLimits::kMaxTypes) return s.fail(WasmErrorKind::Limit, "too many types");
  uint32_t end = first + size;
  offsets_.clear();
  for (uint32_t k = 0; k < size; ++k) {
    offsets_.push_back(s.offset());
    WasmModule::TypeEntry& e = m_.types_.emplace_back();
    e.group = first;
    e.group_size = size;
    // Each type starts as its own canonical type; canonicalize() changes this only when an equal
    // group came earlier.
    e.canonical = TypeHandle(first + k);
    if (!read_sub_type(s, end)) return false;
  }
  return check_group(s, first, end);
}

bool TypeSectionReader::type_ref(ByteReader& s, uint32_t limit, TypeHandle& out) {
  uint32_t at = s.offset();
  if (!s.u32(out.id)) return false;
  if (out.id >= limit) return s.fail_at(WasmErrorKind::Invalid, at, "unknown type " + type_name(out.id));
  return true;
}

bool TypeSectionReader::read_value(ByteReader& s, uint32_t group_end, ValueType& out) {
  uint32_t at = s.offset();
  if (!read_value_type(s, out)) return false;
  Feature f = value_type_feature(out);
  if (f != Feature::Mvp && !need(s, at, f)) return false;
  // The bound is the end of the group, not the current type, so members may refer forward to each
  // other. In a group of types 3 to 5, type 3 may name 5 but not 6.
  if (out.is_ref() && out.heap().concrete() && out.heap().type().id >= group_end)
    return s.fail_at(WasmErrorKind::Invalid, at, "unknown type " + type_name(out.heap().type().id));
  return true;
}

bool TypeSectionReader::read_field(ByteReader& s, uint32_t group_end, FieldType& out) {
  if (s.at_end()) return s.malformed("unexpected end");
  uint8_t code = *s.position();
  Packed packed = Packed::None;
  // A packed field keeps i32 as its value type, so the packing has to be compared separately, as
  // field_matches() and key_of() do.
  ValueType type = ValueType::i32();
  if (code == 0x78 || code == 0x77) {
    s.seek(s.position() + 1);
    packed = code == 0x78 ? Packed::I8 : Packed::I16;
  } else if (!read_value(s, group_end, type)) {
    return false;
  }
  uint32_t mat = s.offset();
  uint8_t mut = 0;
  if (!s.u8(mut)) return false;
  if (mut > 1) return s.fail_at(WasmErrorKind::Malformed, mat, "malformed mutability");
  out = FieldType(type, packed, mut == 1);
  return true;
}

bool TypeSectionReader::read_sub_type(ByteReader& s, uint32_t group_end) {
  const uint32_t self = m_.type_count() - 1;
  uint32_t at = s.offset();
  uint8_t b = 0;
  if (!s.u8(b)) return false;
  // Every read below may grow the pools, not the type array.
  auto entry = [&]() -> WasmModule::TypeEntry& { return m_.types_[self]; };
  if (b == kSub || b == kSubFinal) {
    if (!need(s, at, Feature::Gc)) return false;
    entry().is_final = b == kSubFinal;
    uint32_t n = 0;
    if (!s.count(n)) return false;
    if (n > 1) return s.fail_at(WasmErrorKind::Invalid, at, "type " + type_name(self) + " has more than one supertype");
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t sat = s.offset();
      TypeHandle super;
      if (!type_ref(s, group_end, super)) return false;
      // type_ref() lets through any type of the group, but a supertype must come strictly earlier.
      // This rules out cycles and lets check_group() compute depths in one forward pass.
      if (super.id >= self)
        return s.fail_at(WasmErrorKind::Invalid, sat,
                         "sub type " + type_name(self) + " names a later super type " + type_name(super.id));
      entry().super = super;
    }
    at = s.offset();
    if (!s.u8(b)) return false;
  }
  // Each optional clause ends by reading the next byte into `b`, so the switch sees the byte of
  // the type's kind. The order is fixed: describes comes before descriptor. `at` moves along with
  // `b`, so that an error points at the right byte.
  if (b == kDescribes) {
    if (!need(s, at, Feature::CustomDescriptors)) return false;
    TypeHandle t;
    if (!type_ref(s, group_end, t)) return false;
    entry().describes = t;
    at = s.offset();
    if (!s.u8(b)) return false;
  }
  if (b == kDescriptor) {
    if (!need(s, at, Feature::CustomDescriptors)) return false;
    TypeHandle t;
    if (!type_ref(s, group_end, t)) return false;
    entry().descriptor = t;
    at = s.offset();
    if (!s.u8(b)) return false;
  }
  switch (b) {
    case 0x60: {
      entry().kind = TypeKind::Func;
      // Parameters and results lie one after the other in the pool. With begin 10, two parameters
      // and one result, the parameters are at 10 and 11 and the result at 12.
      entry().begin = static_cast<uint32_t>(m_.type_pool_.size());
      uint32_t np = 0;
      if (!s.count(np)) return false;
      if (np > ReaderLimits::kMaxParams) return s.fail(WasmErrorKind::Limit, "too many parameters");
      for (uint32_t k = 0; k < np; ++k) {
        ValueType t;
        if (!read_value(s, group_end, t)) return false;
        m_.type_pool_.push_back(t);
      }
      uint32_t nr = 0;
      if (!s.count(nr)) return false;
      if (nr > ReaderLimits::kMaxResults) return s.fail(WasmErrorKind::Limit, "too many results");
      for (uint32_t k = 0; k < nr; ++k) {
        ValueType t;
        if (!read_value(s, group_end, t)) return false;
        m_.type_pool_.push_back(t);
      }
      entry().param_count = np;
      entry().result_count = nr;
      return true;
    }
    case 0x5f: {
      if (!need(s, at, Feature::Gc)) return false;
      entry().kind = TypeKind::Struct;
      entry().begin = static_cast<uint32_t>(m_.field_pool_.size());
      uint32_t n = 0;
      if (!s.count(n, 2)) return false;
      if (n > ReaderLimits::kMaxFields) return s.fail(WasmErrorKind::Limit, "too many fields");
      for (uint32_t k = 0; k < n; ++k) {
        FieldType f;
        if (!read_field(s, group_end, f)) return false;
        m_.field_pool_.push_back(f);
      }
      // For a struct this holds the number of fields, which is how key_of() reads it.
      entry().param_count = n;
      return true;
    }
    case 0x5e: {
      if (!need(s, at, Feature::Gc)) return false;
      entry().kind = TypeKind::Array;
      entry().begin = static_cast<uint32_t>(m_.field_pool_.size());
      FieldType f;
      if (!read_field(s, group_end, f)) return false;
      m_.field_pool_.push_back(f);
      return true;
    }
    default:
      return s.fail_at(WasmErrorKind::Malformed, at, "malformed definition type");
  }
}

bool TypeSectionReader::matches_super(uint32_t t, uint32_t super, std::string& why) const {
  const auto& a = m_.types_[t];
  const auto& b = m_.types_[super];
  // A plain false leaves `why` empty, and check_group() then reports the general mismatch message.
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case TypeKind::Func: {
      FuncTypeView x = m_.func_type(TypeHandle(t)), y = m_.func_type(TypeHandle(super));
      if (x.params.size() != y.params.size() || x.results.size() != y.results.size()) return false;
      // Parameters are contravariant, so the arguments are swapped: where the supertype takes
      // eqref, the subtype may take anyref. Results below are covariant.
      for (size_t i = 0; i < x.params.size(); ++i)
        if (!is_subtype(m_, y.params[i], x.params[i])) return false;
      for (size_t i = 0; i < x.results.size(); ++i)
        if (!is_subtype(m_, x.results[i], y.results[i])) return false;
      break;
    }
    case TypeKind::Struct: {
      std::span<const FieldType> x = m_.struct_fields(TypeHandle(t)), y = m_.struct_fields(TypeHandle(super));
      // A subtype may add fields at the end. With two fields in the supertype and three in the
      // subtype, only the first two are compared.
      if (x.size() < y.size()) return false;
      for (size_t i = 0; i < y.size(); ++i)
        if (!field_matches(m_, x[i], y[i])) return false;
      break;
    }
    case TypeKind::Array:
      if (!field_matches(m_, m_.array_field(TypeHandle(t)), m_.array_field(TypeHandle(super)))) return false;
      break;
  }
  // A supertype's descriptor must be matched by a descriptor of the
  // subtype; describes clauses come in both or neither.
  if (b.descriptor.valid()) {
    if (!a.descriptor.valid()) return false;
    if (!type_subtype(m_, a.descriptor, b.descriptor)) {
      why = "descriptor type " + type_name(a.descriptor.id) + " does not match";
      return false;
    }
  }
  if (a.describes.valid() != b.describes.valid()) return false;
  if (a.describes.valid() && !type_subtype(m_, a.describes, b.describes)) {
    why = "described type " + type_name(a.describes.id) + " does not match";
    return false;
  }
  return true;
}

bool TypeSectionReader::check_descriptors(ByteReader& s, uint32_t t, uint32_t first, uint32_t end) {
  const auto& e = m_.types_[t];
  uint32_t at = offsets_[t - first];
  auto inside = [&](TypeHandle x) { return x.id >= first && x.id < end; };
  if (e.describes.valid()) {
    if (!inside(e.describes)) return s.fail_at(WasmErrorKind::Invalid, at, "described type is outside rec group");
    if (e.describes.id >= t) return s.fail_at(WasmErrorKind::Invalid, at, "forward use of described type");
    if (e.kind != TypeKind::Struct) return s.fail_at(WasmErrorKind::Invalid, at, "described type must be a struct");
    // The links must be mutual: if type 5 describes type 4, type 4 must name 5 as its descriptor.
    if (m_.types_[e.describes.id].descriptor.id != t)
      return s.fail_at(WasmErrorKind::Invalid, at, "type is not the descriptor of the type it describes");
  }
  if (e.descriptor.valid()) {
    if (!inside(e.descriptor)) return s.fail_at(WasmErrorKind::Invalid, at, "descriptor type is outside rec group");
    if (e.kind != TypeKind::Struct) return s.fail_at(WasmErrorKind::Invalid, at, "descriptor type must be a struct");
    // Order is not tested here: the link back means the descriptor's own check, above, already
    // requires it to come after this type.
    if (m_.types_[e.descriptor.id].describes.id != t)
      return s.fail_at(WasmErrorKind::Invalid, at, "type is not described by its descriptor");
  }
  return true;
}

bool TypeSectionReader::check_group(ByteReader& s, uint32_t first, uint32_t end) {
  // Depths first: a check below may ask about a later type of the group,
  // whose supertype is earlier and so already has its depth.
  for (uint32_t t = first; t < end; ++t) {
    auto& e = m_.types_[t];
    if (!e.super.valid()) continue;
    uint32_t depth = m_.types_[e.super.id].depth + 1u;
    // Compared at full width, before the depth is narrowed to eight bits.
    if (depth > ReaderLimits::kMaxSubtypeDepth)
      return s.fail_at(WasmErrorKind::Limit, offsets_[t - first],
                       "type " + type_name(t) + " has more than " + std::to_string(ReaderLimits::kMaxSubtypeDepth) +
                           " supertypes above it");
    e.depth = static_cast<uint8_t>(depth);
  }
  // Must precede the checks below, since type_subtype() compares canonical types, including those
  // of this group.
  canonicalize(first, end);
  for (uint32_t t = first; t < end; ++t) {
    if (!check_descriptors(s, t, first, end)) return false;
    const auto& e = m_.types_[t];
    if (!e.super.valid()) continue;
    uint32_t at = offsets_[t - first];
    std::string why;
    if (m_.types_[e.super.id].is_final)
      return s.fail_at(WasmErrorKind::Invalid, at,
                       "sub type " + type_name(t) + " has a final super type " + type_name(e.super.id));
    if (!matches_super(t, e.super.id, why))
      return s.fail_at(WasmErrorKind::Invalid, at,
                       why.empty() ? "sub type " + type_name(t) + " does not match super type " + type_name(e.super.id)
                                   : why);
  }
  return true;
}

void TypeSectionReader::key_of(uint32_t first, uint32_t end, std::vector<uint32_t>& key) const {
  key.clear();
  key.push_back(end - first);
  // A reference to a type: inside the group by its position, else by its
  // canonical type; the tag bit tells them apart.
  auto ref = [&](TypeHandle t) {
    if (!t.valid()) {
      key.push_back(UINT32_MAX);
    } else if (t.id >= first) {
      // Positions make the key independent of where the group stands. With first 10, a reference
      // to type 12 becomes 0x80000002; a reference to type 7, whose canonical type is 3, becomes
      // 3.
      key.push_back(0x80000000u | (t.id - first));
    } else {
      key.push_back(m_.types_[t.id].canonical.id);
    }
  };
  auto value = [&](ValueType v) {
    if (v.is_ref() && v.heap().concrete()) {
      // Nullability and exactness share this word and the type follows in the next, so a nullable
      // reference that is not exact gives 0xf0000001 first.
      key.push_back(0xf0000000u | (v.nullable() ? 1u : 0u) | (v.heap().exact() ? 2u : 0u));
      ref(v.heap().type());
    } else {
      key.push_back(v.bits());
    }
  };
  for (uint32_t t = first; t < end; ++t) {
    const auto& e = m_.types_[t];
    // Finality is part of a type's identity: two types that differ only in it are not equivalent.
    key.push_back(static_cast<uint32_t>(e.kind) | (e.is_final ? 4u : 0u));
    ref(e.super);
    ref(e.describes);
    ref(e.descriptor);
    // The counts keep the list that follows unambiguous: one i32 parameter and one i32 result give
    // the same value word, but counts 1, 0 and 0, 1.
    key.push_back(e.param_count);
    key.push_back(e.result_count);
    if (e.kind == TypeKind::Func) {
      FuncTypeView v = m_.func_type(TypeHandle(t));
      for (ValueType p : v.params) value(p);
      for (ValueType r : v.results) value(r);
    } else {
      uint32_t n = e.kind == TypeKind::Struct ? e.param_count : 1;
      for (uint32_t i = 0; i < n; ++i) {
        const FieldType& f = m_.field_pool_[e.begin + i];
        value(f.type());
        key.push_back(static_cast<uint32_t>(f.packed()) | (f.is_mutable() ? 4u : 0u));
      }
    }
  }
}

void TypeSectionReader::canonicalize(uint32_t first, uint32_t end) {
  key_of(first, end, key_);
  uint64_t h = hash_words(key_);
  // Keeps the table at most half full, so a probe always meets a free slot and stops. With 64
  // slots, 31 groups still fit the test (2 * 32 = 64), while 32 groups double it to 128. Sizes
  // stay powers of two, as the masks require.
  if (table_.size() < 2 * (groups_.size() + 1)) {
    // Grow the open-addressing table and put every group back.
    size_t size = table_.empty() ? 64 : table_.size() * 2;
    table_.assign(size, 0);
    for (uint32_t g = 0; g < groups_.size(); ++g) {
      size_t i = groups_[g].hash & (size - 1);
      while (table_[i] != 0) i = (i + 1) & (size - 1);
      table_[i] = g + 1;
    }
  }
  size_t mask = table_.size() - 1;
  size_t i = h & mask;
  // Linear probing. If no equal group is found, `i` ends on the free slot that the new group takes
  // below, so the table must not grow in between.
  for (; table_[i] != 0; i = (i + 1) & mask) {
    const Canonical& c = groups_[table_[i] - 1];
    if (c.hash != h || c.key_size != key_.size() ||
        !std::equal(key_.begin(), key_.end(), keys_.begin() + c.key_begin))
      continue;
    // Types correspond by position: if the group at 20 equals the one at 5, type 22 gets canonical
    // type 7. Only first occurrences are stored, so one lookup gives the final answer.
    for (uint32_t t = first; t < end; ++t) m_.types_[t].canonical = TypeHandle(c.first + (t - first));
    return;
  }
  groups_.push_back(Canonical{first, static_cast<uint32_t>(keys_.size()), static_cast<uint32_t>(key_.size()), h});
  keys_.insert(keys_.end(), key_.begin(), key_.end());
  // The size after the push is the group's index plus one, which keeps 0 free to mean an empty
  // slot.
  table_[i] = static_cast<uint32_t>(groups_.size());
}

}  // namespace zarvane::wasm
