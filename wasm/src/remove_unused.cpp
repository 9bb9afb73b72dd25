// Removal of unused items: mark what the roots reach, delete the rest.
#include "zarvane/wasm/remove_unused.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "zarvane/trace/trace.h"
#include "zarvane/wasm/threads.h"
#include "zarvane/wasm/walk.h"

namespace zarvane::wasm {

class UnusedItemRemover {
 public:
  explicit UnusedItemRemover(WasmModule& m) : m_(m) {}
  void run();

 private:
  void func(uint32_t id) { mark(funcs_, func_work_, id); }
  void table(uint32_t id) { mark(tables_, table_work_, id); }
  void global(uint32_t id) { mark(globals_, global_work_, id); }
  void elem(uint32_t id) { mark(elems_, elem_work_, id); }
  void data(uint32_t id) { mark(datas_, data_work_, id); }
  void memory(uint32_t id) {
    if (id < memories_.size()) memories_[id] = true;
  }
  void tag(uint32_t id) {
    if (id < tags_.size() && !tags_[id]) {
      tags_[id] = true;
      type(m_.tags_[id].type.id);
    }
  }
  // A type keeps its whole recursion group.
  void type(uint32_t id) {
    if (id >= types_.size() || types_[id]) return;
    RecGroup g = m_.rec_group(TypeHandle(id));
    for (uint32_t k = 0; k < g.size; ++k) mark(types_, type_work_, g.first.id + k);
  }
  // What a type refers to.
  void defined_type(TypeHandle t);
  // The defined type a value type refers to, if any.
  static std::optional<uint32_t> referred_type(ValueType t) {
    if (t.is_ref() && t.heap().concrete()) return t.heap().type().id;
    return std::nullopt;
  }
  void value_type(ValueType t) {
    if (std::optional<uint32_t> id = referred_type(t)) type(*id);
  }
  void block_type(BlockType b) {
    if (b.is_func()) type(b.func_type().id);
    else if (b.is_value()) value_type(b.value());
  }
  void expr(const ConstExpr& e);
  void index(IndexSpace space, uint32_t id);
  void instr(Op op, const Immediates& imm);
  // What function `id` names: its type, the types of its locals and, from
  // an encoded body, the items it uses (item(space, id)) and the functions
  // it calls or refers to (func(id)). False for a body with a tree, whose
  // items the tree walk finds.
  template <class Item, class Func>
  bool function_items(uint32_t id, Item&& item, Func&& func) const;
  void body(uint32_t f);
  void tree(const Body& b);
  // The work list's encoded bodies, side by side; see run.
  void bodies_side_by_side();
  // Once everything reached is marked: the declarative segments that stay.
  void keep_declarations();
  // Whether an item other than a function is marked already (out of
  // range counts as marked: marking passes over it).
  bool marked(IndexSpace space, uint32_t id) const {
    auto in = [id](const std::vector<uint8_t>& set) { return id >= set.size() || set[id] != 0; };
    switch (space) {
      case IndexSpace::Table: return in(tables_);
      case IndexSpace::Memory: return in(memories_);
      case IndexSpace::Global: return in(globals_);
      case IndexSpace::Type: return in(types_);
      case IndexSpace::Tag: return in(tags_);
      case IndexSpace::Data: return in(datas_);
      case IndexSpace::Elem: return in(elems_);
      default: return false;
    }
  }

  static void mark(std::vector<uint8_t>& set, std::vector<uint32_t>& work, uint32_t id) {
    if (id < set.size() && !set[id]) {
      set[id] = true;
      work.push_back(id);
    }
  }

  // Work lists at least this long are worked side by side.
  static constexpr size_t kSideBySide = 4096;

