// The module reader: sections in order, validating each item as it is read;
// function bodies are validated in one pass each and kept encoded.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "code_validator.h"
#include "zarvane/wasm/threads.h"
#include "custom_sections.h"
#include "type_section.h"
#include "text_hash.h"
#include "zarvane/trace/trace.h"
#include "zarvane/wasm/memory.h"
#include "zarvane/wasm/reader.h"

namespace zarvane::wasm {

namespace {

constexpr const char* kTarget = "zarvane::wasm::reader";

// Section ids in the order they must appear.
constexpr uint8_t kSectionOrder[] = {1, 2, 3, 4, 5, 13, 6, 7, 8, 9, 12, 10, 11};

// Returns the one-based place of an id in kSectionOrder, or -1 for an id not listed. Ids are not
// ranks: tags (id 13) get rank 6, data count (id 12) gets 11, code (id 10) gets 12. Rank 0 is left
// free to mean that no ranked section has been read.
int section_rank(uint8_t id) {
  for (int i = 0; i < static_cast<int>(std::size(kSectionOrder)); ++i)
    if (kSectionOrder[i] == id) return i + 1;
  return -1;
}

// A plain cast, so the values of SectionSlot have to follow the ranks that kSectionOrder gives. A
// change to that array moves the slots with it. Rank 0 is passed for custom sections that stand
// before every ranked one.
SectionSlot slot_of_rank(int rank) { return static_cast<SectionSlot>(rank); }

// Room for the few functions, imports and exports a pass adds, so that a
// module of many does not double its arena for them (the old storage,
// freed, stays resident).
size_t with_room(size_t n) { return n + n / 64 + 16; }

}  // namespace

class ModuleReader {
 public:
  // Both arguments are held by reference and must outlive the reader. The module's input_ has to
  // be set before read() is called.
  ModuleReader(WasmModule& m, const ReadOptions& options) : m_(m), options_(options) {}

  bool read();
  // Meaningful after read() has returned false: by then the reader that failed has been copied
  // into r_. The function index is added when the failure lies in a function body.
  WasmError error() const { return r_.error(error_function_); }

 private:
  bool read_section(uint8_t id, ByteReader& s);
  bool read_types(ByteReader& s);
  bool read_imports(ByteReader& s);
  bool read_functions(ByteReader& s);
  bool read_tables(ByteReader& s);
  bool read_memories(ByteReader& s);
  bool read_tags(ByteReader& s);
  bool read_globals(ByteReader& s);
  bool read_exports(ByteReader& s);
  bool read_start(ByteReader& s);
  bool read_elems(ByteReader& s);
  bool read_data_count(ByteReader& s);
  bool read_code(ByteReader& s);
  void reserve_locals(ByteReader s, uint32_t bodies, uint32_t first);
  bool read_headers_side_by_side(ByteReader& s, uint32_t bodies, uint32_t first, uint64_t& code_bytes);
  std::vector<uint32_t> body_tasks(uint32_t first, uint32_t bodies, uint64_t bytes) const;
  bool read_datas(ByteReader& s);
  bool read_custom(ByteReader& s, SectionSlot after);

  bool limits(ByteReader& s, Limits& out, bool memory);
  bool table_type(ByteReader& s, Table& out);
  bool memory_type(ByteReader& s, Memory& out);
  bool global_type(ByteReader& s, Global& out);
  bool tag_type(ByteReader& s, Tag& out);
  bool type_index(ByteReader& s, TypeHandle& out);
  bool func_type_index(ByteReader& s, TypeHandle& out);
  bool check_value_type(ByteReader& s, uint32_t at, ValueType t, uint32_t type_limit);
  bool const_expr(ByteReader& s, ValueType expected, uint32_t global_limit, ConstExpr& out);
  bool check_count(ByteReader& s, uint64_t total, uint32_t limit, const char* what);
  // Marks a function as one that code may take a reference to. Marking the same function twice is
  // harmless.
  void declare_ref(FuncHandle f) {
    // Sized for every function at once: growing one id at a time made each
    // export of a new function a resize.
    if (f.id >= refs_.size()) refs_.resize(std::max<size_t>(f.id + 1, m_.functions_.size()), false);
    refs_[f.id] = true;
  }

