// Validation of the module-level items after edits: every item that holds a
// type or a constant expression is checked against the module as it is now
// (a function that was given a new type may no longer fit a global, table or
// segment that names it). Constant expressions are encoded with handle ids
// as indices and checked by the reader's validator.
#include <string>

#include "code_validator.h"
#include "encoder.h"
#include "zarvane/wasm/validate.h"

namespace zarvane::wasm {

namespace {

// Walks the module's types, globals, tables, segments and start function in turn and stops at the
// first item that no longer fits. The constructor gives each live global its position, then run()
// visits the items and hands their types to type(), their constant expressions to expr() and their
// subtype questions to fits(). These helpers share one error slot: on false the message is in
// error_, and run() returns it. Deleted items are skipped, but a live item that names a deleted
// one is an error.
class ItemValidator {
 public:
  explicit ItemValidator(const WasmModule& m) : m_(m) {
    cx_.module = &m;
    cx_.after_read = true;
    validator_ = std::make_unique<CodeValidator>(cx_);
    // Globals in the order the writer gives them indices: imported ones
    // first; an initialiser may read only globals before its own.
    position_.assign(m.global_slots(), UINT32_MAX);
    // The counter runs on through both loops, so defined globals follow the imported ones. With
    // slot 0 defined, slot 1 imported and slot 2 deleted, position_ becomes 1, 0, UINT32_MAX.
    uint32_t next = 0;
    for (uint32_t i = 0; i < m.import_slots(); ++i) {
      ImportHandle h(i);
      if (m.import_live(h) && m.import(h).kind == ExternKind::Global && m.global_live(GlobalHandle(m.import(h).item)))
        position_[m.import(h).item] = next++;
    }
    for (uint32_t i = 0; i < m.global_slots(); ++i)
      if (m.global_live(GlobalHandle(i)) && !m.global(GlobalHandle(i)).import.valid()) position_[i] = next++;
  }

  Result<void, WasmError> run();

 private:
  // `what` names the item ("global 3", "element segment 2, item 5").
  bool expr(const ConstExpr& e, ValueType expected, const std::string& what, uint32_t before_global = UINT32_MAX);
  bool type(ValueType t, const std::string& what);
  bool fits(ValueType sub, ValueType super, const std::string& what);
  // Returns false so that a check can record its message and fail in one statement; error_ means
  // something only after such a false.
  bool failure(std::string what) {
    error_ = WasmError(WasmErrorKind::Invalid, std::move(what), std::nullopt);
    return false;
  }

