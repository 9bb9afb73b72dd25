// Import patching: the reference imports of module "externref" are taken out
// of the module; `insert`, `get` and `drop` are replaced by local functions
// that keep the references in a table of externref, which is added to the
// module (and exported); the optional drop hook is imported and called by the
// drop replacement.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "zarvane/base/result.h"
#include "zarvane/processor/errors.h"
#include "zarvane/processor/processor.h"
#include "zarvane/wasm/module.h"

namespace zarvane {

// The functions behind the four reference imports; empty when the module
// does not import that name.
struct ReferenceImports {
  std::optional<wasm::FuncHandle> insert;
  std::optional<wasm::FuncHandle> get;
  std::optional<wasm::FuncHandle> drop;
  std::optional<wasm::FuncHandle> guard;
  // The deleted import entry of `guard`, so that it can be restored when the
  // function stays in use after processing.
  wasm::ImportHandle guard_import;
};

// Which replaced import function maps to which replacement (at most three
// entries).
class Replacements {
 public:
  void add(wasm::FuncHandle from, wasm::FuncHandle to) { entries_[size_++] = {from, to}; }
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  // The replacement of `f`, or an invalid handle when `f` was not replaced.
  wasm::FuncHandle find(wasm::FuncHandle f) const {
    for (size_t i = 0; i < size_; ++i)
      if (entries_[i].first == f) return entries_[i].second;
    return wasm::FuncHandle();
  }
  const std::pair<wasm::FuncHandle, wasm::FuncHandle>* begin() const { return entries_.data(); }
  const std::pair<wasm::FuncHandle, wasm::FuncHandle>* end() const { return entries_.data() + size_; }

 private:
  std::array<std::pair<wasm::FuncHandle, wasm::FuncHandle>, 3> entries_{};
  size_t size_ = 0;
};

struct PatchedFunctions {
  std::optional<wasm::FuncHandle> insert_fn;
  std::optional<wasm::FuncHandle> get_fn;
  std::optional<wasm::FuncHandle> guard_fn;
  Replacements replacements;
};

// The function behind the first import "externref"::`name`, after deleting
// that import entry; empty when there is none; UnexpectedImportType when the
// import is not a function. The function itself stays in the module.
Result<std::optional<wasm::FuncHandle>, ProcessingError> take_reference_import(wasm::WasmModule& module,
                                                                              std::string_view name,
                                                                              wasm::ImportHandle* taken = nullptr);

// A place outside function code that names a function.
struct FunctionPlace {
  enum class Kind : uint8_t { Export, Start, Elem, Global, Table };
  Kind kind;
  uint32_t index = 0;        // of the export, element segment, global or table
  bool declarative = false;  // an element segment that only declares what ref.func may name
};

// As messages name it: "export `f`", "the start function", "element segment
// 2", "the initialiser of global 3", "the initialiser of table 0".
std::string place_text(const wasm::WasmModule& module, const FunctionPlace& place);

// Calls f(FuncHandle, const FunctionPlace&) for each function that an item
// names (the functions and ref.func expressions of element segments, the
// ref.func of globals' and tables' initialisers), in that order, until f
// returns true; returns whether it did.
template <class F>
bool find_function_in_items(const wasm::WasmModule& module, F&& f) {
  using Kind = FunctionPlace::Kind;
  auto in_expr = [&](const wasm::ConstExpr& e, const FunctionPlace& place) {
    for (uint32_t i = 0; i < e.size(); ++i)
      if (e[i].op == wasm::Op::RefFunc && f(wasm::FuncHandle(e[i].index), place)) return true;
    return false;
  };
  for (uint32_t i = 0; i < module.elem_slots(); ++i) {
    if (!module.elem_live(wasm::ElemHandle(i))) continue;
    const wasm::ElemSegment& s = module.elem(wasm::ElemHandle(i));
    const FunctionPlace place{Kind::Elem, i, s.mode == wasm::SegmentMode::Declarative};
    for (wasm::FuncHandle g : s.funcs)
      if (f(g, place)) return true;
    for (const wasm::ConstExpr& e : s.exprs)
      if (in_expr(e, place)) return true;
  }
  for (uint32_t i = 0; i < module.global_slots(); ++i)
    if (module.global_live(wasm::GlobalHandle(i)) &&
        in_expr(module.global(wasm::GlobalHandle(i)).init, FunctionPlace{Kind::Global, i}))
      return true;
  for (uint32_t i = 0; i < module.table_slots(); ++i)
    if (module.table_live(wasm::TableHandle(i)) && module.table(wasm::TableHandle(i)).init &&
        in_expr(*module.table(wasm::TableHandle(i)).init, FunctionPlace{Kind::Table, i}))
      return true;
  return false;
}

// The same for every place outside function code: the exports and the
// start function first, then the items.
template <class F>
bool find_function_outside_code(const wasm::WasmModule& module, F&& f) {
  using Kind = FunctionPlace::Kind;
  // By slot rather than through export_handles(): a module may have a
  // hundred thousand exports, and the list would cost more than the walk.
  for (uint32_t i = 0; i < module.export_slots(); ++i) {
    if (!module.export_live(wasm::ExportHandle(i))) continue;
    const wasm::Export& ex = module.get_export(wasm::ExportHandle(i));
    if (ex.kind == wasm::ExternKind::Func && f(wasm::FuncHandle(ex.item), FunctionPlace{Kind::Export, i})) return true;
  }
  if (module.start() && f(*module.start(), FunctionPlace{Kind::Start})) return true;
  return find_function_in_items(module, f);
}

// Rejects a module that still names a taken insert, get or drop function
// outside function code (an export, the start function, an element segment,
// a global's or a table's initialiser): it could not be written validly once
// the function is gone.
Result<void, ProcessingError> check_reference_imports_unused(const wasm::WasmModule& module,
                                                             const ReferenceImports& imports);

// Declarative element segments that declare a replaced function for
// ref.func declare its replacement instead (the ref.func instructions are
// redirected by call replacement).
void redirect_declarations(wasm::WasmModule& module, const Replacements& replacements);

PatchedFunctions patch_imports(wasm::WasmModule& module, const ReferenceImports& imports,
                               std::optional<std::string_view> table_export_name,
                               std::optional<DropHook> drop_hook, SlotPolicy slots);

}  // namespace zarvane
