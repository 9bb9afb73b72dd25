// The module writer.
#include "zarvane/wasm/writer.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstring>
#include <optional>

#include "custom_sections.h"
#include "encoder.h"
#include "zarvane/wasm/memory.h"
#include "zarvane/wasm/threads.h"

namespace zarvane::wasm {

namespace {

// The minimal LEB128 form of `v` in `out`; its length.
size_t leb_u32(uint32_t v, uint8_t (&out)[5]) {
  size_t n = 0;
  while (v >= 0x80) {
    out[n++] = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  out[n++] = static_cast<uint8_t>(v);
  return n;
}

size_t leb_size(uint32_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// A section's bytes as they will be written: bytes encoded here and, in
// between, spans of bytes left where they lie (the input, the module's
// payloads), so that its size is known before any byte of it is handed
// over without copying what stays as it was.
class SectionBuffer {
 public:
  ByteWriter& w() { return own_; }
  // The next bytes are these, handed over from where they are; they must
  // outlive the buffer's emit. A span that continues the previous one
  // extends it.
  void refer(const uint8_t* data, size_t n) {
    if (n == 0) return;
    if (own_.size() == sealed_ && !pieces_.empty()) {
      Piece& last = pieces_.back();
      if (last.data && last.data + last.size == data) {
        last.size += n;
        referred_ += n;
        return;
      }
    }
    seal();
    pieces_.push_back({data, 0, n});
    referred_ += n;
  }
  // Like refer for spans worth it, copied when small.
  void copy_or_refer(const uint8_t* data, size_t n) {
    if (n >= 256)
      refer(data, n);
    else
      own_.raw(data, n);
  }
  size_t size() const { return own_.size() + referred_; }
  bool emit(ByteSink& sink) {
    seal();
    const uint8_t* own = own_.bytes().data();
    for (const Piece& p : pieces_)
      if (!sink.write({p.data ? p.data : own + p.begin, p.size})) return false;
    return true;
  }
  void clear() {
    own_.bytes().clear();
    pieces_.clear();
    sealed_ = 0;
    referred_ = 0;
  }

 private:
  // A span of the own bytes (data null, from `begin`) or of bytes elsewhere.
  struct Piece {
    const uint8_t* data;
    size_t begin;
    size_t size;
  };
  // Ends the run of own bytes since the last piece.
  void seal() {
    if (own_.size() == sealed_) return;
    pieces_.push_back({nullptr, sealed_, own_.size() - sealed_});
    sealed_ = own_.size();
  }

  ByteWriter own_;
  std::vector<Piece> pieces_;
  size_t sealed_ = 0;    // own bytes before this are in pieces_
  size_t referred_ = 0;  // bytes in pieces that lie elsewhere
};

// A few bytes compared in place: a body's size and local declarations,
// for which a call of memcmp costs more than the comparison.
inline bool same_bytes(const uint8_t* a, const uint8_t* b, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// A section's id and size.
bool section_header(ByteSink& sink, uint8_t id, size_t size) {
  uint8_t head[6];
  head[0] = id;
  uint8_t leb[5];
  // Sections are far below 4 GiB: the limits keep modules within 1 GiB.
  size_t n = leb_u32(static_cast<uint32_t>(size), leb);
  std::memcpy(head + 1, leb, n);
  return sink.write({head, n + 1});
}

// The section's id and size, then its parts.
bool emit_section(ByteSink& sink, uint8_t id, std::span<SectionBuffer> parts) {
  size_t size = 0;
  for (const SectionBuffer& part : parts) size += part.size();
  if (!section_header(sink, id, size)) return false;
  for (SectionBuffer& part : parts)
    if (!part.emit(sink)) return false;
  return true;
}

class VectorSink final : public ByteSink {
 public:
  bool write(std::span<const uint8_t> bytes) override {
    out.insert(out.end(), bytes.begin(), bytes.end());
    return true;
  }
  void expect(size_t size) override {
    out.reserve(size);
    advise_huge_pages(out.data(), out.capacity());
  }
  std::vector<uint8_t> out;
};

}  // namespace

class ModuleWriter {
 public:
  ModuleWriter(const WasmModule& m, ByteSink& sink) : m_(m), sink_(sink) {}
  bool write();

 private:
  void build_maps();
  size_t output_estimate() const;
  // What a tree may add to its function's code as read.
  size_t tree_growth(const Function& fn) const;
  // Room for one code section entry in the section's own bytes.
  size_t body_estimate(FuncHandle f) const;
  // An untouched body in shortest form whose indices all stay.
  bool copied_as_read(FuncHandle f) const;
  void scan_trees();
  void collect_undeclared_refs();
  template <class F>
  void section(uint8_t id, F&& fill);
  // A section whose size is summed up front: its entries go to the sink
  // through a small buffer as they are made. `fill` calls spill() between
  // entries.
  template <class F>
  void sized_section(uint8_t id, size_t size, F&& fill);
  void spill();
  void customs(SectionSlot slot);
  void limits(ByteWriter& w, const Limits& l);
  void const_expr(ByteWriter& w, const ConstExpr& e);
  void sub_type(ByteWriter& w, uint32_t type);
  void types();
  void imports();
  void functions();
  void tables();
  void memories();
  void tags();
  void globals();
  void exports();
  uint32_t export_index(const Export& e) const;  // kNone when not written
  void start();
  void elems();
  void data_count();
  void code();
  // The code section for bodies of which many are encoded: streamed out.
  // `room`: what code() counted for the bodies to encode.
  void streamed_code(uint64_t room);
  // Whether the body names items of no index space that moves but functions.
  bool only_calls_move(const Function& fn) const;
  void datas();
  // What encoding one body needs; one per worker thread.
  struct BodyState {
    LocalNumbering numbering;
    ByteWriter decl;     // the local declarations
    ByteWriter code;     // the instructions
    InstrDecoder decoder;
    std::vector<LocalHandle> extra_locals;
    std::vector<LocalHandle> order;  // the current function's locals by index
  };
  void function_body(FuncHandle f, BodyState& st);
  // The size of the body's code section entry where it is known without
  // encoding the body (decl in `st` is used).
  std::optional<uint32_t> entry_size_unencoded(FuncHandle f, BodyState& st) const;

  // The local declarations of `count` locals after the parameters, the
  // i-th of type type_of(i), as runs of equal types.
  template <class TypeOf>
  void declarations(ByteWriter& decl, size_t count, TypeOf&& type_of) const;
  // The code section entry of a body: its size, declarations, instructions.
  void code_entry(FuncHandle f, BodyState& st, SectionBuffer& w);
  void prepare_scan();
  void transcode(const Function& fn, std::span<const uint8_t> code, ByteWriter& w, InstrDecoder& decoder);

  const WasmModule& m_;
  ByteSink& sink_;
  bool ok_ = true;      // false once the sink stopped the writing
  SectionBuffer buf_;   // the section being made
  size_t spilled_ = 0;  // bytes of a sized section handed over so far
  IndexMaps maps_;
  EncodeMaps emaps_;
  // The written functions in index order are the imported ones, then the
  // local ones in handle order: only the first are listed (a list of all
  // took 4 bytes a function at the peak of modules of small functions).
  std::vector<FuncHandle> imported_funcs_;
  // Whether the function with this id has a body that is written.
  bool written_body(uint32_t id) const { return !m_.function_deleted_[id] && m_.functions_[id].has_body; }
  template <class F>
  void for_each_written_body(F&& f) const {
    for (uint32_t i = 0; i < m_.functions_.size(); ++i)
      if (written_body(i)) f(FuncHandle(i));
  }
  template <class F>
  void for_each_written_function(F&& f) const {
    for (FuncHandle h : imported_funcs_) f(h);
    for_each_written_body(f);
  }
  std::vector<FuncHandle> undeclared_;  // ref.func targets to declare
  // What the trees hold that the sections before the code depend on (the
  // encoded bodies' facts come from the reader).
  std::vector<FuncHandle> trees_with_ref_func_;
  bool trees_name_data_ = false;  // memory.init or data.drop
  std::vector<BodyState> states_;

  // How the fast transcoder treats each one-byte opcode, given which index
  // maps are the identity.
  enum class Scan : uint8_t { Slow, Plain, Leb, Func, Signed32, Signed64, Fixed4, Fixed8, MemArg, Block, BrTable };
  Scan scan_[256] = {};
  bool identity_ = false;  // every index map is the identity
};

namespace {

constexpr uint32_t kNone = UINT32_MAX;

bool is_debug_section(std::string_view name) { return name.substr(0, 6) == ".debug"; }

}  // namespace

void ModuleWriter::build_maps() {
  const auto& imports = m_.imports_;
  maps_.types.assign(m_.types_.size(), kNone);
  uint32_t next = 0;
  for (uint32_t i = 0; i < m_.types_.size(); ++i)
    if (!m_.types_[i].deleted) maps_.types[i] = next++;

  maps_.funcs.assign(m_.functions_.size(), kNone);
  maps_.tables.assign(m_.tables_.size(), kNone);
  maps_.memories.assign(m_.memories_.size(), kNone);
  maps_.globals.assign(m_.globals_.size(), kNone);
  maps_.tags.assign(m_.tags_.size(), kNone);
  uint32_t nf = 0, nt = 0, nm = 0, ng = 0, ntag = 0;
  for (uint32_t i = 0; i < imports.size(); ++i) {
    if (m_.import_deleted_[i]) continue;
    const Import& imp = imports[i];
    switch (imp.kind) {
      case ExternKind::Func:
        if (!m_.function_deleted_[imp.item]) {
          maps_.funcs[imp.item] = nf++;
          imported_funcs_.emplace_back(imp.item);
        }
        break;
      case ExternKind::Table:
        if (!m_.table_deleted_[imp.item]) maps_.tables[imp.item] = nt++;
        break;
      case ExternKind::Memory:
        if (!m_.memory_deleted_[imp.item]) maps_.memories[imp.item] = nm++;
        break;
      case ExternKind::Global:
        if (!m_.global_deleted_[imp.item]) maps_.globals[imp.item] = ng++;
        break;
      case ExternKind::Tag:
        if (!m_.tag_deleted_[imp.item]) maps_.tags[imp.item] = ntag++;
        break;
    }
  }
  for_each_written_body([&](FuncHandle f) { maps_.funcs[f.id] = nf++; });
  for (uint32_t i = 0; i < m_.tables_.size(); ++i)
    if (!m_.table_deleted_[i] && !m_.tables_[i].import.valid()) maps_.tables[i] = nt++;
  for (uint32_t i = 0; i < m_.memories_.size(); ++i)
    if (!m_.memory_deleted_[i] && !m_.memories_[i].import.valid()) maps_.memories[i] = nm++;
  for (uint32_t i = 0; i < m_.globals_.size(); ++i)
    if (!m_.global_deleted_[i] && !m_.globals_[i].import.valid()) maps_.globals[i] = ng++;
  for (uint32_t i = 0; i < m_.tags_.size(); ++i)
    if (!m_.tag_deleted_[i] && !m_.tags_[i].import.valid()) maps_.tags[i] = ntag++;

  maps_.elems.assign(m_.elems_.size(), kNone);
  next = 0;
  for (uint32_t i = 0; i < m_.elems_.size(); ++i)
    if (!m_.elem_deleted_[i]) maps_.elems[i] = next++;
  maps_.datas.assign(m_.datas_.size(), kNone);
  next = 0;
  for (uint32_t i = 0; i < m_.datas_.size(); ++i)
    if (!m_.data_deleted_[i]) maps_.datas[i] = next++;

  emaps_ = EncodeMaps{&maps_.types, &maps_.funcs, &maps_.tables, &maps_.memories,
                      &maps_.globals, &maps_.tags,  &maps_.elems,  &maps_.datas};
}

void ModuleWriter::scan_trees() {
  // One look at every instruction of every tree, in storage order (which
  // sequence holds what does not matter here).
  for_each_written_body([&](FuncHandle f) {
    m_.prefetch_trees_after(f);
    const Body* tree = m_.tree_of(m_.functions_[f.id]);
    if (!tree) return;
    bool ref_func = false;
    for (uint32_t s = 0; s < tree->seq_count(); ++s) {
      for (const Instr& in : tree->instrs(SeqHandle(s))) {
        ref_func |= in.op == Op::RefFunc;
        trees_name_data_ |= in.op == Op::MemoryInit || in.op == Op::DataDrop;
      }
    }
    if (ref_func) trees_with_ref_func_.push_back(f);
  });
}

void ModuleWriter::collect_undeclared_refs() {
  // Functions that ref.func may name must occur outside function bodies.
  std::vector<bool> declared(m_.functions_.size(), false);
  auto declare_expr = [&](const ConstExpr& e) {
    for (uint32_t i = 0; i < e.size(); ++i)
      if (e[i].op == Op::RefFunc && e[i].index < declared.size()) declared[e[i].index] = true;
  };
  for (uint32_t i = 0; i < m_.exports_.size(); ++i)
    if (!m_.export_deleted_[i] && m_.exports_[i].kind == ExternKind::Func) declared[m_.exports_[i].item] = true;
  for (uint32_t i = 0; i < m_.globals_.size(); ++i)
    if (!m_.global_deleted_[i]) declare_expr(m_.globals_[i].init);
  for (uint32_t i = 0; i < m_.tables_.size(); ++i)
    if (!m_.table_deleted_[i] && m_.tables_[i].init) declare_expr(*m_.tables_[i].init);
  for (uint32_t i = 0; i < m_.elems_.size(); ++i) {
    if (m_.elem_deleted_[i]) continue;
    const ElemSegment& s = m_.elems_[i];
    for (FuncHandle f : s.funcs) declared[f.id] = true;
    for (const ConstExpr& e : s.exprs) declare_expr(e);
  }
  std::vector<bool> wanted(m_.functions_.size(), false);
  auto want = [&](FuncHandle f) {
    m_.for_each_func_ref(f, [&](Op op, FuncHandle target) {
      if (op == Op::RefFunc && target.id < declared.size() && !declared[target.id] &&
          maps_.funcs[target.id] != kNone)
        wanted[target.id] = true;
    });
  };
  for_each_written_body([&](FuncHandle f) {
    const Function& fn = m_.functions_[f.id];
    if (fn.has_ref_func && !m_.tree_of(fn)) want(f);
  });
  for (FuncHandle f : trees_with_ref_func_) want(f);
  for_each_written_function([&](FuncHandle f) {
    if (wanted[f.id]) undeclared_.push_back(f);
  });
}

template <class F>
void ModuleWriter::section(uint8_t id, F&& fill) {
  if (!ok_) return;
  buf_.clear();
  fill(buf_.w());
  ok_ = emit_section(sink_, id, {&buf_, 1});
}

template <class F>
void ModuleWriter::sized_section(uint8_t id, size_t size, F&& fill) {
  if (!ok_) return;
  ok_ = section_header(sink_, id, size);
  if (!ok_) return;
  buf_.clear();
  spilled_ = 0;
  fill(buf_.w());
  spilled_ += buf_.size();
  if (ok_) ok_ = buf_.emit(sink_);
  assert(!ok_ || spilled_ == size);
}

void ModuleWriter::spill() {
  if (buf_.size() < 64 * 1024) return;
  spilled_ += buf_.size();
  if (ok_) ok_ = buf_.emit(sink_);
  buf_.clear();
}

void ModuleWriter::customs(SectionSlot slot) {
  struct Item {
    uint32_t order;
    int kind;  // 0 custom, 1 names, 2 producers
    const CustomSection* custom;
  };
  // Sections after the input's last one go after the last one written (the
  // name section belongs after the data section, and tools reject it
  // before another).
  auto written_after = [&](SectionSlot after) {
    return after == m_.last_section_slot_ && after != SectionSlot::Start ? SectionSlot::Data : after;
  };
  std::vector<Item> items;
  for (const CustomSection& c : m_.customs_)
    if (written_after(c.after) == slot && !is_debug_section(c.name)) items.push_back({c.order, 0, &c});
  if (m_.names_.present && written_after(m_.names_slot_) == slot) items.push_back({m_.names_order_, 1, nullptr});
  if (m_.producers_ && written_after(m_.producers_slot_) == slot) items.push_back({m_.producers_order_, 2, nullptr});
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.order < b.order; });
  for (const Item& item : items) {
    section(0, [&](ByteWriter& w) {
      if (item.kind == 0) {
        w.name(item.custom->name);
        buf_.copy_or_refer(item.custom->payload.data(), item.custom->payload.size());
      } else if (item.kind == 1) {
        w.name("name");
        std::vector<FuncHandle> order;
        for_each_written_function([&](FuncHandle f) { order.push_back(f); });
        encode_name_section(m_, maps_, order, w);
      } else {
        w.name("producers");
        encode_producers(*m_.producers_, w);
      }
    });
  }
}

void ModuleWriter::limits(ByteWriter& w, const Limits& l) {
  uint8_t flags = (l.max ? 1 : 0) | (l.shared ? 2 : 0) | (l.is64 ? 4 : 0) | (l.page_size_log2 ? 8 : 0);
  w.u8(flags);
  if (l.is64) {
    w.u64(l.min);
    if (l.max) w.u64(*l.max);
  } else {
    w.u32(static_cast<uint32_t>(l.min));
    if (l.max) w.u32(static_cast<uint32_t>(*l.max));
  }
  if (l.page_size_log2) w.u32(*l.page_size_log2);
}

void ModuleWriter::const_expr(ByteWriter& w, const ConstExpr& e) { encode_const_expr(w, e, emaps_); }

void ModuleWriter::sub_type(ByteWriter& w, uint32_t i) {
  const WasmModule::TypeEntry& e = m_.types_[i];
  // A final type without supertype needs no sub prefix.
  if (!e.is_final || e.super.valid()) {
    w.u8(e.is_final ? 0x4f : 0x50);
    w.u32(e.super.valid() ? 1 : 0);
    if (e.super.valid()) w.u32(maps_.types[e.super.id]);
  }
  if (e.describes.valid()) {
    w.u8(0x4c);
    w.u32(maps_.types[e.describes.id]);
  }
  if (e.descriptor.valid()) {
    w.u8(0x4d);
    w.u32(maps_.types[e.descriptor.id]);
  }
  auto field = [&](const FieldType& f) {
    if (f.packed() == Packed::None)
      w.value_type(f.type(), &maps_.types);
    else
      w.u8(f.packed() == Packed::I8 ? 0x78 : 0x77);
    w.u8(f.is_mutable() ? 1 : 0);
  };
  switch (e.kind) {
    case TypeKind::Func: {
      FuncTypeView v = m_.func_type(TypeHandle(i));
      w.u8(0x60);
      w.u32(static_cast<uint32_t>(v.params.size()));
      for (ValueType t : v.params) w.value_type(t, &maps_.types);
      w.u32(static_cast<uint32_t>(v.results.size()));
      for (ValueType t : v.results) w.value_type(t, &maps_.types);
      break;
    }
    case TypeKind::Struct: {
      std::span<const FieldType> fields = m_.struct_fields(TypeHandle(i));
      w.u8(0x5f);
      w.u32(static_cast<uint32_t>(fields.size()));
      for (const FieldType& f : fields) field(f);
      break;
    }
    case TypeKind::Array:
      w.u8(0x5e);
      field(m_.array_field(TypeHandle(i)));
      break;
  }
}

void ModuleWriter::types() {
  // Recursion groups are kept or deleted whole; a group of one type needs
  // no rec prefix.
  uint32_t n = 0;
  for (uint32_t i = 0; i < m_.types_.size(); i += m_.types_[i].group_size) n += !m_.types_[i].deleted;
  if (n == 0) return;
  section(1, [&](ByteWriter& w) {
    w.u32(n);
    for (uint32_t i = 0; i < m_.types_.size(); i += m_.types_[i].group_size) {
      const WasmModule::TypeEntry& e = m_.types_[i];
      if (e.deleted) continue;
      if (e.group_size != 1) {
        w.u8(0x4e);
        w.u32(e.group_size);
      }
      for (uint32_t k = 0; k < e.group_size; ++k) sub_type(w, i + k);
    }
  });
}

void ModuleWriter::imports() {
  std::vector<uint32_t> live;
  live.reserve(m_.imports_.size());
  for (uint32_t i = 0; i < m_.imports_.size(); ++i) {
    if (m_.import_deleted_[i]) continue;
    const Import& imp = m_.imports_[i];
    bool item_live = false;
    switch (imp.kind) {
      case ExternKind::Func: item_live = !m_.function_deleted_[imp.item]; break;
      case ExternKind::Table: item_live = !m_.table_deleted_[imp.item]; break;
      case ExternKind::Memory: item_live = !m_.memory_deleted_[imp.item]; break;
      case ExternKind::Global: item_live = !m_.global_deleted_[imp.item]; break;
      case ExternKind::Tag: item_live = !m_.tag_deleted_[imp.item]; break;
    }
    if (item_live) live.push_back(i);
  }
  if (live.empty()) return;
  section(2, [&](ByteWriter& w) {
    w.u32(static_cast<uint32_t>(live.size()));
    for (uint32_t i : live) {
      const Import& imp = m_.imports_[i];
      w.name(imp.module);
      w.name(imp.name);
      bool exact = imp.kind == ExternKind::Func && m_.functions_[imp.item].exact_import_;
      w.u8(exact ? 0x20 : static_cast<uint8_t>(imp.kind));
      switch (imp.kind) {
        case ExternKind::Func:
          w.u32(maps_.types[m_.functions_[imp.item].type.id]);
          break;
        case ExternKind::Table:
          w.value_type(m_.tables_[imp.item].elem, &maps_.types);
          limits(w, m_.tables_[imp.item].limits);
          break;
        case ExternKind::Memory:
          limits(w, m_.memories_[imp.item].limits);
          break;
        case ExternKind::Global:
          w.value_type(m_.globals_[imp.item].type, &maps_.types);
          w.u8(m_.globals_[imp.item].is_mutable ? 1 : 0);
          break;
        case ExternKind::Tag:
          w.u8(0);
          w.u32(maps_.types[m_.tags_[imp.item].type.id]);
          break;
      }
    }
  });
}

void ModuleWriter::functions() {
  uint32_t n = 0;
  size_t size = 0;
  for_each_written_body([&](FuncHandle f) {
    ++n;
    size += leb_size(maps_.types[m_.functions_[f.id].type.id]);
  });
  if (n == 0) return;
  size += leb_size(n);
  sized_section(3, size, [&](ByteWriter& w) {
    w.u32(n);
    for_each_written_body([&](FuncHandle f) {
      w.u32(maps_.types[m_.functions_[f.id].type.id]);
      spill();
    });
  });
}

void ModuleWriter::tables() {
  std::vector<uint32_t> defined;
  for (uint32_t i = 0; i < m_.tables_.size(); ++i)
    if (!m_.table_deleted_[i] && !m_.tables_[i].import.valid()) defined.push_back(i);
  if (defined.empty()) return;
  section(4, [&](ByteWriter& w) {
    w.u32(static_cast<uint32_t>(defined.size()));
    for (uint32_t i : defined) {
      const Table& t = m_.tables_[i];
      if (t.init) {
        w.u8(0x40);
        w.u8(0x00);
      }
      w.value_type(t.elem, &maps_.types);
      limits(w, t.limits);
      if (t.init) const_expr(w, *t.init);
    }
  });
}

void ModuleWriter::memories() {
  std::vector<uint32_t> defined;
  for (uint32_t i = 0; i < m_.memories_.size(); ++i)
    if (!m_.memory_deleted_[i] && !m_.memories_[i].import.valid()) defined.push_back(i);
  if (defined.empty()) return;
  section(5, [&](ByteWriter& w) {
    w.u32(static_cast<uint32_t>(defined.size()));
    for (uint32_t i : defined) limits(w, m_.memories_[i].limits);
  });
}

void ModuleWriter::tags() {
  std::vector<uint32_t> defined;
  for (uint32_t i = 0; i < m_.tags_.size(); ++i)
    if (!m_.tag_deleted_[i] && !m_.tags_[i].import.valid()) defined.push_back(i);
  if (defined.empty()) return;
  section(13, [&](ByteWriter& w) {
    w.u32(static_cast<uint32_t>(defined.size()));
    for (uint32_t i : defined) {
      w.u8(0);
      w.u32(maps_.types[m_.tags_[i].type.id]);
    }
  });
}

void ModuleWriter::globals() {
  std::vector<uint32_t> defined;
  for (uint32_t i = 0; i < m_.globals_.size(); ++i)
    if (!m_.global_deleted_[i] && !m_.globals_[i].import.valid()) defined.push_back(i);
  if (defined.empty()) return;
  section(6, [&](ByteWriter& w) {
    w.u32(static_cast<uint32_t>(defined.size()));
    for (uint32_t i : defined) {
      const Global& g = m_.globals_[i];
      w.value_type(g.type, &maps_.types);
      w.u8(g.is_mutable ? 1 : 0);
      const_expr(w, g.init);
    }
  });
}

uint32_t ModuleWriter::export_index(const Export& e) const {
  switch (e.kind) {
    case ExternKind::Func: return maps_.funcs[e.item];
    case ExternKind::Table: return maps_.tables[e.item];
    case ExternKind::Memory: return maps_.memories[e.item];
    case ExternKind::Global: return maps_.globals[e.item];
    case ExternKind::Tag: return maps_.tags[e.item];
  }
  return kNone;
}

void ModuleWriter::exports() {
  // The exports read from the input come first. When every one of them is
  // written as it was read (kept, its index the same, in shortest forms, as
  // its size shows), the input's bytes of them are handed over as they are.
  const uint32_t read = identity_ ? m_.exports_read_ : 0;
  bool as_read = read > 0;
  size_t read_size = 0;
  uint32_t n = 0;
  size_t size = 0;
  for (uint32_t i = 0; i < m_.exports_.size(); ++i) {
    const uint32_t index = m_.export_deleted_[i] ? kNone : export_index(m_.exports_[i]);
    if (index == kNone) {
      as_read &= i >= read;
      continue;
    }
    const Export& e = m_.exports_[i];
    ++n;
    size += leb_size(static_cast<uint32_t>(e.name().size())) + e.name().size() + 1 + leb_size(index);
    if (i + 1 == read) read_size = size;
  }
  as_read &= read_size == m_.export_entries_end_ - m_.export_entries_begin_;
  if (n == 0) return;
  sized_section(7, leb_size(n) + size, [&](ByteWriter& w) {
    w.u32(n);
    uint32_t first = 0;
    if (as_read) {
      buf_.refer(m_.input_.data() + m_.export_entries_begin_, read_size);
      first = read;
    }
    for (uint32_t i = first; i < m_.exports_.size(); ++i) {
      if (m_.export_deleted_[i]) continue;
      const Export& e = m_.exports_[i];
      uint32_t index = export_index(e);
      if (index == kNone) continue;
      w.name(e.name());
      w.u8(static_cast<uint8_t>(e.kind));
      w.u32(index);
      spill();
    }
  });
}

void ModuleWriter::start() {
  if (!m_.start_ || !m_.function_live(*m_.start_) || maps_.funcs[m_.start_->id] == kNone) return;
  section(8, [&](ByteWriter& w) { w.u32(maps_.funcs[m_.start_->id]); });
}

void ModuleWriter::elems() {
  uint32_t n = static_cast<uint32_t>(undeclared_.empty() ? 0 : 1);
  for (uint32_t i = 0; i < m_.elems_.size(); ++i) n += !m_.elem_deleted_[i];
  if (n == 0) return;
  section(9, [&](ByteWriter& w) {
    w.u32(n);
    for (uint32_t i = 0; i < m_.elems_.size(); ++i) {
      if (m_.elem_deleted_[i]) continue;
      const ElemSegment& s = m_.elems_[i];
      bool table0 = s.mode == SegmentMode::Active && maps_.tables[s.table.id] == 0;
      uint32_t flags = 0;
      if (s.uses_exprs) {
        flags = 4;
        if (s.mode == SegmentMode::Passive) flags |= 1;
        if (s.mode == SegmentMode::Declarative) flags |= 3;
        if (s.mode == SegmentMode::Active && (!table0 || s.type != ValueType::funcref())) flags |= 2;
      } else {
        if (s.mode == SegmentMode::Passive) flags = 1;
        if (s.mode == SegmentMode::Declarative) flags = 3;
        if (s.mode == SegmentMode::Active && !table0) flags = 2;
      }
      w.u32(flags);
      if (s.mode == SegmentMode::Active) {
        if (flags & 2) w.u32(maps_.tables[s.table.id]);
        const_expr(w, s.offset);
      }
      if (flags & 3) {
        if (s.uses_exprs)
          w.value_type(s.type, &maps_.types);
        else
          w.u8(0x00);
      }
      if (s.uses_exprs) {
        w.u32(static_cast<uint32_t>(s.exprs.size()));
        for (const ConstExpr& e : s.exprs) const_expr(w, e);
      } else {
        w.u32(static_cast<uint32_t>(s.funcs.size()));
        for (FuncHandle f : s.funcs) w.u32(maps_.funcs[f.id]);
      }
    }
    if (!undeclared_.empty()) {
      w.u32(3);
      w.u8(0x00);
      w.u32(static_cast<uint32_t>(undeclared_.size()));
      for (FuncHandle f : undeclared_) w.u32(maps_.funcs[f.id]);
    }
  });
}

void ModuleWriter::data_count() {
  uint32_t n = 0;
  for (uint32_t i = 0; i < m_.datas_.size(); ++i) n += !m_.data_deleted_[i];
  // Needed when code names data segments; encoded bodies did so only if the
  // input had the section.
  if (!m_.had_data_count_ && !trees_name_data_) return;
  section(12, [&](ByteWriter& w) { w.u32(n); });
}

void ModuleWriter::function_body(FuncHandle f, BodyState& st) {
  ByteWriter& decl = st.decl;
  const Function& fn = m_.functions_[f.id];
  st.numbering.begin(fn.first_local, fn.param_count + fn.declared_count);
  st.order.clear();
  auto number = [&](LocalHandle l) {
    if (st.numbering.known(l)) return;  // a local listed twice is numbered once
    st.numbering.set(l, static_cast<uint32_t>(st.order.size()));
    st.order.push_back(l);
  };
  for (uint32_t i = 0; i < fn.param_count; ++i) number(m_.param(f, i));
  for (uint32_t k = 0; k < fn.declared_count; ++k) number(LocalHandle(fn.first_local + fn.param_count + k));
  for (LocalHandle l : m_.added_locals_of(fn)) number(l);
  st.numbering.seal();
  uint32_t next = static_cast<uint32_t>(st.order.size());
  st.extra_locals.clear();

  // Instructions first (a tree may name locals the function does not list),
  // then the local declarations that go in front of them.
  st.code.bytes().clear();
  if (const Body* tree = m_.tree_of(fn)) {
    encode_tree(*tree, emaps_, st.numbering, next, st.extra_locals, st.code, nullptr);
    st.order.insert(st.order.end(), st.extra_locals.begin(), st.extra_locals.end());
  } else if (!m_.params_replaced(fn)) {
    transcode(fn, m_.encoded_body(f), st.code, st.decoder);
  } else {
    // Replaced parameters renumber the locals.
    ByteReader r(m_.encoded_body(f), fn.code_begin);
    DecodedInstr d;
    while (!r.at_end() && st.decoder.next(r, d)) {
      if (d.op == Op::LocalGet || d.op == Op::LocalSet || d.op == Op::LocalTee)
        d.imm.index = st.numbering.get(LocalHandle(fn.first_local + d.imm.index));
      encode_instr(st.code, d.op, d.imm, emaps_);
    }
  }

  declarations(decl, st.order.size() - fn.param_count,
               [&](size_t i) { return m_.local_type(st.order[fn.param_count + i]); });
}

template <class TypeOf>
void ModuleWriter::declarations(ByteWriter& decl, size_t count, TypeOf&& type_of) const {
  // Runs of equal types.
  uint32_t runs = 0;
  for (size_t i = 0; i < count; ++i) runs += (i == 0 || type_of(i) != type_of(i - 1));
  decl.u32(runs);
  for (size_t i = 0; i < count;) {
    ValueType t = type_of(i);
    size_t j = i;
    while (j < count && type_of(j) == t) ++j;
    decl.u32(static_cast<uint32_t>(j - i));
    decl.value_type(t, &maps_.types);
    i = j;
  }
}

namespace {

bool is_identity(const std::vector<uint32_t>& map) {
  for (uint32_t i = 0; i < map.size(); ++i)
    if (map[i] != i && map[i] != kNone) return false;
  return true;
}

}  // namespace

void ModuleWriter::prepare_scan() {
  bool same[kIndexSpaceCount];
  for (uint32_t k = 0; k < kIndexSpaceCount; ++k) {
    const std::vector<uint32_t>* map = emaps_.of(static_cast<IndexSpace>(k));
    same[k] = !map || is_identity(*map);
  }
  identity_ = true;
  for (bool s : same) identity_ &= s;
  for (auto& s : scan_) s = Scan::Slow;
  for (uint32_t i = 0; i < kOpCount; ++i) {
    const OpInfo& info = kOpInfo[i];
    if (info.prefix != 0) continue;
    Scan& s = scan_[info.code];
    const ImmIndices d = imm_indices(info.imm);
    switch (info.imm) {
      case ImmKind::None: s = Scan::Plain; break;
      case ImmKind::I32: s = Scan::Signed32; break;
      case ImmKind::I64: s = Scan::Signed64; break;
      case ImmKind::F32: s = Scan::Fixed4; break;
      case ImmKind::F64: s = Scan::Fixed8; break;
      case ImmKind::MemArg: s = same[static_cast<uint32_t>(IndexSpace::Memory)] ? Scan::MemArg : Scan::Slow; break;
      case ImmKind::Block: s = Scan::Block; break;
      case ImmKind::BrTable: s = Scan::BrTable; break;
      default:
        // One index: copied when its space keeps its numbering; function
        // indices, the common remapped case, are remapped in place.
        if (is_single_index(info.imm)) {
          bool kept = same[static_cast<uint32_t>(d.first)];
          s = kept ? Scan::Leb : d.first == IndexSpace::Func ? Scan::Func : Scan::Slow;
        }
        break;
    }
  }
}

namespace {

// Reads an LEB128 value and tells whether its encoding is the shortest.
inline uint64_t read_leb_checked(const uint8_t*& p, const uint8_t* end, bool is_signed, bool& shortest) {
  const uint8_t* start = p;
  uint64_t v = 0;
  int shift = 0;
  uint8_t b = 0;
  while (p < end) {
    b = *p++;
    if (shift < 64) v |= static_cast<uint64_t>(b & 0x7f) << shift;
    shift += 7;
    if (!(b & 0x80)) break;
  }
  size_t n = static_cast<size_t>(p - start);
  if (n > 1) {
    uint8_t prev = start[n - 2];
    shortest = is_signed ? !((b == 0 && !(prev & 0x40)) || (b == 0x7f && (prev & 0x40))) : b != 0;
  } else {
    shortest = true;
  }
  if (is_signed && shift < 64 && (b & 0x40)) v |= ~uint64_t{0} << shift;
  return v;
}

}  // namespace

void ModuleWriter::transcode(const Function& fn, std::span<const uint8_t> code, ByteWriter& w, InstrDecoder& decoder) {
  // A body in shortest form whose indices all stay is copied whole;
  // otherwise runs of instructions that need no change are copied between
  // the ones that do (a remapped index, or a LEB128 value longer than
  // necessary).
  if (identity_ && fn.canonical) {
    w.raw(code.data(), code.size());
    return;
  }
  const uint8_t* p = code.data();
  const uint8_t* const end = p + code.size();
  const uint8_t* run = p;
  auto flush = [&](const uint8_t* upto) { w.raw(run, static_cast<size_t>(upto - run)); };
  bool shortest = true;
  while (p < end) {
    const uint8_t* at = p;
    switch (scan_[*p]) {
      case Scan::Plain:
        ++p;
        continue;
      case Scan::Leb: {
        ++p;
        uint64_t v = read_leb_checked(p, end, false, shortest);
        if (!shortest) {
          flush(at);
          w.u8(*at);
          w.u32(static_cast<uint32_t>(v));
          run = p;
        }
        continue;
      }
      case Scan::Signed32:
      case Scan::Signed64: {
        ++p;
        uint64_t v = read_leb_checked(p, end, true, shortest);
        if (!shortest) {
          flush(at);
          w.u8(*at);
          w.s64(static_cast<int64_t>(v));
          run = p;
        }
        continue;
      }
      case Scan::Fixed4: p += 5; continue;
      case Scan::Fixed8: p += 9; continue;
      case Scan::MemArg: {
        ++p;
        bool all = true;
        uint64_t flags = read_leb_checked(p, end, false, shortest);
        all &= shortest;
        if (flags & 0x40) {
          read_leb_checked(p, end, false, shortest);
          all &= shortest;
        }
        read_leb_checked(p, end, false, shortest);
        all &= shortest;
        if (all) continue;
        p = at;
        break;  // re-encoded below
      }
      case Scan::BrTable: {
        ++p;
        bool all = true;
        uint64_t n = read_leb_checked(p, end, false, shortest);
        all &= shortest;
        for (uint64_t i = 0; i <= n && p < end; ++i) {
          read_leb_checked(p, end, false, shortest);
          all &= shortest;
        }
        if (all) continue;
        p = at;
        break;
      }
      case Scan::Block:
        if (p + 1 < end && (p[1] == 0x40 || (p[1] >= 0x7b && p[1] <= 0x7f) || (p[1] >= 0x69 && p[1] <= 0x74))) {
          p += 2;
          continue;
        }
        break;
      case Scan::Func: {
        flush(at);
        uint8_t op = *p++;
        uint32_t index = static_cast<uint32_t>(read_leb_checked(p, end, false, shortest));
        w.u8(op);
        w.u32(maps_.funcs[index]);
        run = p;
        continue;
      }
      case Scan::Slow:
        break;
    }
    // Everything else through the general decoder and encoder.
    flush(at);
    ByteReader r({at, static_cast<size_t>(end - at)}, fn.code_begin + static_cast<uint32_t>(at - code.data()));
    DecodedInstr d;
    if (!decoder.next(r, d)) break;
    encode_instr(w, d.op, d.imm, emaps_);
    p = r.position();
    run = p;
  }
  flush(end);
}

void ModuleWriter::code_entry(FuncHandle f, BodyState& st, SectionBuffer& out) {
  st.decl.bytes().clear();
  ByteWriter& w = out.w();
  const Function& fn = m_.functions_[f.id];
  if (copied_as_read(f)) {
    // An untouched body in shortest form whose indices all stay: its
    // locals are numbered as read, and its code is copied from the input.
    const ValueType* declared = m_.local_types_.data() + fn.first_local + fn.param_count;
    declarations(st.decl, fn.declared_count, [&](size_t i) { return declared[i]; });
    std::span<const uint8_t> code = m_.encoded_body(f);
    uint8_t size[5];
    size_t size_len = leb_u32(static_cast<uint32_t>(st.decl.size() + code.size()), size);
    // Where the input already has this size and these declarations in
    // front of the code, the whole entry is handed over from the input,
    // and runs of such entries as one span.
    size_t head = size_len + st.decl.size();
    if (fn.code_begin >= head) {
      const uint8_t* at = code.data() - head;
      if (same_bytes(at, size, size_len) && same_bytes(at + size_len, st.decl.bytes().data(), st.decl.size())) {
        out.refer(at, head + code.size());
        return;
      }
    }
    w.raw(size, size_len);
    w.raw(st.decl.bytes().data(), st.decl.size());
    w.raw(code.data(), code.size());
    return;
  }
  function_body(f, st);
  w.u32(static_cast<uint32_t>(st.decl.size() + st.code.size()));
  w.raw(st.decl.bytes().data(), st.decl.size());
  w.raw(st.code.bytes().data(), st.code.size());
}

void ModuleWriter::code() {
  if (!ok_) return;
  uint32_t n = 0;
  uint64_t trees = 0;
  for_each_written_body([&](FuncHandle f) {
    ++n;
    if (const Body* tree = m_.tree_of(m_.functions_[f.id])) trees += 3ull * tree->instr_count();
  });
  if (n == 0) return;
  states_.resize(std::max(thread_count(), 1u));
  buf_.clear();
  buf_.w().u32(n);
  // Room for every body the writer encodes (trees, and encoded bodies
  // whose indices move or whose LEB128s are longer than needed; those
  // handed over from the input take none).
  size_t room = buf_.size() + 8;
  for_each_written_body([&](FuncHandle f) { room += body_estimate(f); });
  // Handing bodies over runs at memory speed; encoding them is worth the
  // threads, and holding them all is worth avoiding.
  constexpr size_t kWorthStreaming = size_t{1} << 20;
  if (trees >= kWorthStreaming || room >= kWorthStreaming) {
    streamed_code(room);
    return;
  }
  // Room for every body up front: a buffer that has to grow is held
  // twice while it is copied.
  buf_.w().bytes().reserve(room);
  advise_huge_pages(buf_.w().bytes().data(), buf_.w().bytes().capacity());
  for_each_written_body([&](FuncHandle f) {
    m_.prefetch_trees_after(f);
    code_entry(f, states_[0], buf_);
  });
  ok_ = emit_section(sink_, 10, {&buf_, 1});
}

bool ModuleWriter::only_calls_move(const Function& fn) const {
  const uint32_t* uses = m_.fact_pool_.data() + fn.facts_begin + fn.func_refs_count;
  for (uint32_t i = 0; i < fn.uses_count; ++i) {
    const std::vector<uint32_t>* map = emaps_.of(use_space(uses[i]));
    if (map && (*map)[use_id(uses[i])] != use_id(uses[i])) return false;
  }
  return true;
}

std::optional<uint32_t> ModuleWriter::entry_size_unencoded(FuncHandle f, BodyState& st) const {
  const Function& fn = m_.functions_[f.id];
  const bool as_read = copied_as_read(f);
  // A settled body is in the encoder's own forms, which the transcoder
  // reproduces but for the indices it remaps: where only function indices
  // move, only their LEB128s change length.
  if (!as_read && !(m_.settled(fn) && !m_.tree_of(fn) && !m_.params_replaced(fn) && only_calls_move(fn)))
    return std::nullopt;
  st.decl.bytes().clear();
  const ValueType* declared = m_.local_types_.data() + fn.first_local + fn.param_count;
  declarations(st.decl, fn.declared_count, [&](size_t i) { return declared[i]; });
  size_t code = m_.encoded_body_size(f);
  if (!as_read && !(identity_ && fn.canonical)) {
    const uint32_t* refs = m_.fact_pool_.data() + fn.facts_begin;
    for (uint32_t i = 0; i < fn.func_refs_count; ++i) {
      const uint32_t target = func_ref_target(refs[i]);
      code = code + leb_size(maps_.funcs[target]) - leb_size(target);
    }
  }
  const size_t body = st.decl.size() + code;
  return static_cast<uint32_t>(leb_size(static_cast<uint32_t>(body)) + body);
}

void ModuleWriter::streamed_code(uint64_t room) {
  // The section's size comes first. Entries whose size is known without
  // encoding them (handed over from the input, or remapped settled bodies)
  // are made while the section goes out, a window at a time; the others
  // are encoded first and held. So the writer never holds the whole
  // section, where most of it is remapped. Entries are found by function
  // id: a list of the written bodies would cost as much as their sizes.
  const auto slots = static_cast<uint32_t>(m_.functions_.size());
  const uint32_t threads = thread_count();
  std::vector<uint32_t> sizes(slots, 0);
  const uint64_t per_task = std::max<uint64_t>(room / (std::max(threads, 1u) * 16ull), 64 * 1024);
  // Tasks of consecutive ids, each the first of its task, then `slots`.
  std::vector<uint32_t> starts;
  uint64_t filled = per_task;
  for (uint32_t id = 0; id < slots; ++id) {
    if (!written_body(id)) continue;
    if (filled >= per_task) {
      starts.push_back(id);
      filled = 0;
    }
    filled += body_estimate(FuncHandle(id)) + 8;
  }
  const auto tasks = static_cast<uint32_t>(starts.size());
  starts.push_back(slots);
  // The entries each task encoded first, by id, with where each starts in
  // the task's buffer.
  struct Held {
    uint32_t id;
    uint32_t at;
  };
  std::vector<std::vector<Held>> held_entries(tasks);
  // Finds the held entries of ids asked for in increasing order, from
  // `first` on (at or after the first written id): ids in a task's list
  // only grow.
  struct HeldCursor {
    const std::vector<uint32_t>& starts;
    const std::vector<std::vector<Held>>& lists;
    uint32_t task;
    size_t next;
    HeldCursor(const std::vector<uint32_t>& task_starts, const std::vector<std::vector<Held>>& held_lists,
               uint32_t first)
        : starts(task_starts),
          lists(held_lists),
          task(static_cast<uint32_t>(std::upper_bound(starts.begin(), starts.end(), first) - starts.begin() - 1)),
          next(static_cast<size_t>(std::lower_bound(lists[task].begin(), lists[task].end(), first,
                                                    [](const Held& e, uint32_t id) { return e.id < id; }) -
                                   lists[task].begin())) {}
    // The held entry of `id`, made by task `task`, else null.
    const Held* find(uint32_t id) {
      while (starts[task + 1] <= id) {
        ++task;
        next = 0;
      }
      const std::vector<Held>& list = lists[task];
      return next < list.size() && list[next].id == id ? &list[next++] : nullptr;
    }
  };
  std::vector<ByteWriter> held(tasks);
  parallel_for(tasks, [&](uint32_t task, uint32_t worker) {
    BodyState& st = states_[worker];
    SectionBuffer entry;
    for (uint32_t id = starts[task]; id < starts[task + 1]; ++id) {
      if (!written_body(id)) continue;
      const FuncHandle f(id);
      m_.prefetch_trees_after(f);
      if (std::optional<uint32_t> size = entry_size_unencoded(f, st)) {
        sizes[id] = *size;
        continue;
      }
      entry.clear();
      code_entry(f, st, entry);
      held_entries[task].push_back({id, static_cast<uint32_t>(held[task].size())});
      sizes[id] = static_cast<uint32_t>(entry.size());
      // Not handed over from the input: all of it is the entry's own bytes.
      const std::vector<uint8_t>& own = entry.w().bytes();
      assert(own.size() == entry.size());
      held[task].raw(own.data(), own.size());
    }
  });
  uint64_t section = buf_.size();
  for (uint32_t s : sizes) section += s;
  ok_ = section_header(sink_, 10, section);
  if (!ok_) return;
  ok_ = buf_.emit(sink_);

  // A window of entries at a time, side by side in parts of about equal
  // size, then handed over in order. Each entry must come out as large as
  // counted: the size is written already. Parts are ranges of ids. A
  // window is held whole: a quarter of a MiB a thread, to 4 MiB.
  const uint64_t window_bytes = (uint64_t{1} << 18) * std::clamp(threads, 1u, 16u);
  const uint64_t part_bytes = std::max<uint64_t>(window_bytes / (std::max(threads, 1u) * 4ull), 64 * 1024);
  std::vector<SectionBuffer> parts;
  std::vector<uint32_t> part_starts;
  std::atomic<bool> miscounted{false};
  for (uint32_t begin = starts[0]; begin < slots && ok_;) {
    part_starts.clear();
    uint64_t window = 0, part = part_bytes;
    uint32_t end = begin;
    HeldCursor window_held(starts, held_entries, begin);
    for (; end < slots && window < window_bytes; ++end) {
      if (!written_body(end)) continue;
      if (part >= part_bytes) {
        part_starts.push_back(end);
        part = 0;
      }
      const bool is_held = window_held.find(end) != nullptr;
      // Held and handed-over entries are only referred to.
      const uint64_t made = !is_held && !copied_as_read(FuncHandle(end)) ? sizes[end] : 64;
      window += made;
      part += made;
    }
    part_starts.push_back(end);
    const auto count = static_cast<uint32_t>(part_starts.size() - 1);
    if (parts.size() < count) parts.resize(count);
    parallel_for(count, [&](uint32_t p, uint32_t worker) {
      SectionBuffer& out = parts[p];
      out.clear();
      HeldCursor part_held(starts, held_entries, part_starts[p]);
      for (uint32_t id = part_starts[p]; id < part_starts[p + 1]; ++id) {
        if (!written_body(id)) continue;
        if (const Held* h = part_held.find(id)) {
          out.refer(held[part_held.task].bytes().data() + h->at, sizes[id]);
          continue;
        }
        const FuncHandle f(id);
        m_.prefetch_trees_after(f);
        const size_t before = out.size();
        code_entry(f, states_[worker], out);
        if (out.size() - before != sizes[id]) miscounted = true;
      }
    });
    // A miscount would make the section's size wrong: nothing more is
    // written, and the writing fails.
    assert(!miscounted);
    if (miscounted) {
      ok_ = false;
      return;
    }
    for (uint32_t p = 0; p < count && ok_; ++p) ok_ = parts[p].emit(sink_);
    begin = end;
  }
}

void ModuleWriter::datas() {
  uint32_t n = 0;
  for (uint32_t i = 0; i < m_.datas_.size(); ++i) n += !m_.data_deleted_[i];
  if (n == 0) return;
  section(11, [&](ByteWriter& w) {
    w.u32(n);
    for (uint32_t i = 0; i < m_.datas_.size(); ++i) {
      if (m_.data_deleted_[i]) continue;
      const DataSegment& d = m_.datas_[i];
      if (d.mode == SegmentMode::Passive) {
        w.u32(1);
      } else {
        uint32_t mem = maps_.memories[d.memory.id];
        if (mem == 0) {
          w.u32(0);
        } else {
          w.u32(2);
          w.u32(mem);
        }
        const_expr(w, d.offset);
      }
      w.u32(static_cast<uint32_t>(d.bytes.size()));
      buf_.copy_or_refer(d.bytes.data(), d.bytes.size());
    }
  });
}

size_t ModuleWriter::tree_growth(const Function& fn) const {
  const Body* tree = m_.tree_of(fn);
  // An encoded body, from the input or settled, is written about as it is.
  if (!tree) return 0;
  const uint32_t read = fn.code_end - fn.code_begin;
  return read != 0 ? read / 8 + 16 : 3 * size_t{tree->instr_count()} + 16;
}

size_t ModuleWriter::body_estimate(FuncHandle f) const {
  const Function& fn = m_.functions_[f.id];
  // A body copied from the input is, as a rule, handed over from there.
  if (copied_as_read(f)) return 0;
  // The code as read, the size and declarations, and what a tree adds.
  return fn.code_end - fn.code_begin + 16 + tree_growth(fn);
}

bool ModuleWriter::copied_as_read(FuncHandle f) const {
  const Function& fn = m_.functions_[f.id];
  return !m_.tree_of(fn) && !m_.settled(fn) && m_.locals_as_read(f) && identity_ && fn.canonical;
}

size_t ModuleWriter::output_estimate() const {
  // About the input's size, with room for what trees add: a buffer that
  // has to grow is held twice while it is copied, at the peak of a run.
  size_t n = m_.input_.size() + (m_.input_.size() >> 6) + 4096;
  for_each_written_body([&](FuncHandle f) { n += tree_growth(m_.functions_[f.id]); });
  return n;
}

bool ModuleWriter::write() {
  build_maps();
  scan_trees();
  collect_undeclared_refs();
  prepare_scan();
  sink_.expect(output_estimate());
  static constexpr uint8_t kHeader[] = {0, 'a', 's', 'm', 1, 0, 0, 0};
  ok_ = sink_.write(kHeader);
  customs(SectionSlot::Start);
  types();
  customs(SectionSlot::Type);
  imports();
  customs(SectionSlot::Import);
  functions();
  customs(SectionSlot::Function);
  tables();
  customs(SectionSlot::Table);
  memories();
  customs(SectionSlot::Memory);
  tags();
  customs(SectionSlot::Tag);
  globals();
  customs(SectionSlot::Global);
  exports();
  customs(SectionSlot::Export);
  start();
  customs(SectionSlot::StartFunc);
  elems();
  customs(SectionSlot::Element);
  data_count();
  customs(SectionSlot::DataCount);
  code();
  customs(SectionSlot::Code);
  datas();
  customs(SectionSlot::Data);
  return ok_;
}

bool write_module(const WasmModule& module, ByteSink& sink) { return ModuleWriter(module, sink).write(); }

std::vector<uint8_t> write_module(const WasmModule& module) {
  VectorSink sink;
  // A vector sink never stops the writing.
  (void)ModuleWriter(module, sink).write();
  return std::move(sink.out);
}

}  // namespace zarvane::wasm