  WasmModule& m_;
  const ReadOptions& options_;
  ByteReader r_;  // errors of sections are copied here
  // Set by read_code alone, as an index that counts imported functions too.
  std::optional<uint32_t> error_function_;
  // Indexed by function id and grown on demand, so it may be shorter than the function list; an id
  // past its end has not been declared.
  std::vector<bool> refs_;
  // Empty when the module has no data count section, which is not the same as a count of zero.
  std::optional<uint32_t> data_count_;
  // Also the index of the first function with a body, since imports come first in the function
  // index space.
  uint32_t imported_funcs_ = 0;
  uint32_t imported_globals_ = 0;
  uint32_t declared_funcs_ = 0;  // function section entries
  // Tells a missing code section from an empty one, so that read() can check the function count
  // itself when read_code never ran.
  bool seen_code_ = false;
  // Locals declared by all bodies so far, without their parameters; read_code holds it to
  // locals_budget_.
  uint64_t total_locals_ = 0;
  uint64_t locals_budget_ = 0;
  // Each entry pairs a payload, viewed in the input, with its offset there. Parsing waits until
  // every section has been read.
  std::vector<std::pair<std::span<const uint8_t>, uint32_t>> name_payloads_;
  std::vector<std::pair<std::span<const uint8_t>, uint32_t>> producer_payloads_;
  // Shared by the validator of constant expressions and those of function bodies. read_code adds
  // the data count, which is known by then.
  CodeContext code_cx_;
  std::unique_ptr<CodeValidator> const_validator_;
};

// The total is 64 bits wide so that callers can add a 32-bit count to the items already present
// without wrapping. A total equal to the limit passes.
bool ModuleReader::check_count(ByteReader& s, uint64_t total, uint32_t limit, const char* what) {
  if (total > limit) return s.fail(WasmErrorKind::Limit, std::string("too many ") + what);
  return true;
}

// Reads the whole input or stops at the first error. Sections are checked as they are met; the
// counts that two sections must agree on are checked again at the end, when one of the two may
// have been absent. Names and producers come last, and a malformed one costs a warning, not the
// module.
bool ModuleReader::read() {
  std::span<const uint8_t> bytes = m_.input_;
  r_ = ByteReader(bytes, 0);
  // The number of locals a module may declare grows with its size. A few bytes can declare a great
  // many locals, so without this bound a small input could ask for a huge type list.
  locals_budget_ = ReaderLimits::kModuleLocalsBase + ReaderLimits::kModuleLocalsPerByte * bytes.size();
  const uint8_t* magic = nullptr;
  if (!r_.fixed(4, magic) || std::memcmp(magic, "\0asm", 4) != 0) {
    // Starts over so that the error is reported at offset 0, whether the input was too short or
    // held other bytes.
    r_ = ByteReader(bytes, 0);
    return r_.malformed("magic header not detected");
  }
  const uint8_t* version = nullptr;
  if (!r_.fixed(4, version)) return r_.malformed("unknown binary version");
  // The version starts right after the four magic bytes. The reader has already moved past it, so
  // its offset is given by hand.
  if (std::memcmp(version, "\1\0\0\0", 4) != 0) return r_.fail_at(WasmErrorKind::Malformed, 4, "unknown binary version");

  int last_rank = 0;
  while (!r_.at_end()) {
    uint32_t section_start = r_.offset();
    uint8_t id = 0;
    uint32_t size = 0;
    if (!r_.u8(id) || !r_.u32(size)) return false;
    if (size > r_.remaining()) return r_.malformed("section size out of bounds");
    // The section's reader ends where the section does, so no item can run into the next section.
    // Taking it also moves r_ on to the next section header.
    ByteReader s = r_.sub(size);
    // Custom sections skip the rank check: they may stand anywhere and repeat. The last rank seen
    // records where this one stood.
    if (id == 0) {
      if (!read_custom(s, slot_of_rank(last_rank))) {
        // error() reads from r_, so the failure has to be copied out of the section's reader
        // before leaving.
        r_ = s;
        return false;
      }
      continue;
    }
    int rank = section_rank(id);
    if (rank < 0) return r_.fail_at(WasmErrorKind::Malformed, section_start, "malformed section id");
    // One comparison catches both repeated and misplaced sections. After a data count (rank 11), a
    // second one fails as 11 <= 11 and an element section fails as 10 <= 11.
    if (rank <= last_rank) return r_.fail_at(WasmErrorKind::Malformed, section_start, "unexpected section");
    last_rank = rank;
    if (!read_section(id, s)) {
      r_ = s;
      return false;
    }
    // A section has to be used up exactly; bytes left over mean that its size and its contents
    // disagree.
    if (!s.at_end()) return r_.fail_at(WasmErrorKind::Malformed, s.offset(), "section size mismatch");
  }
  // read_code compares the counts when there is a code section. This covers the module that
  // declares functions and has none.
  if (!seen_code_ && declared_funcs_ > 0)
    return r_.fail_at(WasmErrorKind::Malformed, r_.offset(), "function and code section have inconsistent lengths");
  // read_datas makes the same check, but does not run when the data section is absent. A count of
  // 2 without data segments fails here, while a count of 0 is fine.
  if (data_count_ && *data_count_ != m_.datas_.size())
    return r_.fail_at(WasmErrorKind::Malformed, r_.offset(), "data count and data section have inconsistent lengths");
  m_.had_data_count_ = data_count_.has_value();
  if (last_rank > 0) m_.last_section_slot_ = slot_of_rank(last_rank);

  for (auto& [payload, base] : name_payloads_) {
    NameSection names;
    if (parse_name_section(m_, payload, base, names)) {
      m_.names_ = std::move(names);
      // Set after the move, which replaces the whole of names_ and would overwrite it.
      m_.names_.present = true;
    } else {
      ZARVANE_EVENT(trace::Level::Warn, kTarget, "ignoring malformed name section", trace::field("offset", base));
    }
    break;  // only the first name section counts
  }
  for (auto& [payload, base] : producer_payloads_) {
    std::vector<ProducerField> fields;
    if (parse_producers(payload, base, fields)) {
      m_.producers_ = std::move(fields);
    } else {
      ZARVANE_EVENT(trace::Level::Warn, kTarget, "ignoring malformed producers section", trace::field("offset", base));
    }
    break;
  }
  if (options_.add_processed_by) {
    // The list may be missing because the module had no producers section or because it could not
    // be parsed. Either way an empty one is made for the entry to go into.
    if (!m_.producers_) m_.producers_.emplace();
    record_processed_by(m_, *m_.producers_, kToolkitName, toolkit_version());
  }
  return true;
}

bool ModuleReader::read_section(uint8_t id, ByteReader& s) {
  switch (id) {
    case 1: return read_types(s);
    case 2: return read_imports(s);
    case 3: return read_functions(s);
    case 4: return read_tables(s);
    case 5: return read_memories(s);
    case 6: return read_globals(s);
    case 7: return read_exports(s);
    case 8: return read_start(s);
    case 9: return read_elems(s);
    case 10: return read_code(s);
    case 11: return read_datas(s);
    case 12: return read_data_count(s);
    case 13: return read_tags(s);
    default: return s.malformed("malformed section id");
  }
}

// Files a custom section by its name. The slot and the order number together say where it stood:
// the slot gives the ranked section before it, the number its place among custom sections in the
// same gap.
bool ModuleReader::read_custom(ByteReader& s, SectionSlot after) {
  uint32_t base = s.offset();
  std::string_view name;
  if (!s.name(name)) return false;
  // A view of the input, not a copy. It and the offset below must be taken before the seek, which
  // leaves nothing remaining.
  std::span<const uint8_t> payload(s.position(), s.remaining());
  uint32_t payload_offset = s.offset();
  s.seek(s.end());
  // Taken for name and producers sections too, even ones that are then dropped, so numbers may
  // have gaps but always rise in the order read.
  uint32_t order = m_.next_custom_order_++;
  if (name == "name") {
    // Only the first name section counts; later ones are dropped, as the
    // writer could not keep their indices right.
    name_payloads_.emplace_back(payload, payload_offset);
    if (name_payloads_.size() == 1) {
      m_.names_slot_ = after;
      m_.names_order_ = order;
    } else {
      ZARVANE_EVENT(trace::Level::Warn, kTarget, "ignoring another name section", trace::field("offset", base));
    }
    return true;
  } else if (name == "producers") {
    producer_payloads_.emplace_back(payload, payload_offset);
    // Only the first producers section is held apart. A later one falls through and is kept as an
    // ordinary custom section, unlike a repeated name section.
    if (producer_payloads_.size() == 1) {
      m_.producers_slot_ = after;
      m_.producers_order_ = order;
      return true;
    }
  }
  m_.customs_.push_back(CustomSection{name, payload, after, order});
  return true;
}

// Checks a type that has been decoded already. The offset is where the type began, because the
// reader now stands behind it and errors should point at its start.
bool ModuleReader::check_value_type(ByteReader& s, uint32_t at, ValueType t, uint32_t type_limit) {
  // With every feature enabled no type can be refused, so the lookup for each type is skipped.
  if (!options_.features.has_all()) {
    Feature f = value_type_feature(t);
    if (f != Feature::Mvp && !options_.features.has(f))
      return s.fail_at(WasmErrorKind::Unsupported, at, std::string(feature_name(f)) + " is not enabled");
  }
  // Only references to a concrete type carry an index to check. The limit is exclusive: with 5
  // types, index 4 passes and 5 is unknown.
  if (t.is_ref() && t.heap().concrete() && t.heap().type().id >= type_limit)
    return s.fail_at(WasmErrorKind::Invalid, at, "unknown type " + std::to_string(t.heap().type().id));
  return true;
}

bool ModuleReader::read_types(ByteReader& s) { return TypeSectionReader(m_, options_.features).read(s); }

bool ModuleReader::type_index(ByteReader& s, TypeHandle& out) {
  uint32_t at = s.offset();
  if (!s.u32(out.id)) return false;
  if (out.id >= m_.types_.size()) return s.fail_at(WasmErrorKind::Invalid, at, "unknown type " + std::to_string(out.id));
  return true;
}

// The index must be in range before is_func_type looks at the type, hence the call to type_index
// first.
bool ModuleReader::func_type_index(ByteReader& s, TypeHandle& out) {
  uint32_t at = s.offset();
  if (!type_index(s, out)) return false;
  if (!m_.is_func_type(out))
    return s.fail_at(WasmErrorKind::Invalid, at, "type " + std::to_string(out.id) + " is not a function type");
  return true;
}

// Reads the limits of a table or memory. In the flags, bit 0 says that a maximum follows, bit 1
// shared, bit 2 64-bit addresses and bit 3 a page size. Tables may use bits 0 and 2 only: 0x03 is
// a shared memory with a maximum, but for a table 0x03 & ~0x05 leaves 0x02 and fails.
bool ModuleReader::limits(ByteReader& s, Limits& out, bool memory) {
  uint32_t at = s.offset();
  uint8_t flags = 0;
  if (!s.u8(flags)) return false;
  uint8_t allowed = memory ? 0x0f : 0x05;
  if (flags & ~allowed) return s.fail_at(WasmErrorKind::Malformed, at, memory ? "malformed memory limits flags" : "malformed table limits flags");
  out.is64 = (flags & 0x04) != 0;
  out.shared = (flags & 0x02) != 0;
  bool has_max = (flags & 0x01) != 0;
  // Sizes are encoded as 64-bit values for either address type; the range
  // is a matter of validation.
  if (!s.u64(out.min)) return false;
  if (has_max) {
    uint64_t mx = 0;
    if (!s.u64(mx)) return false;
    out.max = mx;
  }
  if (flags & 0x08) {
    if (!options_.features.has(Feature::CustomPageSizes))
      return s.fail_at(WasmErrorKind::Unsupported, at, "custom page sizes is not enabled");
    uint32_t pat = s.offset();
    uint32_t log2 = 0;
    if (!s.u32(log2)) return false;
    // The value is the base-2 logarithm of the page size, so the two accepted values mean pages of
    // 1 byte and of 64 KiB.
    if (log2 != 0 && log2 != 16) return s.fail_at(WasmErrorKind::Invalid, pat, "invalid custom page size");
    out.page_size_log2 = static_cast<uint8_t>(log2);
  }
  if (memory) {
    // As many pages as the address space holds, and at most as many as a
    // page count of the address type can say.
    uint32_t bits = out.is64 ? 64 : 32;
    uint32_t log2 = out.page_size_log2.value_or(16);
    // With 64 KiB pages a 32-bit memory may have 1 << 16 = 65536 pages and a 64-bit one 1 << 48.
    // With 1-byte pages the 32-bit cap is 2^32 - 1, since 2^32 itself does not fit a 32-bit page
    // count. The 64-bit case is written out because shifting a 64-bit value by 64 is undefined.
    uint64_t cap = log2 == 0 ? (bits == 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1) : uint64_t{1} << (bits - log2);
    if (out.min > cap || (out.max && *out.max > cap))
      return s.fail_at(WasmErrorKind::Invalid, at, "memory size must be at most " + std::to_string(cap) + " pages");
    if (out.shared && !out.max) return s.fail_at(WasmErrorKind::Invalid, at, "shared memory must have maximum");
  } else if (!out.is64 && (out.min > UINT32_MAX || (out.max && *out.max > UINT32_MAX))) {
    return s.fail_at(WasmErrorKind::Invalid, at, "table size must be at most 2^32-1");
  }
  if (out.max && out.min > *out.max)
    return s.fail_at(WasmErrorKind::Invalid, at, "size minimum must not be greater than maximum");
  return true;
}

// The element type comes before the limits. All types of the module are known here, as the type
// section ranks before every section that can hold a table.
bool ModuleReader::table_type(ByteReader& s, Table& out) {
  uint32_t at = s.offset();
  if (!read_ref_type(s, out.elem) || !check_value_type(s, at, out.elem, static_cast<uint32_t>(m_.types_.size())))
    return false;
  return limits(s, out.limits, false);
}

bool ModuleReader::memory_type(ByteReader& s, Memory& out) { return limits(s, out.limits, true); }

// Reads the type and the mutability byte only. The initialiser of a defined global is left to
// read_globals, as an imported global has none.
bool ModuleReader::global_type(ByteReader& s, Global& out) {
  uint32_t at = s.offset();
  if (!read_value_type(s, out.type) || !check_value_type(s, at, out.type, static_cast<uint32_t>(m_.types_.size())))
    return false;
  uint8_t mut = 0;
  uint32_t mat = s.offset();
  if (!s.u8(mut)) return false;
  if (mut > 1) return s.fail_at(WasmErrorKind::Malformed, mat, "malformed mutability");
  out.is_mutable = mut == 1;
  return true;
}

// A tag is a zero attribute byte followed by a function type whose parameters are the values it
// carries; the type may therefore have no results.
bool ModuleReader::tag_type(ByteReader& s, Tag& out) {
  uint32_t at = s.offset();
  uint8_t attribute = 0;
  if (!s.u8(attribute)) return false;
  if (attribute != 0) return s.fail_at(WasmErrorKind::Malformed, at, "malformed tag attribute");
  uint32_t tat = s.offset();
  if (!func_type_index(s, out.type)) return false;
  if (!m_.func_type(out.type).results.empty())
    return s.fail_at(WasmErrorKind::Invalid, tat, "non-empty tag result type");
  return true;
}

bool ModuleReader::read_imports(ByteReader& s) {
  uint32_t n = 0;
  if (!s.count(n, 3) || !check_count(s, n, ReaderLimits::kMaxImports, "imports")) return false;
  m_.imports_.reserve(with_room(n));
  for (uint32_t i = 0; i < n; ++i) {
    Import imp;
    if (!s.name(imp.module) || !s.name(imp.name)) return false;
    uint32_t at = s.offset();
    uint8_t kind = 0;
    if (!s.u8(kind)) return false;
    ImportHandle handle(static_cast<uint32_t>(m_.imports_.size()));
    switch (kind) {
      case 0x20:  // a function of exactly the given type
        if (!options_.features.has(Feature::CustomDescriptors))
          return s.fail_at(WasmErrorKind::Unsupported, at, "custom descriptors is not enabled");
        [[fallthrough]];
      case 0: {
        Function f;
        if (!func_type_index(s, f.type)) return false;
        f.set_import(handle);
        f.exact_import_ = kind == 0x20;
        imp.kind = ExternKind::Func;
        imp.item = static_cast<uint32_t>(m_.functions_.size());
        m_.functions_.push_back(std::move(f));
        m_.function_deleted_.push_back(false);
        ++imported_funcs_;
        if (!check_count(s, m_.functions_.size(), ReaderLimits::kMaxFunctions, "functions")) return false;
        break;
      }
      case 1: {
        Table t;
        if (!table_type(s, t)) return false;
        t.import = handle;
        imp.kind = ExternKind::Table;
        imp.item = static_cast<uint32_t>(m_.tables_.size());
        m_.tables_.push_back(std::move(t));
        m_.table_deleted_.push_back(false);
        if (!check_count(s, m_.tables_.size(), ReaderLimits::kMaxTables, "tables")) return false;
        break;
      }
      case 2: {
        Memory mem;
        if (!memory_type(s, mem)) return false;
        mem.import = handle;
        imp.kind = ExternKind::Memory;
        imp.item = static_cast<uint32_t>(m_.memories_.size());
        m_.memories_.push_back(mem);
        m_.memory_deleted_.push_back(false);
        if (!check_count(s, m_.memories_.size(), ReaderLimits::kMaxMemories, "memories")) return false;
        break;
      }
      case 3: {
        Global g;
        if (!global_type(s, g)) return false;
        g.import = handle;
        imp.kind = ExternKind::Global;
        imp.item = static_cast<uint32_t>(m_.globals_.size());
        m_.globals_.push_back(std::move(g));
        m_.global_deleted_.push_back(false);
        ++imported_globals_;
        if (!check_count(s, m_.globals_.size(), ReaderLimits::kMaxGlobals, "globals")) return false;
        break;
      }
      case 4: {
        Tag t;
        if (!tag_type(s, t)) return false;
        t.import = handle;
        imp.kind = ExternKind::Tag;
        imp.item = static_cast<uint32_t>(m_.tags_.size());
        m_.tags_.push_back(t);
        m_.tag_deleted_.push_back(false);
        if (!check_count(s, m_.tags_.size(), ReaderLimits::kMaxTags, "tags")) return false;
        break;
      }
      default:
        return s.fail_at(WasmErrorKind::Malformed, at, "malformed import kind");
    }
    m_.imports_.push_back(imp);
    m_.import_deleted_.push_back(false);
  }
  return true;
}

bool ModuleReader::read_functions(ByteReader& s) {
  uint32_t n = 0;
  if (!s.count(n) || !check_count(s, uint64_t{n} + m_.functions_.size(), ReaderLimits::kMaxFunctions, "functions"))
    return false;
  m_.functions_.reserve(with_room(m_.functions_.size() + n));
  // Modules of hundreds of thousands of functions (and exports, below):
  // the records they fill in huge pages, a few faults instead of one per
  // 4 KiB (the room left for the pass stays in small pages).
  advise_huge_pages(m_.functions_.data() + m_.functions_.size(), sizeof(Function) * size_t{n});
  populate_side_by_side(m_.functions_.data() + m_.functions_.size(), sizeof(Function) * size_t{n});
  // The records first, then their types: a module read no further than a
  // failing entry is not used.
  const size_t base = m_.functions_.size();
  m_.functions_.resize(base + n);
  m_.function_deleted_.resize(base + n, false);
  for (uint32_t i = 0; i < n; ++i) {
    Function& f = m_.functions_[base + i];
    if (!func_type_index(s, f.type)) return false;
    f.has_body = true;
    f.first_local = 0;
  }
  declared_funcs_ = n;
  return true;
}

bool ModuleReader::read_tables(ByteReader& s) {
  uint32_t n = 0;
  if (!s.count(n, 3) || !check_count(s, uint64_t{n} + m_.tables_.size(), ReaderLimits::kMaxTables, "tables"))
    return false;
  for (uint32_t i = 0; i < n; ++i) {
    Table t;
    uint32_t at = s.offset();
    // 0x40 marks the longer form of a table entry. The byte is only looked at, so that in the
    // other form table_type still finds it; the length test keeps the look inside the section.
    if (s.remaining() >= 2 && s.position()[0] == 0x40) {
      // A table with an initialiser expression.
      uint8_t b = 0;
      s.u8(b);
      if (!s.u8(b)) return false;
      if (b != 0) return s.fail_at(WasmErrorKind::Malformed, at, "malformed table");
      if (!table_type(s, t)) return false;
      ConstExpr init;
      // Tables rank before globals, so the list holds only imported globals here and an
      // initialiser can read no others.
      if (!const_expr(s, t.elem, static_cast<uint32_t>(m_.globals_.size()), init)) return false;
      t.init = std::move(init);
    } else {
      if (!table_type(s, t)) return false;
      // Without an initialiser the entries start out as null, which a non-nullable element type
      // does not allow.
      if (!t.elem.nullable())
        return s.fail_at(WasmErrorKind::Invalid, at, "type mismatch: a table of non-nullable references needs an initialiser");
    }
    m_.tables_.push_back(std::move(t));
    m_.table_deleted_.push_back(false);
  }
  return true;
}

bool ModuleReader::read_memories(ByteReader& s) {
  uint32_t n = 0;
  if (!s.count(n, 2) || !check_count(s, uint64_t{n} + m_.memories_.size(), ReaderLimits::kMaxMemories, "memories"))
    return false;
  for (uint32_t i = 0; i < n; ++i) {
    Memory mem;
    if (!memory_type(s, mem)) return false;
    m_.memories_.push_back(mem);
    m_.memory_deleted_.push_back(false);
  }
  return true;
}

bool ModuleReader::read_tags(ByteReader& s) {
  uint32_t n = 0;
  if (!s.count(n, 2) || !check_count(s, uint64_t{n} + m_.tags_.size(), ReaderLimits::kMaxTags, "tags")) return false;
  for (uint32_t i = 0; i < n; ++i) {
    Tag t;
    if (!tag_type(s, t)) return false;
    m_.tags_.push_back(t);
    m_.tag_deleted_.push_back(false);
  }
  return true;
}

// Validates one constant expression against the expected type and stores it in out. Only globals
// with an index below global_limit may be read. Functions the validator reports through the
// callback go to declare_ref, so that bodies read later may refer to them.
bool ModuleReader::const_expr(ByteReader& s, ValueType expected, uint32_t global_limit, ConstExpr& out) {
  // One validator for every constant expression of the module (there can be
  // a hundred thousand data segments).
  if (!const_validator_) {
    code_cx_.module = &m_;
    code_cx_.refs = &refs_;
    code_cx_.features = options_.features;
    code_cx_.direct_decoding = options_.validator_direct_decoding;
    const_validator_ = std::make_unique<CodeValidator>(code_cx_);
  }
  return const_validator_->validate_const(s, expected, global_limit, out, [&](FuncHandle f) { declare_ref(f); });
}

bool ModuleReader::read_globals(ByteReader& s) {
  uint32_t n = 0;
  if (!s.count(n, 3) || !check_count(s, uint64_t{n} + m_.globals_.size(), ReaderLimits::kMaxGlobals, "globals"))
    return false;
  for (uint32_t i = 0; i < n; ++i) {
    Global g;
    if (!global_type(s, g)) return false;
    // Initialisers may read imported and earlier globals.
    if (!const_expr(s, g.type, static_cast<uint32_t>(m_.globals_.size()), g.init)) return false;
    // Added only after its initialiser has been checked, so the size passed as the limit is this
    // global's own index. With 2 imported globals the first defined one may read globals 0 and 1,
    // but not itself.
    m_.globals_.push_back(std::move(g));
    m_.global_deleted_.push_back(false);
  }
  return true;
}

bool ModuleReader::read_exports(ByteReader& s) {
  uint32_t n = 0;
  if (!s.count(n, 3) || !check_count(s, n, ReaderLimits::kMaxExports, "exports")) return false;
  m_.exports_.reserve(with_room(n));
  advise_huge_pages(m_.exports_.data(), sizeof(Export) * size_t{n});
  populate_side_by_side(m_.exports_.data(), sizeof(Export) * size_t{n});
  const uint32_t entries_begin = s.offset();
  // Duplicate names are looked for as the entries are read, in a flat table
  // (a million names would cost a million node allocations in a hash set);
  // the first export that repeats an earlier name, in section order, is
  // reported once the whole section has been read. A slot holds an export's
  // index + 1 in its low 20 bits and 12 bits of its name's hash above, so
  // that most probes decide without reading a name.
  static_assert(ReaderLimits::kMaxExports < (1u << 20));
  constexpr uint32_t kIndexBits = (1u << 20) - 1;
  size_t slots = 16;
  while (slots < 2 * size_t{n}) slots *= 2;
  // Zeroed as the system hands out pages (0 is free), not written first.
  const std::unique_ptr<uint32_t[], void (*)(void*)> table(static_cast<uint32_t*>(std::calloc(slots, sizeof(uint32_t))),
                                                           std::free);
  if (!table) throw std::bad_alloc();
  const size_t mask = slots - 1;
  // Where a name's probe starts: the hash mixes every bit into its low ones.
  auto home = [mask](uint64_t hash) { return static_cast<size_t>(hash) & mask; };
  std::optional<uint32_t> duplicate_at;
  const size_t first = m_.exports_.size();
  // A name's slot is looked at a few entries after its hash is known, its
  // cache line asked for meanwhile: the table is too large for the cache,
  // and each probe waited for memory. Still in section order.
  struct Pending {
    uint64_t hash;
    uint32_t entry;
    uint32_t name_at;
  };
  constexpr uint32_t kAhead = 8;
  Pending pending[kAhead];
  uint32_t pending_count = 0;
  auto probe = [&](const Pending& p) {
    if (duplicate_at) return;
    const std::string_view name = m_.exports_[first + p.entry].name();
    const uint32_t tag = static_cast<uint32_t>(p.hash >> 52) << 20;
    size_t slot = home(p.hash);
    for (; table[slot] != 0; slot = (slot + 1) & mask) {
      const uint32_t held = table[slot];
      if ((held & ~kIndexBits) == tag && m_.exports_[first + (held & kIndexBits) - 1].name() == name) {
        duplicate_at = p.name_at;
        return;
      }
    }
    table[slot] = tag | (p.entry + 1);
  };
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t name_at = s.offset();
    std::string_view name;
    if (!s.name(name)) return false;
    uint32_t at = s.offset();
    uint8_t kind = 0;
    uint32_t item = 0;
    if (!s.u8(kind) || !s.u32(item)) return false;
    bool known = false;
    switch (kind) {
      case 0:
        known = item < m_.functions_.size();
        if (known) declare_ref(FuncHandle(item));
        break;
      case 1: known = item < m_.tables_.size(); break;
      case 2: known = item < m_.memories_.size(); break;
      case 3: known = item < m_.globals_.size(); break;
      case 4: known = item < m_.tags_.size(); break;
      default: return s.fail_at(WasmErrorKind::Malformed, at, "malformed export kind");
    }
    if (!known) return s.fail_at(WasmErrorKind::Invalid, at, "unknown " + std::string(to_string(static_cast<ExternKind>(kind))) + " " + std::to_string(item));
    const Export e(name, static_cast<ExternKind>(kind), item);
    m_.exports_.push_back(e);
    if (duplicate_at) continue;
    const uint64_t h = hash_text(kTextHashSeed, name);
    __builtin_prefetch(&table[home(h)]);
    Pending& slot = pending[i % kAhead];
    if (pending_count == kAhead) probe(slot);
    else ++pending_count;
    slot = {h, i, name_at};
  }
  // The last few, oldest first.
  for (uint32_t k = n - pending_count; k < n; ++k) probe(pending[k % kAhead]);
  m_.export_deleted_.resize(m_.exports_.size(), false);
  if (duplicate_at) return s.fail_at(WasmErrorKind::Invalid, *duplicate_at, "duplicate export name");
  if (!s.noncanonical() && m_.exports_.size() == n) {
    m_.exports_read_ = n;
    m_.export_entries_begin_ = entries_begin;
    m_.export_entries_end_ = s.offset();
  }
  return true;
}

