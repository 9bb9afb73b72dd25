// The reference flow analysis of one function, and the rewrite it plans.
#include "reference_flow.h"

#include <algorithm>
#include <cassert>
#include <string>

#include "flow_solver.h"
#include "flow_walker.h"

namespace zarvane {

// Keeps per-function reference marks, runs the flow analysis that fills a FlowPlan, and carries
// that plan out on a body. The analysis walks the body into a graph and solves it strictly, then
// walks and solves again in relaxed form if that fails. A filled plan is applied in order:
// retype_blocks and take_locals change the module and complete the plan, then apply_to_body reads
// both results. Plan entries name instructions by sequence and index, so the body must keep its
// layout from analysis until the rewrite.
void RefPositions::set(wasm::FuncHandle f, const std::vector<bool>& positions) {
  if (f.id >= marked_.size()) marked_.resize(f.id + 1, false);
  // Records come in function order but for the two replacements, which
  // are the last functions: an insertion moves few entries.
  auto at = std::lower_bound(entries_.begin(), entries_.end(), f.id,
                             [](const Entry& e, uint32_t id) { return e.fn < id; });
  if (at == entries_.end() || at->fn != f.id) at = entries_.insert(at, Entry{f.id, 0, 0});
  marked_[f.id] = true;
  // New flags go at the end and the entry is pointed at them: with 3 flags stored, marking 2
  // positions gives first = 3 and count = 2. Flags of an earlier marking stay behind, but no entry
  // refers to them.
  at->first = static_cast<uint32_t>(flags_.size());
  at->count = static_cast<uint32_t>(positions.size());
  flags_.insert(flags_.end(), positions.begin(), positions.end());
}

// Call only where has() is true, since the lower bound of an unmarked id is another function's
// entry or the end. The pointer lasts until the next set, which may move the entries.
const RefPositions::Entry* RefPositions::find(wasm::FuncHandle f) const {
  auto at = std::lower_bound(entries_.begin(), entries_.end(), f.id,
                             [](const Entry& e, uint32_t id) { return e.fn < id; });
  assert(at != entries_.end() && at->fn == f.id);
  return &*at;
}

// The plan is usable only when nullopt is returned. If the first walk fails, it still holds what
// it held before the call.
std::optional<ProcessingError> analyse_reference_flow(const wasm::WasmModule& module, wasm::FuncHandle fn,
                                                      const wasm::Body& body, const FlowInput& input,
                                                      FlowPlan& plan) {
  // Kept from one function to the next, so that a pass over many functions
  // allocates only while the largest grows it.
  struct Scratch {
    flow::LocalIndex locals;
    flow::FlowGraph graph;
    flow::WalkerScratch walker;
    SolverScratch solver;
  };
  // One scratch per thread, so analyses on different threads share no storage.
  thread_local Scratch scratch;
  flow::LocalIndex& locals = scratch.locals;
  locals.build(module, fn);
  flow::FlowGraph& graph = scratch.graph;
  // Builds the graph afresh (solving changes it); an error where the body
  // holds an instruction the walk does not know.
  auto walk = [&](bool path_facts) -> std::optional<ProcessingError> {
    graph.clear();
    flow::FlowWalker walker(module, fn, body, input, locals, graph, scratch.walker, path_facts);
    if (walker.run()) return std::nullopt;
    ProcessingError::ReferenceConflict e;
    e.kind = ProcessingError::ReferenceConflict::Kind::MixedValue;
    e.subject = "`" + std::string(walker.unknown()) + "`";
    e.hint = "This instruction is not supported in a function that handles references.";
    if (std::optional<std::string_view> name = module.function_name(fn)) e.function_name = std::string(*name);
    return ProcessingError(std::move(e));
  };
  // The strict solve reads no path facts: its walk notes none.
  if (std::optional<ProcessingError> unknown = walk(false)) return unknown;
  plan.clear();
  if (FlowSolver(module, fn, body, input, locals, graph, scratch.solver).solve_strict(plan)) return std::nullopt;
  // A second try, relaxed, where the first met a conflict.
  if (std::optional<ProcessingError> unknown = walk(true)) return unknown;
  // The failed strict solve may have left entries, which must not mix with the relaxed ones.
  plan.clear();
  return FlowSolver(module, fn, body, input, locals, graph, scratch.solver).solve_relaxed(plan);
}

void FlowPlan::take_locals(wasm::WasmModule& module, wasm::FuncHandle fn, wasm::LocalHandle first) {
  const wasm::ValueType externref = wasm::ValueType::externref();
  uint32_t next = first.id;
  for (wasm::LocalHandle& t : targets_) {
    // A valid target is an existing local and uses up no id. With first.id = 10, the targets
    // {invalid, 3, invalid} become {10, 3, 11}, so the caller must have reserved one local for
    // each invalid target.
    if (t.valid()) continue;
    t = wasm::LocalHandle(next++);
    module.take_reserved_local(fn, t, externref);
  }
}

void FlowPlan::retype_blocks(wasm::WasmModule& module, const wasm::Body& body) {
  const wasm::ValueType externref = wasm::ValueType::externref();
  // Filled in step with retypes_, one type per entry, because apply_to_body pairs the two by
  // index.
  retype_types_.clear();
  for (const Retype& r : retypes_) {
    const wasm::Instr& in = body.instrs(wasm::SeqHandle(r.at.seq))[r.at.index];
    // The old type is read from the first owned sequence alone; apply_to_body later gives the new
    // one to every sequence the instruction owns, such as both arms of an if.
    wasm::SeqHandle first;
    body.for_each_owned_seq(in, [&](wasm::SeqHandle s) {
      if (!first.valid()) first = s;
    });
    wasm::BlockType old = body.seq_type(first);
    if (old.is_value()) {
      retype_types_.push_back(wasm::BlockType(externref));
      continue;
    }
    wasm::FuncTypeView ft = module.func_type(old.func_type());
    std::vector<wasm::ValueType> params(ft.params.begin(), ft.params.end());
    std::vector<wasm::ValueType> results(ft.results.begin(), ft.results.end());
    // Parameter flags come first, then result flags: with flags_begin = 4, one parameter and two
    // results, flag 4 is the parameter's and flags 5 and 6 are the results'.
    for (uint32_t k = 0; k < r.params; ++k)
      if (flags_[r.flags_begin + k]) params[k] = externref;
    for (uint32_t k = 0; k < r.results; ++k)
      if (flags_[r.flags_begin + r.params + k]) results[k] = externref;
    retype_types_.push_back(wasm::BlockType(module.find_or_add_func_type(params, results)));
  }
}

void FlowPlan::apply_to_body(wasm::Body& body) const {
  const wasm::ValueType externref = wasm::ValueType::externref();
  for (const LocalUse& u : uses_) wasm::Body::set_local(body.instrs(wasm::SeqHandle(u.at.seq))[u.at.index], targets_[u.target]);
  for (size_t k = 0; k < retypes_.size(); ++k) {
    const wasm::Instr& in = body.instrs(wasm::SeqHandle(retypes_[k].at.seq))[retypes_[k].at.index];
    body.for_each_owned_seq(in, [&](wasm::SeqHandle s) { body.set_seq_type(s, retype_types_[k]); });
  }
  // Nulls and selects are overwritten in place, so no index held by another plan entry shifts.
  for (const Position& p : nulls_)
    body.instrs(wasm::SeqHandle(p.seq))[p.index] = body.make_heap(wasm::Op::RefNull, wasm::AbsHeap::Extern);
  for (const Position& p : selects_) {
    wasm::Immediates imm;
    imm.type = externref;
    body.instrs(wasm::SeqHandle(p.seq))[p.index] = body.make(wasm::Op::SelectT, imm);
  }
}

}  // namespace zarvane
