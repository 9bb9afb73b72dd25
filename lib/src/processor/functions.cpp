// Import patching and the replacement functions of insert, get and drop.
#include "functions.h"

#include <string>

#include "zarvane/trace/trace.h"
#include "zarvane/wasm/builder.h"

namespace zarvane {

namespace {

using wasm::BlockType;
using wasm::BodyBuilder;
using wasm::FuncHandle;
using wasm::LocalHandle;
using wasm::Op;
using wasm::SeqHandle;
using wasm::TableHandle;
using wasm::ValueType;

constexpr const char* kTarget = "zarvane::processor::functions";
constexpr std::string_view kModule = "externref";

const ValueType kI32 = ValueType::i32();
const ValueType kExternRef = ValueType::externref();

// The slot convention: a slot holding null is free; a reference's handle is
// its slot index; -1 stands for the null reference.

// Appends a replacement function with its parameter locals and further
// locals; its type is the type its body was made for.
FuncHandle add_replacement(wasm::WasmModule& m, wasm::Body body, std::span<const LocalHandle> params,
                           std::span<const LocalHandle> locals) {
  wasm::TypeHandle type = body.seq_type(body.entry()).func_type();
  return m.add_function(type, params, locals, std::move(body));
}

// Insert's first step: a null reference is not stored and gives -1.
void null_gives_minus_one(BodyBuilder& b, LocalHandle value) {
  b.local_get(value).op(Op::RefIsNull);
  b.if_();
  b.i32_const(-1).op(Op::Return);
  b.end();
}

// Insert, scanning from the top of the table down to the first free slot on
// every call: the default, which finds a slot however it was freed.
FuncHandle build_insert_scan(wasm::WasmModule& m, TableHandle table) {
  LocalHandle value = m.add_local(kExternRef);
  LocalHandle slot = m.add_local(kI32);
  wasm::Body body = m.make_body(std::span(&kExternRef, 1), std::span(&kI32, 1));
  BodyBuilder b(body);
  null_gives_minus_one(b, value);
  b.table_op(Op::TableSize, table);
  b.if_();  // the table is not empty
  {
    b.table_op(Op::TableSize, table).i32_const(1).op(Op::I32Sub).local_set(slot);
    SeqHandle done = b.block();
    SeqHandle next = b.loop();
    b.local_get(slot).table_op(Op::TableGet, table).op(Op::RefIsNull);
    b.if_();
    b.br(done);  // the slot is free
    b.else_();
    b.local_get(slot);
    b.if_();
    b.local_get(slot).i32_const(1).op(Op::I32Sub).local_set(slot).br(next);
    b.else_();
    b.table_op(Op::TableSize, table).local_set(slot).br(done);
    b.end();
    b.end();
    b.end();
    b.end();
  }
  b.end();
  b.local_get(slot).table_op(Op::TableSize, table).op(Op::I32Eq);
  b.if_();
  b.local_get(value).i32_const(1).table_op(Op::TableGrow, table).i32_const(-1).op(Op::I32Eq);
  b.if_();
  b.op(Op::Unreachable);
  b.end();
  b.else_();
  b.local_get(slot).local_get(value).table_op(Op::TableSet, table);
  b.end();
  b.local_get(slot);
  LocalHandle params[] = {value};
  LocalHandle locals[] = {slot};
  return add_replacement(m, std::move(body), params, locals);
}

// The watermark insert's step at `slot`: a free slot takes the value, the
// mark goes below it, and insert returns it.
void take_slot_if_free(BodyBuilder& b, TableHandle table, LocalHandle slot, LocalHandle value,
                       wasm::GlobalHandle mark) {
  b.local_get(slot).table_op(Op::TableGet, table).op(Op::RefIsNull);
  b.if_();
  b.local_get(slot).local_get(value).table_op(Op::TableSet, table);
  b.local_get(slot).i32_const(1).op(Op::I32Sub).global_set(mark);
  b.local_get(slot).op(Op::Return);
  b.end();
}

// Insert with a watermark H: every slot above H is occupied, so the scan for
// the highest free slot starts at H instead of the top of the table. Using
// slot j sets H to j - 1; drop raises H to the dropped slot. A slot that the
// host nulls through the exported table above H is not seen until a drop
// raises H past it, or until the table cannot grow: then the whole table is
// scanned from the top, as the default insert does, before it traps.
FuncHandle build_insert_watermark(wasm::WasmModule& m, TableHandle table, wasm::GlobalHandle mark) {
  LocalHandle value = m.add_local(kExternRef);
  LocalHandle slot = m.add_local(kI32);
  wasm::Body body = m.make_body(std::span(&kExternRef, 1), std::span(&kI32, 1));
  BodyBuilder b(body);
  null_gives_minus_one(b, value);
  b.global_get(mark).local_set(slot);
  SeqHandle full = b.block();
  SeqHandle next = b.loop();
  b.local_get(slot).i32_const(0).op(Op::I32LtS).br_if(full);
  take_slot_if_free(b, table, slot, value, mark);
  b.local_get(slot).i32_const(1).op(Op::I32Sub).local_set(slot).br(next);
  b.end();
  b.end();
  // No slot is free: grow the table by one slot that holds the value. The
  // scan has found every slot up to H occupied, so H drops to -1; left as it
  // was, every later insert would scan the same slots again until a drop.
  b.i32_const(-1).global_set(mark);
  b.local_get(value).i32_const(1).table_op(Op::TableGrow, table).local_tee(slot).i32_const(-1).op(Op::I32Eq);
  b.if_();
  {
    b.table_op(Op::TableSize, table).local_set(slot);
    SeqHandle none = b.block();
    SeqHandle down = b.loop();
    b.local_get(slot).op(Op::I32Eqz).br_if(none);
    b.local_get(slot).i32_const(1).op(Op::I32Sub).local_set(slot);
    take_slot_if_free(b, table, slot, value, mark);
    b.br(down);
    b.end();
    b.end();
    b.op(Op::Unreachable);
  }
  b.end();
  b.local_get(slot);
  LocalHandle params[] = {value};
  LocalHandle locals[] = {slot};
  return add_replacement(m, std::move(body), params, locals);
}

FuncHandle build_get(wasm::WasmModule& m, TableHandle table) {
  LocalHandle index = m.add_local(kI32);
  wasm::Body body = m.make_body(std::span(&kI32, 1), std::span(&kExternRef, 1));
  BodyBuilder b(body);
  b.local_get(index).i32_const(-1).op(Op::I32Eq);
  b.if_(BlockType(kExternRef));
  b.ref_null(wasm::AbsHeap::Extern);
  b.else_();
  b.local_get(index).table_op(Op::TableGet, table);
  b.end();
  LocalHandle params[] = {index};
  return add_replacement(m, std::move(body), params, {});
}

FuncHandle build_drop(wasm::WasmModule& m, TableHandle table, std::optional<FuncHandle> hook,
                      std::optional<wasm::GlobalHandle> mark) {
  LocalHandle index = m.add_local(kI32);
  wasm::Body body = m.make_body(std::span(&kI32, 1), {});
  BodyBuilder b(body);
  if (hook) b.local_get(index).table_op(Op::TableGet, table).call(*hook);
  b.local_get(index).ref_null(wasm::AbsHeap::Extern).table_op(Op::TableSet, table);
  if (mark) {
    // After the slot is cleared, so that a drop outside the table traps and
    // changes nothing.
    b.local_get(index).global_get(*mark).op(Op::I32GtS);
    b.if_();
    b.local_get(index).global_set(*mark);
    b.end();
  }
  LocalHandle params[] = {index};
  return add_replacement(m, std::move(body), params, {});
}

}  // namespace

Result<std::optional<FuncHandle>, ProcessingError> take_reference_import(wasm::WasmModule& module,
                                                                         std::string_view name,
                                                                         wasm::ImportHandle* taken) {
  wasm::ImportHandle handle = module.find_import(kModule, name);
  if (!handle.valid()) return std::optional<FuncHandle>();
  const wasm::Import& import = module.import(handle);
  if (import.kind != wasm::ExternKind::Func)
    return fail(ProcessingError(ProcessingError::UnexpectedImportType{std::string(kModule), std::string(name)}));
  FuncHandle function(import.item);
  module.delete_import(handle);
  if (taken) *taken = handle;
  return std::optional<FuncHandle>(function);
}

std::string place_text(const wasm::WasmModule& module, const FunctionPlace& place) {
  switch (place.kind) {
    case FunctionPlace::Kind::Export:
      return "export `" + std::string(module.get_export(wasm::ExportHandle(place.index)).name()) + "`";
    case FunctionPlace::Kind::Start: return "the start function";
    case FunctionPlace::Kind::Elem: return "element segment " + std::to_string(place.index);
    case FunctionPlace::Kind::Global: return "the initialiser of global " + std::to_string(place.index);
    case FunctionPlace::Kind::Table: return "the initialiser of table " + std::to_string(place.index);
  }
  return {};
}

Result<void, ProcessingError> check_reference_imports_unused(const wasm::WasmModule& module,
                                                             const ReferenceImports& imports) {
  struct Taken {
    std::optional<FuncHandle> function;
    std::string_view name;
  };
  const Taken taken[] = {{imports.insert, "insert"}, {imports.get, "get"}, {imports.drop, "drop"}};
  const Taken* found = nullptr;
  std::string place;
  find_function_outside_code(module, [&](FuncHandle f, const FunctionPlace& at) {
    // A declarative segment only declares what ref.func may name; the
    // ref.func instructions are redirected, and so is the declaration.
    if (at.declarative) return false;
    for (const Taken& t : taken)
      if (t.function && *t.function == f) {
        found = &t;
        place = place_text(module, at);
        return true;
      }
    return false;
  });
  if (!found) return {};
  return fail(
      ProcessingError(ProcessingError::ReferenceImportInUse{std::string(kModule), std::string(found->name), place}));
}

void redirect_declarations(wasm::WasmModule& module, const Replacements& replacements) {
  if (replacements.empty()) return;
  for (uint32_t i = 0; i < module.elem_slots(); ++i) {
    wasm::ElemHandle e(i);
    if (!module.elem_live(e) || module.elem(e).mode != wasm::SegmentMode::Declarative) continue;
    wasm::ElemSegment& s = module.elem(e);
    for (FuncHandle& f : s.funcs)
      if (FuncHandle to = replacements.find(f); to.valid()) f = to;
    for (wasm::ConstExpr& expr : s.exprs)
      for (uint32_t k = 0; k < expr.size(); ++k)
        if (expr[k].op == Op::RefFunc)
          if (FuncHandle to = replacements.find(FuncHandle(expr[k].index)); to.valid()) expr[k].index = to.id;
  }
}

PatchedFunctions patch_imports(wasm::WasmModule& module, const ReferenceImports& imports,
                               std::optional<std::string_view> table_export_name, std::optional<DropHook> drop_hook,
                               SlotPolicy slots) {
  ZARVANE_SPAN(span, trace::Level::Debug, kTarget, "patch_imports");
  PatchedFunctions out;
  TableHandle table = module.add_table(kExternRef, wasm::Limits{});
  if (table_export_name) module.add_export(*table_export_name, wasm::ExternKind::Table, table.id);

  // The watermark of the fast insert, shared with drop.
  std::optional<wasm::GlobalHandle> mark;
  if (slots == SlotPolicy::Watermark && (imports.insert || imports.drop))
    mark = module.add_global(kI32, true, wasm::ConstExpr::i32(-1));

  if (imports.insert) {
    ZARVANE_EVENT(trace::Level::Debug, kTarget, "replaced import", trace::field("name", "externref::insert"));
    module.delete_function(*imports.insert);
    FuncHandle f = mark ? build_insert_watermark(module, table, *mark) : build_insert_scan(module, table);
    out.replacements.add(*imports.insert, f);
    out.insert_fn = f;
  }
  if (imports.get) {
    ZARVANE_EVENT(trace::Level::Debug, kTarget, "replaced import", trace::field("name", "externref::get"));
    module.delete_function(*imports.get);
    FuncHandle f = build_get(module, table);
    out.replacements.add(*imports.get, f);
    out.get_fn = f;
  }
  if (imports.drop) {
    ZARVANE_EVENT(trace::Level::Debug, kTarget, "replaced import", trace::field("name", "externref::drop"));
    module.delete_function(*imports.drop);
    std::optional<FuncHandle> hook;
    if (drop_hook) {
      wasm::TypeHandle type = module.find_or_add_func_type(std::span(&kExternRef, 1), {});
      hook = module.add_imported_function(drop_hook->module, drop_hook->name, type);
    }
    FuncHandle f = build_drop(module, table, hook, mark);
    out.replacements.add(*imports.drop, f);
  }
  out.guard_fn = imports.guard;
  return out;
}

}  // namespace zarvane