// The index may name an imported function or one whose body has not been read yet, since only the
// type matters here. Unlike an export, this does not pass the function to declare_ref.
bool ModuleReader::read_start(ByteReader& s) {
  uint32_t at = s.offset();
  uint32_t f = 0;
  if (!s.u32(f)) return false;
  if (f >= m_.functions_.size()) return s.fail_at(WasmErrorKind::Invalid, at, "unknown function " + std::to_string(f));
  FuncTypeView t = m_.func_type(m_.functions_[f].type);
  if (!t.params.empty() || !t.results.empty()) return s.fail_at(WasmErrorKind::Invalid, at, "start function must take and return nothing");
  m_.start_ = FuncHandle(f);
  return true;
}

bool ModuleReader::read_elems(ByteReader& s) {
  uint32_t n = 0;
  if (!s.count(n) || !check_count(s, n, ReaderLimits::kMaxSegments, "element segments")) return false;
  m_.elems_.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t at = s.offset();
    uint32_t flags = 0;
    if (!s.u32(flags)) return false;
    if (flags > 7) return s.fail_at(WasmErrorKind::Malformed, at, "malformed elements segment kind");
    ElemSegment seg;
    // Bit 0 set means not active, and bit 1 then tells declarative from passive; with bit 0 clear,
    // bit 1 says that a table index follows. Bit 2 chooses expressions over function indices. So 0
    // is active on table 0, 2 active on a named table, 5 passive with expressions and 7
    // declarative with expressions.
    bool passive_or_declarative = flags & 1;
    bool explicit_table = flags & 2;
    seg.uses_exprs = flags & 4;
    if (passive_or_declarative)
      seg.mode = explicit_table ? SegmentMode::Declarative : SegmentMode::Passive;
    else
      seg.mode = SegmentMode::Active;
    if (seg.mode == SegmentMode::Active) {
      uint32_t table = 0;
      uint32_t tat = s.offset();
      if (explicit_table && !s.u32(table)) return false;
      // Checked for the implied table 0 as well, so an active segment in a module without tables
      // fails here, before tables_ is indexed below.
      if (table >= m_.tables_.size()) return s.fail_at(WasmErrorKind::Invalid, tat, "unknown table " + std::to_string(table));
      seg.table = TableHandle(table);
      // The offset has the address type of the table: i64 for a 64-bit table, otherwise i32.
      ValueType at_type = m_.tables_[table].limits.is64 ? ValueType::i64() : ValueType::i32();
      if (!const_expr(s, at_type, static_cast<uint32_t>(m_.globals_.size()), seg.offset)) return false;
    }
    // Element kind or type: absent for flags 0 and 4 (funcref).
    if (flags & 3) {
      uint32_t kat = s.offset();
      if (seg.uses_exprs) {
        if (!read_ref_type(s, seg.type) || !check_value_type(s, kat, seg.type, static_cast<uint32_t>(m_.types_.size())))
          return false;
      } else {
        uint8_t kind = 0;
        if (!s.u8(kind)) return false;
        if (kind != 0) return s.fail_at(WasmErrorKind::Malformed, kat, "malformed element kind");
        seg.type = ValueType::ref(AbsHeap::Func, false);
      }
    } else {
      // Flags 0 and 4 imply the type: function indices give non-null
      // references, expressions nullable ones.
      seg.type = seg.uses_exprs ? ValueType::funcref() : ValueType::ref(AbsHeap::Func, false);
    }
    uint32_t count = 0;
    if (!s.count(count)) return false;
    if (seg.uses_exprs) {
      seg.exprs.reserve(count);
      for (uint32_t k = 0; k < count; ++k) {
        ConstExpr e;
        if (!const_expr(s, seg.type, static_cast<uint32_t>(m_.globals_.size()), e)) return false;
        seg.exprs.push_back(std::move(e));
      }
    } else {
      seg.funcs.reserve(count);
      for (uint32_t k = 0; k < count; ++k) {
        uint32_t fat = s.offset();
        uint32_t f = 0;
        if (!s.u32(f)) return false;
        if (f >= m_.functions_.size()) return s.fail_at(WasmErrorKind::Invalid, fat, "unknown function " + std::to_string(f));
        // Listing a function in a segment of any mode declares it, which is all that a declarative
        // segment is for.
        declare_ref(FuncHandle(f));
        seg.funcs.push_back(FuncHandle(f));
      }
    }
    // Has to wait until the segment's type is known, which is read after the table and offset.
    // Passive and declarative segments have no table to fit.
    if (seg.mode == SegmentMode::Active && !is_subtype(m_, seg.type, m_.tables_[seg.table.id].elem))
      return s.fail_at(WasmErrorKind::Invalid, at, "type mismatch: element segment does not fit the table");
    m_.elems_.push_back(std::move(seg));
    m_.elem_deleted_.push_back(false);
  }
  return true;
}

