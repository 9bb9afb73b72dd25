// The per-function stages of the processing pass: call replacement and the
// guard check, the local function transformation, the signature rewriting of
// recorded imports and exports, the exported function body rewrite, and the
// function processing that ties them together.
//
// Sets of functions (guarded_fns, ref_returning_fns) are dense flags by
// function handle id.
#pragma once

#include <algorithm>
#include <optional>
#include <vector>

#include "../functions.h"
#include "zarvane/base/result.h"
#include "zarvane/processor/errors.h"
#include "zarvane/processor/signature.h"
#include "zarvane/wasm/module.h"
#include "zarvane/wasm/name_index.h"

namespace zarvane {

class RefPositions;

using FunctionSet = std::vector<bool>;

inline bool contains(const FunctionSet& set, wasm::FuncHandle f) { return f.id < set.size() && set[f.id]; }

// Functions the pass changed or built, to be validated again at its end.
class ChangedFunctions {
 public:
  // The sets grow by doubling: functions come in id order, and growing
  // them one id at a time cost a call of the library's insertion each.
  void add(wasm::FuncHandle f) {
    if (f.id >= seen_.size()) seen_.resize(std::max<size_t>(f.id + 1, 2 * seen_.size()), false);
    if (!seen_[f.id]) {
      seen_[f.id] = true;
      list_.push_back(f);
    }
  }
  const std::vector<wasm::FuncHandle>& list() const { return list_; }
  // A function found valid already, against the module as it stays: it
  // needs no second validation at the end.
  void mark_validated(wasm::FuncHandle f) {
    if (f.id >= validated_.size()) validated_.resize(std::max<size_t>(f.id + 1, 2 * validated_.size()), false);
    validated_[f.id] = true;
  }
  bool validated(wasm::FuncHandle f) const { return f.id < validated_.size() && validated_[f.id]; }