  const WasmModule& m_;
  // Must stay declared before validator_, which is constructed from it: members are built in this
  // order and destroyed in reverse.
  CodeContext cx_;
  std::unique_ptr<CodeValidator> validator_;
  // Indexed by global handle id; UINT32_MAX marks a slot that no expression may read.
  std::vector<uint32_t> position_;
  ByteWriter scratch_;
  WasmError error_;
};

// Only a reference to a concrete type can go stale; numeric types and abstract heap types pass at
// once.
bool ItemValidator::type(ValueType t, const std::string& what) {
  if (t.is_ref() && t.heap().concrete() && !m_.type_live(t.heap().type()))
    return failure(what + ": unknown type " + std::to_string(t.heap().type().id));
  return true;
}

bool ItemValidator::fits(ValueType sub, ValueType super, const std::string& what) {
  if (is_subtype(m_, sub, super)) return true;
  return failure(what + ": type mismatch: " + to_string(sub) + " does not fit " + to_string(super));
}

bool ItemValidator::expr(const ConstExpr& e, ValueType expected, const std::string& what, uint32_t before_global) {
  // Global reads are checked here first, because the validator below is given only the slot count
  // as its limit, which does not tell a deleted global from a live one or show the order.
  for (uint32_t i = 0; i < e.size(); ++i) {
    if (e[i].op != Op::GlobalGet) continue;
    uint32_t g = e[i].index;
    if (g >= position_.size() || position_[g] == UINT32_MAX) return failure(what + ": unknown global " + std::to_string(g));
    // The comparison includes equality, so an initialiser cannot read its own global: at position
    // 2 it may read positions 0 and 1. The default UINT32_MAX turns the order check off, as tables
    // and segments need.
    if (before_global != UINT32_MAX && position_[g] >= before_global)
      return failure(what + ": global " + std::to_string(g) + " is not defined before it");
  }
  scratch_.bytes().clear();
  encode_const_expr(scratch_, e, EncodeMaps{});
  ByteReader r(scratch_.bytes(), 0);
  ConstExpr ignored;
  // The indices in the scratch bytes are handle ids, so the bound is the number of slots and not
  // of live globals. The decoded expression and the function references reported on the way are
  // dropped, as only the verdict matters.
  if (validator_->validate_const(r, expected, m_.global_slots(), ignored, [](FuncHandle) {})) return true;
  return failure(what + ": " + r.error(std::nullopt).what());
}

Result<void, WasmError> ItemValidator::run() {
  for (uint32_t i = 0; i < m_.type_count(); ++i) {
    TypeHandle t(i);
    if (!m_.type_live(t)) continue;
    std::string what = "type " + std::to_string(i);
    // An invalid handle means the type has no such relation. The others are wrapped in a nullable
    // reference only to reuse type(), which does not look at nullability.
    for (TypeHandle named : {m_.supertype(t), m_.descriptor(t), m_.described(t)})
      if (named.valid() && !type(ValueType::ref(HeapType(named), true), what)) return fail(error_);
    switch (m_.type_kind(t)) {
      case TypeKind::Func: {
        FuncTypeView v = m_.func_type(t);
        for (ValueType p : v.params)
          if (!type(p, what)) return fail(error_);
        for (ValueType p : v.results)
          if (!type(p, what)) return fail(error_);
        break;
      }
      case TypeKind::Struct:
        for (const FieldType& f : m_.struct_fields(t))
          if (!type(f.type(), what)) return fail(error_);
        break;
      case TypeKind::Array:
        if (!type(m_.array_field(t).type(), what)) return fail(error_);
        break;
    }
  }
  for (uint32_t i = 0; i < m_.global_slots(); ++i) {
    GlobalHandle g(i);
    if (!m_.global_live(g)) continue;
    const Global& global = m_.global(g);
    std::string what = "global " + std::to_string(i);
    if (!type(global.type, what)) return fail(error_);
    // An imported global has no initialiser to check. A live defined one was given a position by
    // the constructor, so the order check is on here.
    if (!global.import.valid() && !expr(global.init, global.type, "the initialiser of " + what, position_[i]))
      return fail(error_);
  }
  for (uint32_t i = 0; i < m_.table_slots(); ++i) {
    TableHandle t(i);
    if (!m_.table_live(t)) continue;
    const Table& table = m_.table(t);
    std::string what = "table " + std::to_string(i);
    if (!type(table.elem, what)) return fail(error_);
    if (table.init && !expr(*table.init, table.elem, "the initialiser of " + what)) return fail(error_);
    // Without an initialiser the elements would start as null, which a non-nullable type forbids.
    // An imported table is exempt because its contents come from outside.
    if (!table.init && !table.elem.nullable() && !table.import.valid())
      return fail(WasmError(WasmErrorKind::Invalid, what + ": a table of non-nullable references needs an initialiser",
                            std::nullopt));
  }
  for (uint32_t i = 0; i < m_.elem_slots(); ++i) {
    ElemHandle h(i);
    if (!m_.elem_live(h)) continue;
    const ElemSegment& s = m_.elem(h);
    std::string what = "element segment " + std::to_string(i);
    if (!type(s.type, what)) return fail(error_);
    // Only an active segment has a table and an offset to check; the items below are checked in
    // every mode.
    if (s.mode == SegmentMode::Active) {
      if (!m_.table_live(s.table)) return fail(WasmError(WasmErrorKind::Invalid, what + ": unknown table", std::nullopt));
      const Table& table = m_.table(s.table);
      // The offset has the table's address type, i64 for a 64-bit table and i32 otherwise.
      if (!expr(s.offset, table.limits.is64 ? ValueType::i64() : ValueType::i32(), "the offset of " + what) ||
          !fits(s.type, table.elem, what + " in table " + std::to_string(s.table.id)))
        return fail(error_);
    }
    for (uint32_t k = 0; k < s.exprs.size(); ++k)
      if (!expr(s.exprs[k], s.type, what + ", item " + std::to_string(k))) return fail(error_);
    for (uint32_t k = 0; k < s.funcs.size(); ++k) {
      FuncHandle f = s.funcs[k];
      std::string item = what + ", item " + std::to_string(k);
      if (!m_.function_live(f)) return fail(WasmError(WasmErrorKind::Invalid, item + ": unknown function", std::nullopt));
      // A listed function counts as a non-null reference to its own type: one of type 3 is (ref
      // 3), which fits funcref but not a segment of an unrelated function type.
      if (!fits(ValueType::ref(HeapType(m_.function_type(f)), false), s.type, item)) return fail(error_);
    }
  }
  for (uint32_t i = 0; i < m_.data_slots(); ++i) {
    DataHandle h(i);
    if (!m_.data_live(h) || m_.data(h).mode != SegmentMode::Active) continue;
    const DataSegment& d = m_.data(h);
    std::string what = "data segment " + std::to_string(i);
    if (!m_.memory_live(d.memory)) return fail(WasmError(WasmErrorKind::Invalid, what + ": unknown memory", std::nullopt));
    if (!expr(d.offset, m_.memory(d.memory).limits.is64 ? ValueType::i64() : ValueType::i32(), "the offset of " + what))
      return fail(error_);
  }
  // A start function that is no longer live is passed over without error; the writer leaves out
  // the start section in that case.
  if (std::optional<FuncHandle> start = m_.start(); start && m_.function_live(*start)) {
    FuncTypeView t = m_.func_type(m_.function_type(*start));
    if (!t.params.empty() || !t.results.empty())
      return fail(WasmError(WasmErrorKind::Invalid,
                            "the start function " + std::to_string(start->id) + " must take and return nothing",
                            std::nullopt));
  }
  return {};
}

}  // namespace

// A new validator is built for each call, so global positions reflect the module as it is at that
// moment.
Result<void, WasmError> validate_module_items(const WasmModule& module) { return ItemValidator(module).run(); }

}  // namespace zarvane::wasm