// Only stores the number. It ranks before the code section so that bodies can be checked against
// the count while the segments themselves are still unread.
bool ModuleReader::read_data_count(ByteReader& s) {
  uint32_t n = 0;
  if (!s.u32(n)) return false;
  data_count_ = n;
  return true;
}

bool ModuleReader::read_code(ByteReader& s) {
  seen_code_ = true;
  uint32_t n = 0;
  uint32_t at = s.offset();
  if (!s.count(n)) return false;
  if (n != declared_funcs_)
    return s.fail_at(WasmErrorKind::Malformed, at, "function and code section have inconsistent lengths");
  code_cx_.module = &m_;
  code_cx_.refs = &refs_;
  code_cx_.data_count = data_count_;
  code_cx_.features = options_.features;
  code_cx_.direct_decoding = options_.validator_direct_decoding;
  uint32_t first = imported_funcs_;
  std::vector<ValueType>& locals = m_.local_types_;

  // First the sizes and local declarations of every body, up to the first
  // that fails (side by side where they all read, else in order); then the
  // bodies before it are validated, side by side. Their first failure in
  // function order wins, as it would reading one after the other.
  uint32_t read = 0;
  std::optional<ByteReader> header_error;
  bool header_error_in_body = false;  // in a body's local declarations
  uint64_t code_bytes = 0;
  if (thread_count() > 1 && read_headers_side_by_side(s, n, first, code_bytes)) read = n;
  if (read < n) reserve_locals(s, n, first);
  for (; read < n; ++read) {
    uint32_t index = first + read;
    uint32_t size = 0;
    if (!s.u32(size)) {
      header_error = s;
      break;
    }
    if (size > s.remaining()) {
      s.malformed("function body size out of bounds");
      header_error = s;
      break;
    }
    if (size > ReaderLimits::kMaxFunctionSize) {
      s.fail(WasmErrorKind::Limit, "function body too large");
      header_error = s;
      break;
    }
    ByteReader b = s.sub(size);
    Function& f = m_.functions_[index];
    FuncTypeView ft = m_.func_type(f.type);
    f.first_local = static_cast<uint32_t>(locals.size());
    f.param_count = static_cast<uint16_t>(ft.params.size());  // at most kMaxParams
    locals.insert(locals.end(), ft.params.begin(), ft.params.end());
    uint32_t groups = 0;
    if (b.count(groups, 2)) {
      uint64_t declared = 0;
      for (uint32_t g = 0; g < groups; ++g) {
        uint32_t count = 0;
        uint32_t tat = 0;
        ValueType t;
        if (!b.u32(count)) break;
        declared += count;
        if (declared + ft.params.size() > ReaderLimits::kMaxFunctionLocals) {
          b.fail(WasmErrorKind::Malformed, "too many locals");
          break;
        }
        total_locals_ += count;
        if (total_locals_ > locals_budget_) {
          b.fail(WasmErrorKind::Limit, "too many locals in the module");
          break;
        }
        tat = b.offset();
        if (!read_value_type(b, t) || !check_value_type(b, tat, t, static_cast<uint32_t>(m_.types_.size()))) break;
        locals.insert(locals.end(), count, t);
      }
      f.declared_count = static_cast<uint16_t>(declared);  // at most kMaxFunctionLocals
    }
    if (b.failed()) {
      header_error = b;
      header_error_in_body = true;
      break;
    }
    f.code_begin = b.offset();
    f.code_end = b.offset() + static_cast<uint32_t>(b.remaining());
    code_bytes += size;
  }

  // Tasks of consecutive bodies of about equal size.
  const uint32_t threads = thread_count();
  std::vector<uint32_t> starts = body_tasks(first, read, code_bytes);
  const auto tasks = static_cast<uint32_t>(starts.size() - 1);

  // A task's facts are laid out as in the module's pool (each body's
  // function references, then its other uses), so that the pool is their
  // concatenation. Each list is reserved for the most its bodies can name
  // (an instruction that names an item takes two bytes at least): pages
  // never written cost no memory, and the list does not grow by copying.
  struct TaskResult {
    FactList facts;
    uint32_t ref_func_bodies = 0;
    std::optional<uint32_t> failed;  // body index
    ByteReader error;
  };
  std::vector<TaskResult> results(tasks);
  std::vector<std::unique_ptr<CodeValidator>> validators(std::max(threads, 1u));
  std::atomic<uint32_t> first_failure{UINT32_MAX};
  const std::span<const uint8_t> input = m_.input_;
  parallel_for(tasks, [&](uint32_t task, uint32_t worker) {
    // Bodies after a failure already found need not be looked at.
    if (starts[task] > first_failure.load(std::memory_order_relaxed)) return;
    if (!validators[worker]) validators[worker] = std::make_unique<CodeValidator>(code_cx_);
    CodeValidator& validator = *validators[worker];
    TaskResult& out = results[task];
    thread_local std::vector<uint32_t> uses;
    // The records' facts are cleared in one sweep before any body is
    // validated: the sweep takes their cache lines over from the cores that
    // wrote them last (the header tasks), all at once. Written one body at a
    // time between the validator's own writes, each line's transfer stalled
    // the task, and validating took half as long again on several threads.
    uint64_t bound = 0;
    for (uint32_t i = starts[task]; i < starts[task + 1]; ++i) {
      Function& f = m_.functions_[first + i];
      bound += (f.code_end - f.code_begin) / 2 + 1;
      f.facts_begin = 0;
      f.func_refs_count = 0;
      f.uses_count = 0;
    }
    try {
      out.facts.reserve(bound);
    } catch (const std::bad_alloc&) {
      // Not even the address space: the list grows as it fills.
    }
    BodyFacts facts;
    facts.func_refs = &out.facts;
    facts.uses = &uses;
    uint32_t ref_func_bodies = 0;
    for (uint32_t i = starts[task]; i < starts[task + 1]; ++i) {
      uint32_t index = first + i;
      Function& f = m_.functions_[index];
      ByteReader b(input.subspan(f.code_begin, f.code_end - f.code_begin), f.code_begin);
      // Positions in the task's list until the lists are joined below.
      const auto refs_begin = static_cast<uint32_t>(out.facts.size());
      uses.clear();
      std::span<const ValueType> fn_locals(m_.local_types_.data() + f.first_local, f.param_count + f.declared_count);
      facts.has_ref_func = false;
      facts.canonical = false;
      if (!validator.validate_body(b, index, f.type, fn_locals, facts)) {
        out.failed = i;
        out.error = b;
        uint32_t seen = first_failure.load(std::memory_order_relaxed);
        while (i < seen && !first_failure.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
        }
        return;
      }
      f.facts_begin = refs_begin;
      f.func_refs_count = static_cast<uint32_t>(out.facts.size()) - refs_begin;
      f.uses_count = static_cast<uint32_t>(uses.size());
      out.facts.insert(out.facts.end(), uses.begin(), uses.end());
      f.has_ref_func = facts.has_ref_func;
      ref_func_bodies += facts.has_ref_func;
      f.canonical = facts.canonical;
    }
    out.ref_func_bodies = ref_func_bodies;
  });
  for (const TaskResult& t : results) m_.read_ref_func_bodies_ += t.ref_func_bodies;

  for (TaskResult& t : results) {
    if (!t.failed) continue;
    error_function_ = first + *t.failed;
    s = t.error;
    return false;
  }
  if (header_error) {
    if (header_error_in_body) error_function_ = first + read;
    s = *header_error;
    return false;
  }
  // The facts of all bodies in one pool, in function order. The only list
  // becomes the pool as it is; otherwise each list is freed once copied.
  if (tasks == 1 && m_.fact_pool_.empty()) {
    m_.fact_pool_ = std::move(results[0].facts);
    return true;
  }
  // Side by side, each task's list into its place: the copy is the first
  // touch of the pool's pages.
  std::vector<size_t> place(size_t{tasks} + 1, m_.fact_pool_.size());
  for (uint32_t task = 0; task < tasks; ++task) place[task + 1] = place[task] + results[task].facts.size();
  // Room for the facts of bodies the pass makes or lengthens (its own
  // functions, a body that names more than it did): exactly full, the pool
  // was copied whole for the first two facts more. Room not used costs no
  // memory.
  m_.fact_pool_.reserve(place[tasks] + place[tasks] / 16 + 4096);
  m_.fact_pool_.resize(place[tasks]);
  parallel_for(tasks, [&](uint32_t task, uint32_t) {
    FactList& facts = results[task].facts;
    std::copy(facts.begin(), facts.end(), m_.fact_pool_.begin() + static_cast<std::ptrdiff_t>(place[task]));
    const auto base = static_cast<uint32_t>(place[task]);
    for (uint32_t i = starts[task]; i < starts[task + 1]; ++i) m_.functions_[first + i].facts_begin += base;
    FactList().swap(facts);
  });
  return true;
}

