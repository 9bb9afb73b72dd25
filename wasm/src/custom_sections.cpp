// The name and producers sections: parsing into the model and encoding for
// the written module.
#include "custom_sections.h"

#include <algorithm>

namespace zarvane::wasm {

namespace {

// A name map: count, then (index, name) pairs.
template <class F>
bool read_name_map(ByteReader& r, F&& on_entry) {
  uint32_t n = 0;
  // An entry takes at least two bytes, one for the index and one for the name's length, so a count
  // the remaining input cannot hold is refused before the loop starts.
  if (!r.count(n, 2)) return false;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t index = 0;
    std::string_view name;
    if (!r.u32(index) || !r.name(name)) return false;
    on_entry(index, name);
  }
  return true;
}

// An indirect name map: count, then (function index, name map) pairs.
// on_function(f) comes before the entries of function f.
template <class OnFunction, class OnEntry>
bool read_indirect_name_map(ByteReader& r, OnFunction&& on_function, OnEntry&& on_entry) {
  uint32_t n = 0;
  if (!r.count(n, 2)) return false;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t f = 0;
    if (!r.u32(f)) return false;
    on_function(f);
    if (!read_name_map(r, [&](uint32_t index, std::string_view name) { on_entry(f, index, name); })) return false;
  }
  return true;
}

// The result of decoding comes back through ok, while an entry whose index is not below limit is
// dropped silently and does not count as a failure. The map is assigned even after a failed read,
// so the caller has to check ok and throw the names away, as parse_name_section does.
void read_map_into(ByteReader& r, NameMap& map, uint32_t limit, bool& ok) {
  std::vector<NameMap::Entry> entries;
  ok = read_name_map(r, [&](uint32_t index, std::string_view name) {
    if (index < limit) entries.emplace_back(index, name);
  });
  map.assign(std::move(entries));
}

// Folds one more entry into fits, which stays false once any entry has failed. The order of the
// tests matters: the kind is asked only for a type in range, and the fields only for a struct.
void fits_field(const WasmModule& module, uint32_t type, uint32_t field, bool& fits) {
  TypeHandle t(type);
  fits = fits && type < module.type_count() && module.type_kind(t) == TypeKind::Struct &&
         field < module.struct_fields(t).size();
}

}  // namespace

bool parse_name_section(const WasmModule& module, std::span<const uint8_t> payload, uint32_t base_offset,
                        NameSection& names) {
  bool fits_all = true;
  ByteReader r(payload, base_offset);
  while (!r.at_end()) {
    uint8_t id = 0;
    uint32_t size = 0;
    // The size is checked against the remaining bytes before a sub-reader is made from it.
    if (!r.u8(id) || !r.u32(size) || size > r.remaining()) return false;
    // Each subsection gets its own reader, so a wrong count inside it cannot run into the next
    // subsection.
    ByteReader s = r.sub(size);
    bool ok = true;
    switch (id) {
      case 0: {
        std::string_view name;
        ok = s.name(name);
        names.module = name;
        break;
      }
      case 1: read_map_into(s, names.functions, module.function_slots(), ok); break;
      case 2: {
        // Straight after reading, local i of a function's encoded body is
        // the handle first_local + i, so no list of locals is needed.
        std::vector<NameMap::Entry> entries;
        uint32_t named_locals = 0;
        ok = read_indirect_name_map(
            s,
            [&](uint32_t f) {
              // Looked up once per function, before its entries. A function that is out of range
              // or not local gets 0, so the test on index below drops all its entries.
              bool local = f < module.function_slots() && module.is_local(FuncHandle(f));
              named_locals = local ? module.encoded_local_count(FuncHandle(f)) : 0;
            },
            [&](uint32_t f, uint32_t index, std::string_view name) {
              // With three encoded locals, indices 0 to 2 are kept under their handle ids and
              // index 3 is ignored.
              if (index < named_locals) entries.emplace_back(module.encoded_local(FuncHandle(f), index).id, name);
            });
        names.locals.assign(std::move(entries));
        break;
      }
      case 3:
        ok = read_indirect_name_map(
            s, [](uint32_t) {},
            [&](uint32_t f, uint32_t index, std::string_view name) {
              // Only the function is checked against the module; the label index is kept as read.
              if (f < module.function_slots()) names.labels.push_back(LabelName{f, index, name});
            });
        break;
      case 4: read_map_into(s, names.types, module.type_count(), ok); break;
      case 5: read_map_into(s, names.tables, module.table_slots(), ok); break;
      case 6: read_map_into(s, names.memories, module.memory_slots(), ok); break;
      case 7: read_map_into(s, names.globals, module.global_slots(), ok); break;
      case 8: read_map_into(s, names.elems, module.elem_slots(), ok); break;
      case 9: read_map_into(s, names.datas, module.data_slots(), ok); break;
      case 10: {
        // Field names. Tools that predate them (wabt 1.0.32) wrote tag names
        // under this id: a subsection that is not a map of struct fields is
        // left out, without dropping the rest of the section.
        std::vector<FieldName> fields;
        // Two results are kept apart here: fits says that the bytes decoded as an indirect map,
        // fits_all that each pair named a real struct field. The fields wait in a local vector
        // because a late entry can still rule out the earlier ones: for a struct with two fields,
        // one entry for field 5 discards the whole subsection.
        bool fits = read_indirect_name_map(s, [](uint32_t) {}, [&](uint32_t t, uint32_t field, std::string_view name) {
          fits_field(module, t, field, fits_all);
          fields.push_back(FieldName{t, field, name});
        });
        if (fits && fits_all && s.at_end()) names.fields.insert(names.fields.end(), fields.begin(), fields.end());
        // Reset so that a later subsection with this id is judged on its own.
        fits_all = true;
        // Moves past whatever was left unread, since the check after the switch treats leftover
        // bytes as an error.
        s.seek(s.end());
        break;
      }
      case 11: read_map_into(s, names.tags, module.tag_slots(), ok); break;
      default:
        // Unknown subsections are not kept: their indices could not be
        // kept right.
        s.seek(s.end());
        break;
    }
    // A subsection must decode and use up exactly its stated size. If not, the names gathered from
    // earlier subsections are cleared too, so the caller does not get half a section.
    if (!ok || !s.at_end()) {
      names = NameSection();
      return false;
    }
  }
  // encode_name_section starts a new group whenever the function changes, so the labels of one
  // function must be adjacent. The stable sort keeps duplicates in the order they were read.
  std::stable_sort(names.labels.begin(), names.labels.end(), [](const LabelName& a, const LabelName& b) {
    return a.function != b.function ? a.function < b.function : a.label < b.label;
  });
  std::stable_sort(names.fields.begin(), names.fields.end(), [](const FieldName& a, const FieldName& b) {
    return a.type != b.type ? a.type < b.type : a.field < b.field;
  });
  return true;
}

