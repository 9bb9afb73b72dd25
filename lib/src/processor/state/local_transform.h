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
LocalTransform prepare_local_fn(const wasm::WasmModule& module, wasm::FuncHandle fn, const FunctionSet& ref_returning_fns,
                                const FunctionSet& retyped_fns, const RefPositions* positions);
void analyse_local_fn(const wasm::WasmModule& module, const FunctionSet& ref_returning_fns,
                      const RefPositions* positions, LocalTransform& transform);
Result<void, ProcessingError> finish_local_fn(wasm::WasmModule& module, bool guarded, ChangedFunctions& changed,
                                              LocalTransform& transform);

}  // namespace zarvane