namespace {

// Settled bodies list their locals again, after all others: a pass that
// changes every body needs as many again, and the locals it adds. Room
// for them costs nothing until used where the list is large enough to
// have pages of its own, while growing it later would copy the list and
// hold both copies at once.
uint64_t locals_room(uint64_t total, uint32_t bodies) {
  return total >= (uint64_t{1} << 18) ? total + 4 * uint64_t{bodies} : 0;
}

}  // namespace

// Tasks of consecutive bodies of about equal size (as their records give
// them; `bytes` in all), sixteen a thread or 64 KiB each, one on one
// thread: the first body of each task, then `bodies`.
std::vector<uint32_t> ModuleReader::body_tasks(uint32_t first, uint32_t bodies, uint64_t bytes) const {
  const uint32_t threads = thread_count();
  const uint64_t task_bytes = threads <= 1 ? UINT64_MAX : std::max<uint64_t>(bytes / (threads * 16ull), 64 * 1024);
  std::vector<uint32_t> starts;
  uint64_t filled = task_bytes;
  for (uint32_t i = 0; i < bodies; ++i) {
    const Function& f = m_.functions_[first + i];
    if (filled >= task_bytes) {
      starts.push_back(i);
      filled = 0;
    }
    filled += f.code_end - f.code_begin;
  }
  starts.push_back(bodies);
  return starts;
}

