// WasmModule: arenas and the editing operations.
#include "zarvane/wasm/module.h"

#include "zarvane/wasm/threads.h"
#include "zarvane/wasm/walk.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <stdexcept>

#include "zarvane/wasm/decoder.h"

namespace zarvane::wasm {

// Widens a constant instruction to the form the other instruction code takes. Index and value are
// copied for every op, and the switch then fills the fields that only some immediate kinds have.
Immediates const_immediates(const ConstInstr& c) {
  Immediates imm;
  imm.index = c.index;
  imm.value = c.value;
  switch (op_info(c.op).imm) {
    case ImmKind::V128:
      // The 16 bytes come in two halves: value fills bytes 0 to 7 and high fills bytes 8 to 15,
      // each in the byte order of the host.
      std::memcpy(imm.bytes, &c.value, 8);
      std::memcpy(imm.bytes + 8, &c.high, 8);
      break;
    case ImmKind::HeapType:
      // For this kind the index field carries the bits of a heap type, not a position in some
      // index space.
      imm.type = ValueType::ref(HeapType::from_bits(c.index), true);
      break;
    default:
      // A constant has one index field, so the second index of a pair travels in value and is
      // narrowed back to 32 bits here.
      if (is_index_pair(op_info(c.op).imm)) imm.index2 = static_cast<uint32_t>(c.value);
      break;
  }
  return imm;
}

std::string_view to_string(ExternKind kind) {
  switch (kind) {
    case ExternKind::Func: return "function";
    case ExternKind::Table: return "table";
    case ExternKind::Memory: return "memory";
    case ExternKind::Global: return "global";
    case ExternKind::Tag: return "tag";
  }
  // Reached only if kind holds a value outside the cases above.
  return "item";
}

WasmModule::WasmModule() = default;
WasmModule::~WasmModule() = default;
WasmModule::WasmModule(WasmModule&&) noexcept = default;
WasmModule& WasmModule::operator=(WasmModule&&) noexcept = default;

// Struct types reuse the record of function types: begin is a position in field_pool_ and
// param_count is the number of fields. The span points into the pool, so it must not be kept
// across anything that grows the pool.
std::span<const FieldType> WasmModule::struct_fields(TypeHandle t) const {
  const TypeEntry& e = types_[t.id];
  assert(e.kind == TypeKind::Struct);
  return {field_pool_.data() + e.begin, e.param_count};
}

// Says nothing about deletion: a deleted type still passes, and callers that need a live one test
// the flag themselves.
bool WasmModule::plain_func_type(TypeHandle t) const {
  // The type that the text `(func ...)` names: a group of its own, final,
  // without supertype or descriptor clauses.
  const TypeEntry& e = types_[t.id];
  return e.kind == TypeKind::Func && e.group_size == 1 && e.is_final && !e.super.valid() && !e.descriptor.valid() &&
         !e.describes.valid();
}

uint64_t WasmModule::type_shape_hash(std::span<const ValueType> params, std::span<const ValueType> results) const {
  // Equivalent types hash alike: a concrete reference counts by the
  // canonical type it names.
  uint64_t h = 0xcbf29ce484222325u ^ (uint64_t{params.size()} << 32 | results.size());
  // Each step depends on the hash so far, so order counts. The two list lengths are in the seed
  // because the lists are mixed without a separator: one i32 parameter and one i32 result feed the
  // same value, but start from 1 << 32 and from 1.
  auto mix = [&](uint64_t v) { h = (h ^ v) * 0x100000001b3u; };
  for (std::span<const ValueType> list : {params, results}) {
    for (ValueType t : list) {
      // Bits 40 and 42 hold nullability and exactness, clear of the 32-bit canonical id below
      // them. Bit 41 is set only for types hashed by their own bits.
      if (t.is_ref() && t.heap().concrete())
        mix(uint64_t{t.nullable()} << 40 | uint64_t{t.heap().exact()} << 42 | types_[t.heap().type().id].canonical.id);
      else
        mix(uint64_t{1} << 41 | t.bits());
    }
  }
  // Different shapes may still collide, so users of a bucket compare the lists themselves.
  return h;
}

void WasmModule::index_type(TypeHandle t) {
  if (!plain_func_type(t)) return;
  FuncTypeView v = func_type(t);
  uint64_t h = type_shape_hash(v.params, v.results);
  // Only the first of identical types is indexed, so that a bucket holds
  // distinct shapes however many duplicates a module declares.
  auto [first, last] = type_lookup_.equal_range(h);
  for (auto it = first; it != last; ++it) {
    FuncTypeView o = func_type(TypeHandle(it->second));
    if (same_lists(o, v)) return;
  }
  type_lookup_.emplace(h, t.id);
}

TypeHandle WasmModule::find_or_add_func_type(std::span<const ValueType> params, std::span<const ValueType> results) {
  if (type_lookup_size_ != types_.size()) {
    // Built on first use, and kept up to date by the types added here.
    type_lookup_.clear();
    for (uint32_t i = 0; i < types_.size(); ++i) index_type(TypeHandle(i));
    type_lookup_size_ = types_.size();
  }
  uint64_t hash = type_shape_hash(params, results);
  auto [first, last] = type_lookup_.equal_range(hash);
  bool stale = false;
  for (auto it = first; it != last; ++it) {
    FuncTypeView v = func_type(TypeHandle(it->second));
    if (!same_lists(v, {params, results})) continue;
    if (!types_[it->second].deleted) return TypeHandle(it->second);
    stale = true;  // a later identical type may still be live
  }
  if (stale) {
    for (uint32_t i = 0; i < types_.size(); ++i) {
      if (types_[i].deleted || !plain_func_type(TypeHandle(i))) continue;
      FuncTypeView v = func_type(TypeHandle(i));
      if (same_lists(v, {params, results})) return TypeHandle(i);
    }
  }
  TypeEntry e;
  e.begin = static_cast<uint32_t>(type_pool_.size());
  e.param_count = static_cast<uint32_t>(params.size());
  e.result_count = static_cast<uint32_t>(results.size());
  type_pool_.insert(type_pool_.end(), params.begin(), params.end());
  type_pool_.insert(type_pool_.end(), results.begin(), results.end());
  TypeHandle handle(static_cast<uint32_t>(types_.size()));
  e.canonical = handle;
  e.group = handle.id;
  // An equivalent existing type (equal once concrete references are taken
  // to their canonical types) is the canonical one; equivalent types share
  // a bucket. Representatives count even when deleted: equivalent types
  // that are still live point to them.
  auto same = [&](ValueType a, ValueType b) {
    if (a == b) return true;
    if (!a.is_ref() || !b.is_ref() || a.nullable() != b.nullable()) return false;
    HeapType ha = a.heap(), hb = b.heap();
    if (!ha.concrete() || !hb.concrete() || ha.exact() != hb.exact()) return false;
    return types_[ha.type().id].canonical == types_[hb.type().id].canonical;
  };
  types_.push_back(e);
  uint32_t best = UINT32_MAX;
  for (auto it = first; it != last; ++it) {
    uint32_t i = it->second;
    if (i >= best || types_[i].canonical.id != i) continue;
    FuncTypeView v = func_type(TypeHandle(i));
    if (std::equal(v.params.begin(), v.params.end(), params.begin(), params.end(), same) &&
        std::equal(v.results.begin(), v.results.end(), results.begin(), results.end(), same))
      best = i;
  }
  if (best != UINT32_MAX) types_[handle.id].canonical = TypeHandle(best);
  type_lookup_.emplace(hash, handle.id);
  type_lookup_size_ = types_.size();
  return handle;
}

// Ids ascend and deleted slots are passed over, so a handle keeps its id whatever else is deleted.
// A function whose import was deleted by delete_import is still listed.
std::vector<FuncHandle> WasmModule::function_handles() const {
  std::vector<FuncHandle> out;
  out.reserve(functions_.size());
  for (uint32_t i = 0; i < functions_.size(); ++i)
    if (!function_deleted_[i]) out.emplace_back(i);
  return out;
}

std::vector<FuncHandle> WasmModule::local_function_handles() const {
  std::vector<FuncHandle> out;
  for (uint32_t i = 0; i < functions_.size(); ++i)
    if (!function_deleted_[i] && functions_[i].has_body) out.emplace_back(i);
  return out;
}

void WasmModule::set_import_function_type(FuncHandle f, TypeHandle type) {
  assert(is_imported(f));
  functions_[f.id].type = type;
}

void WasmModule::delete_function(FuncHandle f) {
  Function& fn = functions_[f.id];
  if (fn.import().valid() && !import_deleted_[fn.import().id]) import_deleted_[fn.import().id] = true;
  if (fn.edit != Function::kNoEdit) release_edit(fn);
  function_deleted_[f.id] = true;
}

// Decodes the body on first use and returns the same tree afterwards. Once a tree exists it stands
// for the body, and encoded_body returns nothing. The tree is a heap object of its own, so the
// reference survives growth of edits_, but not the tree being replaced by set_body or dropped by
// delete_function.
Body& WasmModule::body(FuncHandle f) {
  Function& fn = functions_[f.id];
  assert(fn.has_body);
  FunctionEdit& e = edit(fn);
  if (!e.tree) decode_body(f);
  return *e.tree;
}

std::span<const uint8_t> WasmModule::encoded_body(FuncHandle f) const {
  const size_t size = encoded_body_size(f);
  if (size == 0) return {};
  const Function& fn = functions_[f.id];
  if (fn.settled_) return settled_code(fn);
  return input_.subspan(fn.code_begin, size);
}

std::span<const uint8_t> WasmModule::settled_code(const Function& fn) const {
  assert(fn.settled_);
  return settled_store_.code(fn.code_begin, fn.code_end - fn.code_begin);
}

std::unique_ptr<Body> WasmModule::settle_body(FuncHandle f, const SettledBody& settled) {
  // settle_bodies expects an edit record to exist already, as its tasks run side by side and must
  // not grow edits_.
  edit(functions_[f.id]);
  std::unique_ptr<Body> tree;
  const SettledBody* one = &settled;
  settle_bodies(std::span(&f, 1), std::span(&one, 1), std::span(&tree, 1));
  return tree;
}

void WasmModule::settle_bodies(std::span<const FuncHandle> fns, std::span<const SettledBody* const> bodies,
                               std::span<std::unique_ptr<Body>> trees, std::span<const SettledBody::Size> sizes) {
  // Where each body's code, locals and facts go, found here; the copying
  // is side by side. Bodies follow one another in the settled code's
  // blocks, allocated rarely: one allocation per body costs as much as
  // encoding it.
  const auto n = static_cast<uint32_t>(fns.size());
  std::vector<size_t> at(2 * size_t{n});  // locals, facts
  // The code and locals the bodies replace are free for theirs, or later
  // ones.
  free_replaced(fns);
  assert(sizes.empty() || sizes.size() == n);
  auto size_of = [&](uint32_t i) { return sizes.empty() ? bodies[i]->size() : sizes[i]; };
  size_t code = 0, locals = local_types_.size(), facts = fact_pool_.size();
  for (uint32_t i = 0; i < n; ++i) {
    const SettledBody::Size b = size_of(i);
    const Function& fn = functions_[fns[i].id];
    assert(fn.has_body && fn.edit != Function::kNoEdit);
    assert(b.locals >= fn.param_count && b.code > 0);
    if (std::optional<uint32_t> free = take_free_locals(b.locals)) {
      at[2 * i] = *free;
    } else {
      at[2 * i] = locals;
      locals += b.locals;
    }
    code += b.code;
    // The facts take the place of the old ones where they fit (the same
    // calls, as a rule): that place is the function's alone.
    if (b.facts <= size_t{fn.func_refs_count} + fn.uses_count) {
      at[2 * i + 1] = fn.facts_begin;
    } else {
      at[2 * i + 1] = facts;
      facts += b.facts;
    }
  }
  std::vector<SettledCode::Place> places(n);
  const size_t placed = code;
  for (uint32_t i = 0; i < n; ++i) {
    const size_t size = size_of(i).code;
    places[i] = settled_store_.place(size, code);
    code -= size;
  }
  settled_store_.trim(placed);
  local_types_.resize(locals);
  fact_pool_.resize(facts);
  // Each task writes only its functions' records and edits, and its own
  // parts of the lists sized above. The edits, with the lists of the old
  // locals, go back for the next functions: emptied here, by the task that
  // has them in its cache, and listed as free below, in order.
  std::vector<uint32_t> released(2 * size_t{n});
  // Tasks of a few hundred bodies, so that each fills fresh pages of its
  // own (with tasks of a few dozen, threads met on the same new pages); a
  // task a thread where there are enough, so that a thread copies about
  // the bodies it settled in the run before (of 16-body tasks, shared out
  // in stretches): the next batch's settling writes there again, and
  // lines another core read must be taken back from it first.
  const uint32_t per_task = std::max(256u, (n + thread_count() - 1) / thread_count());
  parallel_for_each(n, per_task, [&](uint32_t i, uint32_t) {
    const SettledBody& b = *bodies[i];
    assert(sizes.empty() || (sizes[i].code == b.code.size() && sizes[i].locals == b.locals.size() &&
                             sizes[i].facts == b.facts.size()));
    Function& fn = functions_[fns[i].id];
    FunctionEdit& e = edits_[fn.edit];
    trees[i] = std::move(e.tree);
    released[2 * i] = fn.edit;
    released[2 * i + 1] = e.locals;
    if (e.locals != kNoLocals) empty_edit_locals(edit_locals_[e.locals]);
    e.locals = kNoLocals;
    fn.edit = Function::kNoEdit;
    std::memcpy(places[i].data, b.code.data(), b.code.size());
    fn.settled_ = true;
    fn.code_begin = places[i].offset;
    fn.code_end = fn.code_begin + static_cast<uint32_t>(b.code.size());
    // The facts no longer are those the reader found.
    fn.body_replaced_ = true;
    fn.first_local = static_cast<uint32_t>(at[2 * i]);
    std::copy(b.locals.begin(), b.locals.end(), local_types_.begin() + static_cast<std::ptrdiff_t>(at[2 * i]));
    fn.declared_count = static_cast<uint16_t>(b.locals.size() - fn.param_count);
    fn.facts_begin = static_cast<uint32_t>(at[2 * i + 1]);
    std::copy(b.facts.begin(), b.facts.end(), fact_pool_.begin() + static_cast<std::ptrdiff_t>(at[2 * i + 1]));
    fn.func_refs_count = b.func_refs;
    fn.uses_count = static_cast<uint32_t>(b.facts.size()) - b.func_refs;
    fn.has_ref_func = b.has_ref_func;
    fn.canonical = true;  // encoded in shortest forms
  });
  // Last first: slots are taken from the back, so that the next batch's
  // first function gets this batch's first function's slots, which the
  // same thread had (parallel_for keeps stretches of tasks to their
  // threads) and emptied here.
  for (uint32_t i = n; i-- > 0;) {
    if (released[2 * i + 1] != kNoLocals) free_edit_locals_.push_back(released[2 * i + 1]);
    free_edits_.push_back(released[2 * i]);
  }
  // Names of the old locals go to the new ones, whose ids only grow: each
  // is appended.
  if (names_.locals.empty()) return;
  for (uint32_t i = 0; i < n; ++i) {
    const std::vector<LocalHandle>& listed = bodies[i]->listed;
    for (size_t k = 0; k < listed.size(); ++k)
      if (std::optional<std::string_view> name = names_.locals.get(listed[k].id))
        names_.locals.set(static_cast<uint32_t>(at[2 * i] + k), *name);
  }
}

std::optional<uint32_t> WasmModule::take_free_locals(uint32_t count) {
  // In order, as they were freed: a run too short for the next function
  // is given up (the next is about as large).
  for (; first_free_local_ < free_locals_.size(); ++first_free_local_) {
    auto& [begin, end] = free_locals_[first_free_local_];
    if (end - begin < count) continue;
    begin += count;
    return begin - count;
  }
  return std::nullopt;
}

void WasmModule::free_replaced(std::span<const FuncHandle> fns) {
  // A local's name is found by its id: where locals have names, the ids
  // of old locals stay theirs.
  const bool locals_free = names_.locals.empty();
  for (FuncHandle f : fns) {
    const Function& fn = functions_[f.id];
    // A body of the pass's own has neither code nor locals of its own
    // (its parameters are given).
    if (fn.code_end == fn.code_begin) continue;
    const uint32_t begin = fn.first_local, end = begin + fn.param_count + fn.declared_count;
    if (locals_free && end > begin) {
      if (first_free_local_ < free_locals_.size() && free_locals_.back().second == begin)
        free_locals_.back().second = end;
      else
        free_locals_.emplace_back(begin, end);
    }
    // One settled before has no code in the input.
    if (fn.settled_) continue;
    const bool follows = last_freed_.valid() && f.id == last_freed_.id + 1 && last_freed_end_ <= fn.code_begin;
    settled_store_.free_input(follows ? last_freed_end_ : fn.code_begin, fn.code_end);
    last_freed_ = f;
    last_freed_end_ = fn.code_end;
  }
}

// The signature becomes the type of the entry sequence, from which set_body later takes the
// function's type. This may append a type to the module.
Body WasmModule::make_body(std::span<const ValueType> params, std::span<const ValueType> results) {
  return Body(BlockType(find_or_add_func_type(params, results)));
}

void WasmModule::set_body(FuncHandle f, Body body) {
  Function& fn = functions_[f.id];
  assert(fn.has_body);
  BlockType entry = body.seq_type(body.entry());
  assert(entry.is_func());
  fn.type = entry.func_type();
  edit(fn).tree = std::make_unique<Body>(std::move(body));
  fn.body_replaced_ = true;
}

FuncHandle WasmModule::add_function(TypeHandle type, std::span<const LocalHandle> params,
                                    std::span<const LocalHandle> locals, Body body) {
  Function fn;
  fn.type = type;
  fn.has_body = true;
  fn.first_local = 0;
  // No valid function has more parameters than its record holds.
  if (params.size() > Function::kMostParams) throw std::length_error("too many parameters for a function");
  fn.param_count = static_cast<uint16_t>(params.size());
  EditLocals& l = edit_locals(fn);
  l.param_overrides.assign(params.begin(), params.end());
  l.added_locals.assign(locals.begin(), locals.end());
  edit(fn).tree = std::make_unique<Body>(std::move(body));
  functions_.push_back(std::move(fn));
  function_deleted_.push_back(false);
  return FuncHandle(static_cast<uint32_t>(functions_.size() - 1));
}

FuncHandle WasmModule::add_imported_function(std::string_view module, std::string_view name, TypeHandle type) {
  FuncHandle handle(static_cast<uint32_t>(functions_.size()));
  Import imp;
  imp.module = intern(module);
  imp.name = intern(name);
  imp.kind = ExternKind::Func;
  imp.item = handle.id;
  imports_.push_back(imp);
  import_deleted_.push_back(false);
  Function fn;
  fn.type = type;
  fn.set_import(ImportHandle(static_cast<uint32_t>(imports_.size() - 1)));
  functions_.push_back(std::move(fn));
  function_deleted_.push_back(false);
  return handle;
}

// Reports direct calls, tail calls and ref.func in code order. The function must have a tree,
// which is dereferenced unchecked. The scratch is one per thread, so threads may walk at once, but
// a visitor that started another such walk would share it with this one.
void WasmModule::visit_tree_func_refs(FuncHandle fn, FuncRefVisitor visitor, void* context) const {
  struct Refs {
    FuncRefVisitor visitor;
    void* context;
    void visit(SeqHandle, uint32_t, const Instr& in) {
      if (in.op == Op::Call || in.op == Op::ReturnCall || in.op == Op::RefFunc)
        visitor(context, in.op, Body::func_of(in));
    }
  };
  thread_local CodeOrderScratch scratch;
  Refs refs{visitor, context};
  walk_code_order(*tree_of(functions_[fn.id]), refs, scratch);
}

// The new local belongs to no function until it is attached or passed to add_function; only its
// type is recorded.
LocalHandle WasmModule::add_local(ValueType type) {
  local_types_.push_back(type);
  return LocalHandle(static_cast<uint32_t>(local_types_.size() - 1));
}

LocalHandle WasmModule::add_local(FuncHandle f, ValueType type) {
  LocalHandle l = add_local(type);
  attach_local(f, l);
  return l;
}

void WasmModule::attach_local(FuncHandle f, LocalHandle l) { edit_locals(functions_[f.id]).added_locals.push_back(l); }

LocalHandle WasmModule::reserve_locals(FuncHandle f, uint32_t count) {
  const auto first = static_cast<uint32_t>(local_types_.size());
  if (count == 0) return LocalHandle(first);
  local_types_.resize(size_t{first} + count);
  edit_locals(functions_[f.id]);
  return LocalHandle(first);
}

WasmModule::EditLocals& WasmModule::edit_locals(Function& fn) {
  FunctionEdit& e = edit(fn);
  if (e.locals == kNoLocals) e.locals = take_slot(edit_locals_, free_edit_locals_);
  return edit_locals_[e.locals];
}

void WasmModule::release_edit(Function& fn) {
  FunctionEdit& e = edits_[fn.edit];
  release_edit_locals(e);
  e.tree.reset();
  free_edits_.push_back(fn.edit);
  fn.edit = Function::kNoEdit;
}

void WasmModule::empty_edit_locals(EditLocals& l) {
  // Short lists keep their storage for the next function; long ones go.
  auto empty = [](std::vector<LocalHandle>& v) {
    if (v.capacity() > 64)
      std::vector<LocalHandle>().swap(v);
    else
      v.clear();
  };
  empty(l.param_overrides);
  empty(l.added_locals);
}

void WasmModule::release_edit_locals(FunctionEdit& e) {
  if (e.locals == kNoLocals) return;
  empty_edit_locals(edit_locals_[e.locals]);
  free_edit_locals_.push_back(e.locals);
  e.locals = kNoLocals;
}

LocalHandle WasmModule::param(FuncHandle f, uint32_t i) const {
  const Function& fn = functions_[f.id];
  if (params_replaced(fn)) return edit_locals_of(fn)->param_overrides[i];
  return LocalHandle(fn.first_local + i);
}

std::vector<LocalHandle> WasmModule::params(FuncHandle f) const {
  std::vector<LocalHandle> out;
  for (uint32_t i = 0; i < functions_[f.id].param_count; ++i) out.push_back(param(f, i));
  return out;
}

void WasmModule::replace_param(FuncHandle f, uint32_t i, LocalHandle replacement) {
  Function& fn = functions_[f.id];
  EditLocals& e = edit_locals(fn);
  if (e.param_overrides.empty())
    for (uint32_t k = 0; k < fn.param_count; ++k) e.param_overrides.emplace_back(fn.first_local + k);
  LocalHandle old = e.param_overrides[i];
  e.param_overrides[i] = replacement;
  e.added_locals.push_back(old);
}

std::vector<LocalHandle> WasmModule::locals(FuncHandle f) const {
  std::vector<LocalHandle> out;
  locals(f, out);
  return out;
}

void WasmModule::locals(FuncHandle f, std::vector<LocalHandle>& out) const {
  const Function& fn = functions_[f.id];
  std::span<const LocalHandle> added = added_locals_of(fn);
  out.clear();
  out.reserve(fn.param_count + fn.declared_count + added.size());
  for (uint32_t i = 0; i < fn.param_count; ++i) out.push_back(param(f, i));
  // Declared locals follow the original parameters in the run even if some were replaced. With
  // first_local 10, two parameters of which the second is now 25, and one declared local, the list
  // is 10, 25, 12, then the added 11.
  for (uint32_t k = 0; k < fn.declared_count; ++k) out.emplace_back(fn.first_local + fn.param_count + k);
  out.insert(out.end(), added.begin(), added.end());
}

TableHandle WasmModule::add_table(ValueType elem, Limits limits) {
  Table t;
  t.elem = elem;
  t.limits = limits;
  tables_.push_back(std::move(t));
  // The deletion flags are indexed by the same ids as the items, so both lists must grow together.
  // The other add functions keep the same rule.
  table_deleted_.push_back(false);
  return TableHandle(static_cast<uint32_t>(tables_.size() - 1));
}

GlobalHandle WasmModule::add_global(ValueType type, bool is_mutable, ConstExpr init) {
  Global g;
  g.type = type;
  g.is_mutable = is_mutable;
  g.init = std::move(init);
  globals_.push_back(std::move(g));
  global_deleted_.push_back(false);
  return GlobalHandle(static_cast<uint32_t>(globals_.size() - 1));
}

std::vector<ImportHandle> WasmModule::import_handles() const {
  std::vector<ImportHandle> out;
  for (uint32_t i = 0; i < imports_.size(); ++i)
    if (!import_deleted_[i]) out.emplace_back(i);
  return out;
}

// Searches in id order and returns the first live match, as several imports may share both names.
// Without a match the handle is a default one.
ImportHandle WasmModule::find_import(std::string_view module, std::string_view name) const {
  for (uint32_t i = 0; i < imports_.size(); ++i)
    if (!import_deleted_[i] && imports_[i].module == module && imports_[i].name == name) return ImportHandle(i);
  return ImportHandle();
}

void WasmModule::delete_import(ImportHandle i) {
  import_deleted_[i.id] = true;
  const Import& imp = imports_[i.id];
  switch (imp.kind) {
    case ExternKind::Func: functions_[imp.item].set_import(ImportHandle()); break;
    case ExternKind::Table: table_deleted_[imp.item] = true; break;
    case ExternKind::Memory: memory_deleted_[imp.item] = true; break;
    case ExternKind::Global: global_deleted_[imp.item] = true; break;
    case ExternKind::Tag: tag_deleted_[imp.item] = true; break;
  }
}

void WasmModule::restore_import(ImportHandle i) {
  const Import& imp = imports_[i.id];
  assert(imp.kind == ExternKind::Func && !function_deleted_[imp.item]);
  import_deleted_[i.id] = false;
  functions_[imp.item].set_import(i);
}

std::vector<ExportHandle> WasmModule::export_handles() const {
  std::vector<ExportHandle> out;
  for (uint32_t i = 0; i < exports_.size(); ++i)
    if (!export_deleted_[i]) out.emplace_back(i);
  return out;
}

ExportHandle WasmModule::find_export(std::string_view name) const {
  for (uint32_t i = 0; i < exports_.size(); ++i)
    if (!export_deleted_[i] && exports_[i].name() == name) return ExportHandle(i);
  return ExportHandle();
}

ExportHandle WasmModule::add_export(std::string_view name, ExternKind kind, uint32_t item) {
  exports_.push_back(Export{intern(name), kind, item});
  export_deleted_.push_back(false);
  return ExportHandle(static_cast<uint32_t>(exports_.size() - 1));
}

void WasmModule::delete_export(ExportHandle e) { export_deleted_[e.id] = true; }

ElemHandle WasmModule::add_elem(ElemSegment segment) {
  elems_.push_back(std::move(segment));
  elem_deleted_.push_back(false);
  return ElemHandle(static_cast<uint32_t>(elems_.size() - 1));
}

// Later sections move down by one, so a caller removing several by index should start with the
// highest. The payload is read before erase, as the entry is gone afterwards.
std::span<const uint8_t> WasmModule::remove_custom_section(uint32_t index) {
  std::span<const uint8_t> payload = customs_[index].payload;
  customs_.erase(customs_.begin() + index);
  return payload;
}

void WasmModule::add_custom_section(std::string_view name, std::span<const uint8_t> payload, SectionSlot after) {
  customs_.push_back(CustomSection{intern(name), intern_bytes(payload), after, next_custom_order_++});
}

// The view returned must outlive later additions, so strings_ has to be a container that leaves
// its elements in place: a short string keeps its characters inside the string object.
std::string_view WasmModule::intern(std::string_view text) {
  strings_.emplace_back(text);
  return strings_.back();
}

std::span<const uint8_t> WasmModule::intern_bytes(std::span<const uint8_t> bytes) {
  blobs_.emplace_back(bytes.begin(), bytes.end());
  return blobs_.back();
}

size_t WasmModule::memory_bytes() const {
  // The fact pool and the locals are reserved for the most they could hold
  // (or will), and only what they hold is ever written: their sizes are
  // what they take.
  size_t n = input_.size() + types_.capacity() * sizeof(TypeEntry) + type_pool_.capacity() * sizeof(ValueType) +
             field_pool_.capacity() * sizeof(FieldType) +
             functions_.capacity() * sizeof(Function) + local_types_.size() * sizeof(ValueType) +
             fact_pool_.size() * sizeof(uint32_t) + edits_.capacity() * sizeof(FunctionEdit) +
             free_edits_.capacity() * sizeof(uint32_t);
  for (const FunctionEdit& e : edits_)
    if (e.tree) n += e.tree->memory_bytes();
  n += edit_locals_.capacity() * sizeof(EditLocals) + free_edit_locals_.capacity() * sizeof(uint32_t);
  for (const EditLocals& l : edit_locals_)
    n += (l.added_locals.capacity() + l.param_overrides.capacity()) * sizeof(LocalHandle);
  for (const ElemSegment& e : elems_) n += e.funcs.capacity() * sizeof(FuncHandle) + e.exprs.capacity() * sizeof(ConstExpr);
  for (const std::unique_ptr<Body>& tree : spare_trees_) n += tree->memory_bytes();
  return n + settled_store_.owned_bytes();
}

}  // namespace zarvane::wasm
