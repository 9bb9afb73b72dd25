// Import patching: the reference imports of module "externref" are taken out
// of the module; `insert`, `get` and `drop` are replaced by local functions
// that keep the references in a table of externref, which is added to the
// module (and exported); the optional drop hook is imported and called by the
// drop replacement.
#pragma once

#include <array>
#include <optional>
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