// The sizes and local declarations of the bodies, on the worker threads:
// only the chain of sizes is followed in order. Anything out of the common
// (a body that does not read, a limit passed) is left to the reading in
// order, which reports it as it always has: then false, with `s` and the
// locals as they were (the records it wrote are written again).
bool ModuleReader::read_headers_side_by_side(ByteReader& s, uint32_t bodies, uint32_t first, uint64_t& code_bytes) {
  ByteReader chain = s;
  uint64_t bytes = 0;
  // Each record holds its whole entry, after the size, for now.
  for (uint32_t i = 0; i < bodies; ++i) {
    uint32_t size = 0;
    if (!chain.u32(size) || size > chain.remaining() || size > ReaderLimits::kMaxFunctionSize) return false;
    Function& f = m_.functions_[first + i];
    f.code_begin = chain.offset();
    f.code_end = f.code_begin + size;
    (void)chain.sub(size);
    bytes += size;
  }
  std::vector<uint32_t> starts = body_tasks(first, bodies, bytes);
  const auto tasks = static_cast<uint32_t>(starts.size() - 1);
  // Per task: the locals its bodies have, parameters included, and those
  // they declare.
  std::vector<uint64_t> task_locals(tasks), task_declared(tasks);
  std::atomic<bool> unusual{false};
  const std::span<const uint8_t> input = m_.input_;
  const auto type_limit = static_cast<uint32_t>(m_.types_.size());
  parallel_for(tasks, [&](uint32_t task, uint32_t) {
    uint64_t all = 0, declared_all = 0;
    for (uint32_t i = starts[task]; i < starts[task + 1] && !unusual.load(std::memory_order_relaxed); ++i) {
      const Function& f = m_.functions_[first + i];
      ByteReader b(input.subspan(f.code_begin, f.code_end - f.code_begin), f.code_begin);
      const size_t params = m_.func_type(f.type).params.size();
      uint32_t groups = 0;
      uint64_t declared = 0;
      bool read = b.count(groups, 2);
      for (uint32_t g = 0; read && g < groups; ++g) {
        uint32_t count = 0;
        ValueType t;
        const uint32_t tat = b.u32(count) ? b.offset() : 0;
        declared += count;
        read = !b.failed() && declared + params <= ReaderLimits::kMaxFunctionLocals && read_value_type(b, t) &&
               check_value_type(b, tat, t, type_limit);
      }
      if (!read || b.failed()) {
        unusual.store(true, std::memory_order_relaxed);
        return;
      }
      all += params + declared;
      declared_all += declared;
    }
    task_locals[task] = all;
    task_declared[task] = declared_all;
  });
  if (unusual.load()) return false;
  uint64_t in_module = total_locals_;
  for (uint64_t d : task_declared) in_module += d;
  if (in_module > locals_budget_) return false;
  total_locals_ = in_module;

  // Each task's locals from where the tasks before it end; the list filled
  // side by side.
  std::vector<ValueType>& locals = m_.local_types_;
  std::vector<uint64_t> base(size_t{tasks} + 1, locals.size());
  for (uint32_t task = 0; task < tasks; ++task) base[task + 1] = base[task] + task_locals[task];
  locals.reserve(static_cast<size_t>(base[tasks] + locals_room(base[tasks], bodies)));
  populate_side_by_side(locals.data() + locals.size(), sizeof(ValueType) * (base[tasks] - locals.size()));
  locals.resize(static_cast<size_t>(base[tasks]));
  parallel_for(tasks, [&](uint32_t task, uint32_t) {
    auto next = static_cast<uint32_t>(base[task]);
    for (uint32_t i = starts[task]; i < starts[task + 1]; ++i) {
      Function& f = m_.functions_[first + i];
      f.first_local = next;
      FuncTypeView ft = m_.func_type(f.type);
      std::copy(ft.params.begin(), ft.params.end(), locals.begin() + next);
      next += static_cast<uint32_t>(ft.params.size());
      // Read before, without a failure.
      ByteReader b(input.subspan(f.code_begin, f.code_end - f.code_begin), f.code_begin);
      uint32_t groups = 0;
      (void)b.u32(groups);
      uint32_t declared = 0;
      for (uint32_t g = 0; g < groups; ++g) {
        uint32_t count = 0;
        ValueType t;
        (void)b.u32(count);
        (void)read_value_type(b, t);
        std::fill_n(locals.begin() + next, count, t);
        next += count;
        declared += count;
      }
      f.param_count = static_cast<uint16_t>(ft.params.size());  // at most kMaxParams
      f.declared_count = static_cast<uint16_t>(declared);       // at most kMaxFunctionLocals
      f.code_begin = b.offset();
    }
  });
  s = chain;
  code_bytes = bytes;
  return true;
}