namespace {

// Marks, in the index maps, an item that is not written; its names are left out of the output.
constexpr uint32_t kNone = UINT32_MAX;

// Entries of a name map whose item is written, by written index.
std::vector<std::pair<uint32_t, std::string_view>> mapped(const NameMap& map, const std::vector<uint32_t>& index) {
  std::vector<std::pair<uint32_t, std::string_view>> out;
  for (const auto& [id, name] : map.entries())
    if (id < index.size() && index[id] != kNone) out.emplace_back(index[id], name);
  // Sorted again after translation, because written indices need not follow the ids: ids 3 and 4
  // written as 5 and 2 must come out as 2, 5.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// Writes the entries in the order given, so the caller must pass them by ascending index.
void write_map(ByteWriter& w, const std::vector<std::pair<uint32_t, std::string_view>>& entries) {
  w.u32(static_cast<uint32_t>(entries.size()));
  for (const auto& [index, name] : entries) {
    w.u32(index);
    w.name(name);
  }
}

// The size is not known until fill has run, so room is reserved for it and patch_size fills it in
// afterwards. fill must append to the same writer, and whatever it appends becomes the
// subsection's content.
template <class F>
void subsection(ByteWriter& w, uint8_t id, F&& fill) {
  w.u8(id);
  size_t at = w.reserve_u32();
  fill();
  w.patch_size(at);
}

// Writes nothing at all when no named item survives, rather than a subsection with a count of
// zero.
void map_subsection(ByteWriter& w, uint8_t id, const NameMap& map, const std::vector<uint32_t>& index) {
  auto entries = mapped(map, index);
  if (entries.empty()) return;
  subsection(w, id, [&] { write_map(w, entries); });
}

}  // namespace

// Subsections go out in ascending order of their ids. The functions span must list the functions
// in written order, because the locals part uses a function's position in it as the written index;
// the other parts translate through maps.
void encode_name_section(const WasmModule& module, const IndexMaps& maps, std::span<const FuncHandle> functions,
                         ByteWriter& w) {
  const NameSection& names = module.names();
  if (names.module) subsection(w, 0, [&] { w.name(*names.module); });
  map_subsection(w, 1, names.functions, maps.funcs);

  if (!names.locals.empty()) {
    const auto& entries = names.locals.entries();
    std::vector<std::pair<uint32_t, std::vector<std::pair<uint32_t, std::string_view>>>> groups;
    for (uint32_t index = 0; index < functions.size(); ++index) {
      FuncHandle f = functions[index];
      if (!module.is_local(f)) continue;
      std::vector<std::pair<uint32_t, std::string_view>> named;
      // A local is numbered by its present position in the function, not by the index it was read
      // with. If the handle named at reading now stands third, its name is written for local 2.
      std::vector<LocalHandle> all = module.locals(f);
      for (uint32_t i = 0; i < all.size(); ++i) {
        // The binary search needs the entries in ascending order of id.
        auto it = std::lower_bound(entries.begin(), entries.end(), all[i].id,
                                   [](const NameMap::Entry& e, uint32_t key) { return e.first < key; });
        if (it != entries.end() && it->first == all[i].id) named.emplace_back(i, it->second);
      }
      if (!named.empty()) groups.emplace_back(index, std::move(named));
    }
    if (!groups.empty()) {
      subsection(w, 2, [&] {
        w.u32(static_cast<uint32_t>(groups.size()));
        for (const auto& [index, named] : groups) {
          w.u32(index);
          write_map(w, named);
        }
      });
    }
  }

  if (!names.labels.empty()) {
    std::vector<std::pair<uint32_t, std::vector<std::pair<uint32_t, std::string_view>>>> groups;
    for (const LabelName& l : names.labels) {
      uint32_t index = l.function < maps.funcs.size() ? maps.funcs[l.function] : kNone;
      if (index == kNone) continue;
      // Comparing with the last group is enough because the labels are sorted by function.
      if (groups.empty() || groups.back().first != index) groups.emplace_back(index, std::vector<std::pair<uint32_t, std::string_view>>{});
      groups.back().second.emplace_back(l.label, l.name);
    }
    // The labels were sorted by the function's id, which may differ from the written order. Whole
    // groups move here, and the labels inside them stay sorted.
    std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    if (!groups.empty()) {
      subsection(w, 3, [&] {
        w.u32(static_cast<uint32_t>(groups.size()));
        for (const auto& [index, named] : groups) {
          w.u32(index);
          write_map(w, named);
        }
      });
    }
  }

  map_subsection(w, 4, names.types, maps.types);
  map_subsection(w, 5, names.tables, maps.tables);
  map_subsection(w, 6, names.memories, maps.memories);
  map_subsection(w, 7, names.globals, maps.globals);
  map_subsection(w, 8, names.elems, maps.elems);
  map_subsection(w, 9, names.datas, maps.datas);

  if (!names.fields.empty()) {
    // Types keep their order, so the written indices stay sorted.
    std::vector<std::pair<uint32_t, std::vector<std::pair<uint32_t, std::string_view>>>> groups;
    for (const FieldName& f : names.fields) {
      // Only the type index is translated; field numbers are written as they were read.
      uint32_t index = f.type < maps.types.size() ? maps.types[f.type] : kNone;
      if (index == kNone) continue;
      if (groups.empty() || groups.back().first != index)
        groups.emplace_back(index, std::vector<std::pair<uint32_t, std::string_view>>{});
      groups.back().second.emplace_back(f.field, f.name);
    }
    if (!groups.empty()) {
      subsection(w, 10, [&] {
        w.u32(static_cast<uint32_t>(groups.size()));
        for (const auto& [index, named] : groups) {
          w.u32(index);
          write_map(w, named);
        }
      });
    }
  }
  map_subsection(w, 11, names.tags, maps.tags);
}

// Fields are appended to out as they complete, so after a false result out may already hold some
// of them and should not be used. Bytes left after the last field also count as failure.
bool parse_producers(std::span<const uint8_t> payload, uint32_t base_offset, std::vector<ProducerField>& out) {
  ByteReader r(payload, base_offset);
  uint32_t n = 0;
  if (!r.count(n, 2)) return false;
  for (uint32_t i = 0; i < n; ++i) {
    ProducerField field;
    uint32_t m = 0;
    if (!r.name(field.name) || !r.count(m, 2)) return false;
    for (uint32_t k = 0; k < m; ++k) {
      ProducerEntry e;
      if (!r.name(e.name) || !r.name(e.version)) return false;
      field.entries.push_back(e);
    }
    out.push_back(std::move(field));
  }
  return r.at_end();
}

// Mirrors parse_producers: each count comes before its items, and fields and entries keep their
// order.
void encode_producers(const std::vector<ProducerField>& fields, ByteWriter& w) {
  w.u32(static_cast<uint32_t>(fields.size()));
  for (const ProducerField& f : fields) {
    w.name(f.name);
    w.u32(static_cast<uint32_t>(f.entries.size()));
    for (const ProducerEntry& e : f.entries) {
      w.name(e.name);
      w.name(e.version);
    }
  }
}

// Keeps one entry per tool name: a second call with the same name replaces the version instead of
// adding an entry. The field is created when the section has none.
void record_processed_by(WasmModule&, std::vector<ProducerField>& fields, std::string_view name,
                         std::string_view version) {
  auto field = std::find_if(fields.begin(), fields.end(), [](const ProducerField& f) { return f.name == "processed-by"; });
  if (field == fields.end()) {
    fields.push_back(ProducerField{"processed-by", {}});
    // push_back may reallocate the vector, so the iterator has to be taken anew.
    field = fields.end() - 1;
  }
  for (ProducerEntry& e : field->entries) {
    if (e.name == name) {
      e.version = version;
      return;
    }
  }
  field->entries.push_back(ProducerEntry{name, version});
}

}  // namespace zarvane::wasm
