// The local function transformation split into its steps, for the pass's
// batches of functions analysed side by side.
#pragma once

#include <optional>

#include "reference_flow.h"
#include "state.h"

namespace zarvane {

// transform_local_fn in three steps, so that the analyses of many
// functions can run side by side: prepare_local_fn and analyse_local_fn
// only read the module (analyse needs the tree made when
// handles_references), finish_local_fn makes the changes, logs and
// reports, one function at a time in function order.
struct LocalTransform {
  wasm::FuncHandle fn;
  bool handles_references = false;
  bool names_retyped = false;
  FlowPlan plan;
  std::optional<ProcessingError> conflict;
};
// What commit_local_fn needs to know of a transform, made by the thread
// that analysed it (outcome_of): on many cores, the committing thread that
// read the transform itself took every line of it from that thread's
// cache, and that thread's next writes there had to take each back. The
// transform is read only where a plan retypes blocks or has a conflict.
struct LocalOutcome {
  uint32_t new_locals = 0;
  bool handles_references = false;
  bool names_retyped = false;
  bool part_sites = false;  // a stored reference result, which needs a guard
  bool conflict = false;
  bool retypes_blocks = false;
  bool changes_body = false;
};
LocalOutcome outcome_of(const LocalTransform& transform);
// What commit_local_fn found for apply_local_fn, kept apart from the
// transform: the transform stays in the cache of the thread that analysed
// it and applies it.
struct LocalCommit {
  // The first of the function's new locals; invalid where the plan does
  // not apply.
  wasm::LocalHandle first_new_local;
};
// prepare_local_fn fills `t` afresh, keeping the storage of its plan.
// `replaced`: the body is as read but for call replacement with these
// functions (the pass's case), so the reader's facts stand for the tree.
void prepare_local_fn(const wasm::WasmModule& module, wasm::FuncHandle fn, const FunctionSet& ref_returning_fns,
                      const FunctionSet& retyped_fns, const RefPositions* positions, LocalTransform& t,
                      const PatchedFunctions* replaced = nullptr);
void analyse_local_fn(const wasm::WasmModule& module, const FunctionSet& ref_returning_fns,
                      const RefPositions* positions, LocalTransform& transform);
Result<void, ProcessingError> finish_local_fn(wasm::WasmModule& module, bool guarded, ChangedFunctions& changed,
                                              LocalTransform& transform);
// finish_local_fn in two steps, for many functions finished side by side:
// commit_local_fn logs and reports, and makes the changes of the module
// that come in function order (new block types, the room for the new
// locals), one function at a time; apply_local_fn then adds the locals to
// the function and rewrites its body, changing nothing but the function's
// own (side by side with other functions).
Result<LocalCommit, ProcessingError> commit_local_fn(wasm::WasmModule& module, wasm::FuncHandle fn, bool guarded,
                                                     ChangedFunctions& changed, const LocalOutcome& outcome,
                                                     LocalTransform& transform);
void apply_local_fn(wasm::WasmModule& module, LocalTransform& transform, LocalCommit commit);

// transform_export in the same steps: prepare_export computes the new
// signature and gives each marked parameter its externref local (no log,
// no error yet); analyse_export_body only reads the module (with the tree
// made); finish_export logs, reports an error of the earlier steps, and
// moves the body into one of the new signature. An export whose record
// marks nothing and whose body handles no reference (`unchanged`, found
// where its function is prepared) keeps its body as it is.
struct ExportTransform {
  wasm::FuncHandle fn;
  const FunctionRecord* record = nullptr;
  wasm::TypeHandle old_type;
  NewSignature signature;
  NewLocals param_map;
  std::optional<ProcessingError> error;  // of the signature
  FlowPlan plan;
  std::optional<ProcessingError> conflict;
  bool unchanged = false;
};
ExportTransform prepare_export(wasm::WasmModule& module, const FunctionRecord& record, wasm::FuncHandle fn);
void analyse_export_body(const wasm::WasmModule& module, const FunctionSet& ref_returning_fns,
                         const RefPositions* positions, ExportTransform& transform);
Result<void, ProcessingError> finish_export_body(wasm::WasmModule& module, ExportTransform& transform);
Result<void, ProcessingError> finish_export(wasm::WasmModule& module, ChangedFunctions& changed,
                                            ExportTransform& transform);

}  // namespace zarvane