// Counts the locals the bodies declare, so that the module's list of local
// types is allocated once (grown by doubling, it left up to twice its size
// of freed memory behind, for modules of many small functions a tenth of
// their whole memory). Stops quietly where the code is not well formed or
// passes the limits: the reading that follows reports that.
void ModuleReader::reserve_locals(ByteReader s, uint32_t bodies, uint32_t first) {
  uint64_t total = m_.local_types_.size();
  for (uint32_t i = 0; i < bodies; ++i) {
    uint32_t size = 0;
    if (!s.u32(size) || size > s.remaining()) break;
    ByteReader b = s.sub(size);
    total += m_.func_type(m_.functions_[first + i].type).params.size();
    uint32_t groups = 0;
    if (!b.u32(groups)) break;
    for (uint32_t g = 0; g < groups && total <= locals_budget_; ++g) {
      uint32_t count = 0;
      ValueType t;
      if (!b.u32(count) || !read_value_type(b, t)) break;
      total += count;
    }
    if (b.failed() || total > locals_budget_) return;
  }
  m_.local_types_.reserve(static_cast<size_t>(total + locals_room(total, bodies)));
}

bool ModuleReader::read_datas(ByteReader& s) {
  uint32_t n = 0;
  if (!s.count(n) || !check_count(s, n, ReaderLimits::kMaxSegments, "data segments")) return false;
  // Compared before any segment is read, so that a mismatch is reported ahead of errors in the
  // segments.
  if (data_count_ && *data_count_ != n)
    return s.malformed("data count and data section have inconsistent lengths");
  m_.datas_.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t at = s.offset();
    uint32_t flags = 0;
    if (!s.u32(flags)) return false;
    if (flags > 2) return s.fail_at(WasmErrorKind::Malformed, at, "malformed data segment kind");
    DataSegment d;
    // Flags 0 is active on memory 0, 1 is passive, and 2 is active with the memory's index written
    // out.
    d.mode = flags == 1 ? SegmentMode::Passive : SegmentMode::Active;
    if (d.mode == SegmentMode::Active) {
      uint32_t mem = 0;
      uint32_t mat = s.offset();
      if (flags == 2 && !s.u32(mem)) return false;
      // Applies to the implied memory 0 too: an active segment needs a memory even when it does
      // not name one.
      if (mem >= m_.memories_.size()) return s.fail_at(WasmErrorKind::Invalid, mat, "unknown memory " + std::to_string(mem));
      d.memory = MemoryHandle(mem);
      ValueType at_type = m_.memories_[mem].limits.is64 ? ValueType::i64() : ValueType::i32();
      if (!const_expr(s, at_type, static_cast<uint32_t>(m_.globals_.size()), d.offset)) return false;
    }
    uint32_t size = 0;
    if (!s.u32(size)) return false;
    const uint8_t* p = nullptr;
    if (size > s.remaining()) return s.malformed("unexpected end of section or function: data segment too long");
    if (!s.fixed(size, p)) return false;
    // Points into the module's input instead of copying it. The segment stays valid only as long
    // as the input does, which input_owner_ sees to.
    d.bytes = {p, size};
    m_.datas_.push_back(std::move(d));
    m_.data_deleted_.push_back(false);
  }
  return true;
}

