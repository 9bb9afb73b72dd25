// The local function transformation: the references a function handles
// live in externref locals (and block results and selects) after it, as the
// reference flow analysis plans; a function without a guard may not keep one
// in a local.
#include <string>

#include "local_transform.h"
#include "zarvane/trace/trace.h"

namespace zarvane {

namespace {

using wasm::Body;
using wasm::FuncHandle;
using wasm::Op;

constexpr const char* kTarget = "zarvane::processor::state";

ProcessingError unexpected_call(const wasm::WasmModule& module, FuncHandle fn, const Body& body) {
  std::optional<std::string> name;
  if (std::optional<std::string_view> n = module.function_name(fn)) name = std::string(*n);
  std::optional<uint32_t> offset;
  std::span<const uint32_t> offsets = body.offsets(body.entry());
  if (!offsets.empty() && offsets[0] != wasm::kNoOffset) offset = offsets[0];
  return ProcessingError(ProcessingError::UnexpectedCall{std::move(name), offset});
}

Unexpected<ProcessingError> failed(ProcessingError error) {
  ZARVANE_EVENT(trace::Level::Error, kTarget, trace::field("error", trace::display(error.message())));
  return fail(std::move(error));
}

}  // namespace

void prepare_local_fn(const wasm::WasmModule& module, FuncHandle fn, const FunctionSet& ref_returning_fns,
                      const FunctionSet& retyped_fns, const RefPositions* positions, LocalTransform& t,
                      const PatchedFunctions* replaced) {
  // A body that calls no function that takes or gives references handles
  // none; it stays encoded. One that names a function with a new signature
  // is validated again at the end of the pass, whether or not it changes.
  t.fn = fn;
  t.handles_references = false;
  t.names_retyped = false;
  t.plan.clear();
  t.conflict.reset();
  auto note = [&](Op op, FuncHandle target) {
    if ((op == Op::Call || op == Op::ReturnCall) &&
        (contains(ref_returning_fns, target) || (positions && positions->has(target))))
      t.handles_references = true;
    if (contains(retyped_fns, target)) t.names_retyped = true;
  };
  // After call replacement alone, the tree names what the reader noted,
  // redirected and without its guard calls: no walk of the tree is needed.
  if (replaced && module.for_each_read_func_ref(fn, [&](Op op, FuncHandle target) {
        if ((op == Op::Call || op == Op::ReturnCall) && replaced->guard_fn && target == *replaced->guard_fn) return;
        if (FuncHandle to = replaced->replacements.find(target); to.valid()) target = to;
        note(op, target);
      }))
    return;
  module.for_each_func_ref(fn, note);
}

void analyse_local_fn(const wasm::WasmModule& module, const FunctionSet& ref_returning_fns,
                      const RefPositions* positions, LocalTransform& t) {
  if (!t.handles_references) return;
  const Body* body = module.tree_if_made(t.fn);
  FlowInput input{ref_returning_fns, positions, {}, nullptr};
  t.conflict = analyse_reference_flow(module, t.fn, *body, input, t.plan);
}

LocalOutcome outcome_of(const LocalTransform& t) {
  LocalOutcome o;
  o.handles_references = t.handles_references;
  o.names_retyped = t.names_retyped;
  if (!t.handles_references) return o;
  o.new_locals = t.plan.new_locals();
  o.part_sites = t.plan.part_sites() > 0;
  o.conflict = t.conflict.has_value();
  o.retypes_blocks = t.plan.retypes_blocks();
  o.changes_body = t.plan.changes_body();
  return o;
}

Result<LocalCommit, ProcessingError> commit_local_fn(wasm::WasmModule& module, FuncHandle fn, bool guarded,
                                                     ChangedFunctions& changed, const LocalOutcome& o,
                                                     LocalTransform& t) {
  ZARVANE_SPAN(span, trace::Level::Trace, kTarget, "transform_local_fn", trace::field("fn_id", fn));
  if (o.names_retyped) changed.add(fn);
  if (!o.handles_references) {
    ZARVANE_EVENT(trace::Level::Trace, kTarget, "no new locals; skipping function transform");
    return LocalCommit{};
  }
  auto commit = [&] {
    // Only a plan that retypes blocks needs the body here.
    if (o.retypes_blocks) t.plan.retype_blocks(module, module.body(fn));
    changed.add(fn);
    return LocalCommit{module.reserve_locals(fn, o.new_locals)};
  };
  // A stored reference result needs a guard, whatever else is wrong.
  if (!guarded && o.part_sites) return failed(unexpected_call(module, fn, module.body(fn)));
  if (o.conflict) return failed(std::move(*t.conflict));
  if (o.new_locals == 0) {
    ZARVANE_EVENT(trace::Level::Trace, kTarget, "no new locals; skipping function transform");
    if (o.changes_body) return commit();
    return LocalCommit{};
  }
  if (!guarded) return failed(unexpected_call(module, fn, module.body(fn)));
  ZARVANE_EVENT(trace::Level::Debug, kTarget, "replacing function locals", trace::field("fn_id", fn),
                trace::field("new_locals.len", o.new_locals));
  return commit();
}

void apply_local_fn(wasm::WasmModule& module, LocalTransform& t, LocalCommit commit) {
  if (!commit.first_new_local.valid()) return;
  t.plan.take_locals(module, t.fn, commit.first_new_local);
  t.plan.apply_to_body(module.body(t.fn));
}

Result<void, ProcessingError> finish_local_fn(wasm::WasmModule& module, bool guarded, ChangedFunctions& changed,
                                              LocalTransform& t) {
  Result<LocalCommit, ProcessingError> commit = commit_local_fn(module, t.fn, guarded, changed, outcome_of(t), t);
  if (!commit) return fail(std::move(commit).error());
  apply_local_fn(module, t, *commit);
  return {};
}

Result<void, ProcessingError> transform_local_fn(wasm::WasmModule& module, FuncHandle fn,
                                                 const FunctionSet& ref_returning_fns, const FunctionSet& retyped_fns,
                                                 bool guarded, ChangedFunctions& changed,
                                                 const RefPositions* positions) {
  LocalTransform t;
  prepare_local_fn(module, fn, ref_returning_fns, retyped_fns, positions, t);
  if (t.handles_references) module.body(fn);
  analyse_local_fn(module, ref_returning_fns, positions, t);
  return finish_local_fn(module, guarded, changed, t);
}

}  // namespace zarvane