 private:
  std::vector<bool> seen_;
  std::vector<wasm::FuncHandle> list_;
  std::vector<bool> validated_;
};

// Redirects call, return_call and ref.func of replaced imports and removes
// the guard calls (a tail call of the guard becomes `return`); returns
// guarded_fns, or IncorrectGuard. Sets *guard_still_named when some code
// names the guard function otherwise than by a call or tail call (the later
// stages never add such a use). With `deferred`, a
// body that is still encoded is only checked, as encoded, and listed there:
// replace_deferred_calls makes those changes once its tree is made (so that
// not every tree needs to be made at once).
Result<FunctionSet, ProcessingError> replace_functions(wasm::WasmModule& module, const PatchedFunctions& patched,
                                                       ChangedFunctions& changed, bool* guard_still_named = nullptr,
                                                       FunctionSet* deferred = nullptr);
// The changes of replace_functions to a deferred function's tree, which
// must be made. Only edits that tree: safe side by side for different
// functions.
void replace_deferred_calls(wasm::WasmModule& module, const PatchedFunctions& patched, wasm::FuncHandle f);

// new_locals: each added externref local and the local its store wrote
// before, in the order they were added.
struct NewLocal {
  wasm::LocalHandle added;
  wasm::LocalHandle old;
};
using NewLocals = std::vector<NewLocal>;

// Rewrites a function so that the references it handles live in externref
// locals, block results and selects, following its real control flow
// (reference_flow.h); an unguarded function may not keep a reference in a
// local. `retyped_fns` are the functions that get a new signature (the
// recorded ones): a function that names one is listed in `changed`, since
// what it passes to or takes from them may no longer fit. `positions` are
// the reference positions of the functions it may call, when known; without
// them only the results of `ref_returning_fns` are references.
Result<void, ProcessingError> transform_local_fn(wasm::WasmModule& module, wasm::FuncHandle fn,
                                                 const FunctionSet& ref_returning_fns, const FunctionSet& retyped_fns,
                                                 bool guarded, ChangedFunctions& changed,
                                                 const RefPositions* positions = nullptr);

// The function a record names: empty for an import the module does not
// have; UnexpectedImportType, NoExport or UnexpectedExportType. `names` is
// built once for all records, so that resolving them stays linear.
Result<std::optional<wasm::FuncHandle>, ProcessingError> function_id(const wasm::WasmModule& module,
                                                                    const wasm::NameIndex& names,
                                                                    const FunctionRecord& record);

struct NewSignature {
  std::vector<wasm::ValueType> params;
  std::vector<wasm::ValueType> results;
};

// The new signature of a recorded function of this type, without logging
// it; UnexpectedArity or UnexpectedType.
Result<NewSignature, ProcessingError> compute_signature(const wasm::WasmModule& module, const FunctionRecord& record,
                                                        wasm::TypeHandle type);

// The type a recorded function of type `old` gets for its new signature:
// `old` itself where no position changes (a type of a larger recursion
// group, with a supertype or not final, is another type to the engine
// than a plain one with the same lists), else a plain type of the new
// lists.
wasm::TypeHandle new_function_type(wasm::WasmModule& module, wasm::TypeHandle old, const NewSignature& signature);

Result<NewSignature, ProcessingError> rewrite_signature(const wasm::WasmModule& module, const FunctionRecord& record,
                                                        wasm::TypeHandle type);

Result<void, ProcessingError> transform_import(wasm::WasmModule& module, const FunctionRecord& record,
                                               wasm::FuncHandle fn);

Result<void, ProcessingError> transform_export(wasm::WasmModule& module, const FunctionRecord& record,
                                               wasm::FuncHandle fn, const FunctionSet& ref_returning_fns,
                                               ChangedFunctions& changed, const RefPositions* positions = nullptr);

// Rewrites the body of an exported function for its new signature (reads
// of the replaced parameters, `param_map`, read the new parameter locals
// where the parameter's value reaches them) and moves it into a body made
// for that signature.
Result<void, ProcessingError> rewrite_export_body(wasm::WasmModule& module, wasm::FuncHandle fn,
                                                  const NewLocals& param_map, const NewSignature& signature,
                                                  const FunctionSet& ref_returning_fns,
                                                  const RefPositions* positions = nullptr);

// A recorded function whose type the pass changes, with the type it had and
// the record that changes it.
struct RetypedFunction {
  wasm::FuncHandle fn;
  wasm::TypeHandle old_type;
  const FunctionRecord* record = nullptr;
  // The type it gets where its record does not tell (a reference import's
  // replacement), else invalid.
  wasm::TypeHandle new_type = {};
};

// RetypedFunctionInTable where an element segment, a global's or table's
// initialiser or a ref.func can put a function whose type changes in a
// table, and some body calls a table with the function's old type (the new
// type is what the engine checks against, so that call would trap).
// `recorded`: the recorded imports, already retyped, each with the type it
// had (several records of one import, the first); the recorded local
// exports, still with their types. Before any body changes: the error
// gives input offsets.
Result<void, ProcessingError> check_retyped_out_of_tables(const wasm::WasmModule& module,
                                                          std::vector<RetypedFunction> recorded);

// How many functions process_functions takes at a time with the current
// number of threads: each batch costs a few runs on the threads whatever
// its size, and its trees are held at once, so on one thread, where memory
// counts most, batches are smaller.
size_t function_batch_size();

// `deferred`: the functions replace_functions left to their first tree.
Result<void, ProcessingError> process_functions(wasm::WasmModule& module, const PatchedFunctions& patched,
                                                const std::vector<FunctionRecord>& records,
                                                const FunctionSet& guarded_fns, ChangedFunctions& changed,
                                                const FunctionSet& deferred = {});

// Rewrites untyped selects over references into typed ones and validates
// every changed function that is still in the module.
Result<void, ProcessingError> validate_changed(wasm::WasmModule& module, const ChangedFunctions& changed);

}  // namespace zarvane