namespace {

WasmError too_large(size_t size) {
  return WasmError(WasmErrorKind::Limit,
                   "module too large: " + std::to_string(size) + " bytes, at most " +
                       std::to_string(ReaderLimits::kMaxModuleSize),
                   std::nullopt);
}

}  // namespace

Result<WasmModule, WasmError> read_module(std::shared_ptr<const void> owner, std::span<const uint8_t> bytes,
                                          const ReadOptions& options) {
  if (bytes.size() > ReaderLimits::kMaxModuleSize) return fail(too_large(bytes.size()));
  WasmModule m;
  m.input_owner_ = std::move(owner);
  m.input_ = bytes;
  if (options.release_input) m.settled_store_.set_input(bytes);
  ModuleReader reader(m, options);
  if (!reader.read()) return fail(reader.error());
  return m;
}

Result<WasmModule, WasmError> read_module(std::vector<uint8_t> bytes, const ReadOptions& options) {
  // Not const: the module may write over the code it no longer needs.
  auto owner = std::make_shared<std::vector<uint8_t>>(std::move(bytes));
  std::span<const uint8_t> view(*owner);
  ReadOptions owned = options;
  owned.release_input = true;  // no one else has the vector
  return read_module(std::move(owner), view, owned);
}

Result<WasmModule, WasmError> read_module(std::span<const uint8_t> bytes, const ReadOptions& options) {
  // Checked here as well as in the overload that does the reading, so that an input too large is
  // refused before it is copied.
  if (bytes.size() > ReaderLimits::kMaxModuleSize) return fail(too_large(bytes.size()));
  return read_module(std::vector<uint8_t>(bytes.begin(), bytes.end()), options);
}

const char* toolkit_version() { return ZARVANE_VERSION; }

}  // namespace zarvane::wasm