  WasmModule& m_;
  // Bytes, not bits: a module of many functions marks each several times.
  std::vector<uint8_t> funcs_, tables_, memories_, globals_, tags_, elems_, datas_, types_;
  std::vector<uint32_t> func_work_, table_work_, global_work_, elem_work_, data_work_, type_work_;
};

void UnusedItemRemover::defined_type(TypeHandle t) {
  // A struct and its descriptor name each other; type() returns at once for a marked type, so
  // following both links does not loop.
  if (m_.supertype(t).valid()) type(m_.supertype(t).id);
  if (m_.descriptor(t).valid()) type(m_.descriptor(t).id);
  if (m_.described(t).valid()) type(m_.described(t).id);
  switch (m_.type_kind(t)) {
    case TypeKind::Func: {
      FuncTypeView v = m_.func_type(t);
      for (ValueType p : v.params) value_type(p);
      for (ValueType r : v.results) value_type(r);
      break;
    }
    case TypeKind::Struct:
      for (const FieldType& f : m_.struct_fields(t)) value_type(f.type());
      break;
    case TypeKind::Array:
      value_type(m_.array_field(t).type());
      break;
  }
}

void UnusedItemRemover::expr(const ConstExpr& e) {
  for (uint32_t i = 0; i < e.size(); ++i) instr(e[i].op, const_immediates(e[i]));
}

void UnusedItemRemover::index(IndexSpace space, uint32_t id) {
  switch (space) {
    case IndexSpace::Func: func(id); break;
    case IndexSpace::Table: table(id); break;
    case IndexSpace::Memory: memory(id); break;
    case IndexSpace::Global: global(id); break;
    case IndexSpace::Type: type(id); break;
    case IndexSpace::Tag: tag(id); break;
    case IndexSpace::Data: data(id); break;
    case IndexSpace::Elem: elem(id); break;
    // These are resolved within a function or a type, so there is no module item to mark.
    case IndexSpace::Local:
    case IndexSpace::Label:
    case IndexSpace::Field: break;
  }
}

void UnusedItemRemover::instr(Op op, const Immediates& imm) {
  for_each_index(op, imm, [&](IndexSpace space, uint32_t id) { index(space, id); });
}

template <class Item, class Func>
bool UnusedItemRemover::function_items(uint32_t id, Item&& item, Func&& func) const {
  FuncHandle f(id);
  const Function& fn = m_.functions_[id];
  item(IndexSpace::Type, fn.type.id);
  if (!fn.has_body) return true;
  m_.for_each_local(f, [&](LocalHandle l) {
    if (std::optional<uint32_t> t = referred_type(m_.local_type(l))) item(IndexSpace::Type, *t);
  });
  // An encoded body's items are known from reading it.
  if (!m_.for_each_encoded_use(f, item)) return false;
  m_.for_each_func_ref(f, [&](Op, FuncHandle g) { func(g.id); });
  return true;
}

void UnusedItemRemover::body(uint32_t id) {
  const bool encoded = function_items(
      id, [&](IndexSpace space, uint32_t i) { index(space, i); }, [&](uint32_t g) { func(g); });
  if (!encoded) tree(*m_.tree_of(m_.functions_[id]));
}

// Each task marks the functions its bodies call by an atomic exchange of
// their mark, and lists those it marked first for the next round; every
// other item a body names is listed and marked afterwards, in order (type
// marks take whole recursion groups, tags their types). What is marked in
// the end does not depend on the order. Bodies with trees stay on the work
// list, for the walk in order.
void UnusedItemRemover::bodies_side_by_side() {
  while (func_work_.size() >= kSideBySide) {
    std::vector<uint32_t> round;
    std::vector<uint32_t> trees;
    round.swap(func_work_);
    for (uint32_t id : round)
      if (m_.tree_of(m_.functions_[id])) trees.push_back(id);
    if (trees.size() == round.size()) {
      func_work_.swap(round);
      return;
    }
    struct Found {
      std::vector<uint32_t> funcs;
      std::vector<std::pair<IndexSpace, uint32_t>> items;
    };
    std::vector<Found> found(thread_count());
    parallel_for_each(static_cast<uint32_t>(round.size()), 256, [&](uint32_t i, uint32_t worker) {
      const uint32_t id = round[i];
      const Function& fn = m_.functions_[id];
      if (m_.function_deleted_[id] || m_.tree_of(fn)) return;
      Found& out = found[worker];
      // Only the function marks change during the round: the others are
      // read to list only what is new.
      auto note = [&](IndexSpace space, uint32_t item) {
        if (!marked(space, item)) out.items.emplace_back(space, item);
      };
      function_items(id, note, [&](uint32_t g) {
        if (g >= funcs_.size()) return;
        // Most calls name functions marked long before: a plain read of the
        // mark first keeps its cache line shared.
        std::atomic_ref<uint8_t> mark(funcs_[g]);
        if (mark.load(std::memory_order_relaxed) == 0 && mark.exchange(1, std::memory_order_relaxed) == 0)
          out.funcs.push_back(g);
      });
    });
    func_work_ = std::move(trees);
    for (const Found& f : found) {
      func_work_.insert(func_work_.end(), f.funcs.begin(), f.funcs.end());
      for (auto [space, item] : f.items) index(space, item);
    }
  }
}

namespace {

// Whether instructions of the kind name module items (not only locals,
// labels or constants).
constexpr bool names_items(ImmKind kind) {
  // These are the eight spaces index() acts on. The two lists must agree: tree() skips a kind that
  // yields false here, and its items would then be deleted while in use.
  for (IndexSpace s : {IndexSpace::Func, IndexSpace::Table, IndexSpace::Memory, IndexSpace::Global,
                       IndexSpace::Type, IndexSpace::Tag, IndexSpace::Data, IndexSpace::Elem})
    if (names_space(kind, s)) return true;
  return false;
}

struct ItemKinds {
  bool names[kImmKindCount] = {};
  constexpr ItemKinds() {
    for (uint32_t k = 0; k < kImmKindCount; ++k) names[k] = names_items(static_cast<ImmKind>(k));
  }
};
constexpr ItemKinds kItemKinds;

}  // namespace

void UnusedItemRemover::tree(const Body& b) {
  // Most instructions name no item and are passed over by their kind; a
  // single index is read from the instruction without unpacking it.
  for (uint32_t s = 0; s < b.seq_count(); ++s) {
    for (const Instr& in : b.instrs(SeqHandle(s))) {
      const ImmKind kind = op_info(in.op).imm;
      if (!kItemKinds.names[static_cast<uint32_t>(kind)]) continue;
      if (is_single_index(kind)) {
        index(imm_indices(kind).first, Body::index_of(in));
        continue;
      }
      // A memory access names just its memory, which is marked directly without unpacking the
      // offset and alignment.
      if (kind == ImmKind::MemArg || kind == ImmKind::AtomicMemArg || kind == ImmKind::MemArgLane) {
        memory(b.memory_of(in));
        continue;
      }
      instr(in.op, b.unpack(in));
    }
  }
}

// A declarative segment that no code names only declares functions that
// ref.func may name: it keeps none alive. It stays, in its place and with
// its name, while it declares a function that stays, and then lists only
// those; one that declares none goes. The writer declares whatever ref.func
// names and nothing declares.
void UnusedItemRemover::keep_declarations() {
  for (uint32_t i = 0; i < m_.elems_.size(); ++i) {
    ElemSegment& s = m_.elems_[i];
    if (m_.elem_deleted_[i] || elems_[i] || s.mode != SegmentMode::Declarative) continue;
    std::erase_if(s.funcs, [&](FuncHandle f) { return !funcs_[f.id]; });
    std::erase_if(s.exprs, [&](const ConstExpr& e) {
      return e.size() != 1 || e[0].op != Op::RefFunc || e[0].index >= funcs_.size() || !funcs_[e[0].index];
    });
    if (s.size() == 0) continue;
    elems_[i] = true;
    value_type(s.type);
  }
  while (!type_work_.empty()) {
    uint32_t id = type_work_.back();
    type_work_.pop_back();
    defined_type(TypeHandle(id));
  }
}

void UnusedItemRemover::run() {
  funcs_.assign(m_.functions_.size(), false);
  tables_.assign(m_.tables_.size(), false);
  memories_.assign(m_.memories_.size(), false);
  globals_.assign(m_.globals_.size(), false);
  tags_.assign(m_.tags_.size(), false);
  elems_.assign(m_.elems_.size(), false);
  datas_.assign(m_.datas_.size(), false);
  types_.assign(m_.types_.size(), false);

  for (uint32_t i = 0; i < m_.exports_.size(); ++i) {
    if (m_.export_deleted_[i]) continue;
    const Export& e = m_.exports_[i];
    switch (e.kind) {
      case ExternKind::Func: func(e.item); break;
      case ExternKind::Table: table(e.item); break;
      case ExternKind::Memory: memory(e.item); break;
      case ExternKind::Global: global(e.item); break;
      case ExternKind::Tag: tag(e.item); break;
    }
  }
  if (m_.start_) func(m_.start_->id);
  for (uint32_t i = 0; i < m_.elems_.size(); ++i)
    if (!m_.elem_deleted_[i] && m_.elems_[i].mode == SegmentMode::Active) elem(i);
  for (uint32_t i = 0; i < m_.datas_.size(); ++i)
    if (!m_.data_deleted_[i] && m_.datas_[i].mode == SegmentMode::Active) data(i);

  bool more = true;
  while (more) {
    more = false;
    // Many functions to look at (a module of many exported functions):
    // their encoded bodies side by side first.
    if (func_work_.size() >= kSideBySide && thread_count() > 1) {
      bodies_side_by_side();
      more = true;
    }
    while (!func_work_.empty()) {
      uint32_t id = func_work_.back();
      func_work_.pop_back();
      // The next ones taken, ahead (see prefetch_trees_after).
      const size_t left = m_.trees_worth_prefetching() ? func_work_.size() : 0;
      if (left >= 12) m_.prefetch_edit(FuncHandle(func_work_[left - 12]));
      if (left >= 8) m_.prefetch_tree_record(FuncHandle(func_work_[left - 8]));
      if (left >= 4) m_.prefetch_tree_code(FuncHandle(func_work_[left - 4]));
      if (m_.function_deleted_[id]) continue;
      body(id);
      more = true;
    }
    while (!table_work_.empty()) {
      const Table& t = m_.tables_[table_work_.back()];
      table_work_.pop_back();
      value_type(t.elem);
      if (t.init) expr(*t.init);
      more = true;
    }
    while (!global_work_.empty()) {
      const Global& g = m_.globals_[global_work_.back()];
      global_work_.pop_back();
      value_type(g.type);
      expr(g.init);
      more = true;
    }
    while (!elem_work_.empty()) {
      const ElemSegment& s = m_.elems_[elem_work_.back()];
      elem_work_.pop_back();
      value_type(s.type);
      if (s.mode == SegmentMode::Active) {
        table(s.table.id);
        expr(s.offset);
      }
      for (FuncHandle f : s.funcs) func(f.id);
      for (const ConstExpr& e : s.exprs) expr(e);
      more = true;
    }
    while (!data_work_.empty()) {
      const DataSegment& d = m_.datas_[data_work_.back()];
      data_work_.pop_back();
      if (d.mode == SegmentMode::Active) {
        memory(d.memory.id);
        expr(d.offset);
      }
      more = true;
    }
    while (!type_work_.empty()) {
      uint32_t id = type_work_.back();
      type_work_.pop_back();
      defined_type(TypeHandle(id));
      more = true;
    }
  }

  keep_declarations();

  auto sweep = [](const std::vector<uint8_t>& live, std::vector<bool>& deleted) {
    uint32_t n = 0;
    for (size_t i = 0; i < live.size(); ++i)
      if (!live[i] && !deleted[i]) {
        deleted[i] = true;
        ++n;
      }
    return n;
  };
  for (uint32_t i = 0; i < m_.functions_.size(); ++i) {
    if (!funcs_[i] && !m_.function_deleted_[i]) m_.delete_function(FuncHandle(i));
  }
  uint32_t removed = sweep(tables_, m_.table_deleted_) + sweep(memories_, m_.memory_deleted_) +
                     sweep(globals_, m_.global_deleted_) + sweep(tags_, m_.tag_deleted_) +
                     sweep(elems_, m_.elem_deleted_) + sweep(datas_, m_.data_deleted_);
  for (uint32_t i = 0; i < m_.types_.size(); ++i)
    if (!types_[i]) m_.types_[i].deleted = true;
  // Imports of deleted items go with them.
  for (uint32_t i = 0; i < m_.imports_.size(); ++i) {
    if (m_.import_deleted_[i]) continue;
    const Import& imp = m_.imports_[i];
    bool gone = false;
    switch (imp.kind) {
      case ExternKind::Func: gone = m_.function_deleted_[imp.item]; break;
      case ExternKind::Table: gone = m_.table_deleted_[imp.item]; break;
      case ExternKind::Memory: gone = m_.memory_deleted_[imp.item]; break;
      case ExternKind::Global: gone = m_.global_deleted_[imp.item]; break;
      case ExternKind::Tag: gone = m_.tag_deleted_[imp.item]; break;
    }
    if (gone) m_.import_deleted_[i] = true;
  }
  ZARVANE_EVENT(trace::Level::Debug, "zarvane::wasm::remove_unused", "removed unused items",
                trace::field("items", removed));
}

void remove_unused_items(WasmModule& module) { UnusedItemRemover(module).run(); }

}  // namespace zarvane::wasm
