// The flow of references through one function body, on its real control
// flow: which values and which locals hold references once the guest's i32
// handles become externref values, and how the body changes so that they
// live in externref locals, block results and selects; or why no such change
// keeps the function's behaviour.
//
// The analysis follows every path: if/else joins, loop back edges, branches
// out of blocks with values, exception handlers, early returns. A local's
// stores and reads are split into webs (the reads a store reaches, and the
// stores that reach them); a web of references gets an externref local of
// its own, a web of integers keeps the old local. Where the stores and reads
// match those of the code-order rule of the simpler transformation (each
// stored reference result in a local of its own, reads redirected to the
// latest store before them in the text), the outcome is the same, locals
// and their order included.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "state.h"

namespace zarvane {

// Which positions of which functions' signatures carry references once the
// pass is done (position i: parameter i, then the results): the insert and
// get replacements and the recorded functions. Indexed by function handle.
class RefPositions {
 public:
  explicit RefPositions(uint32_t function_slots = 0) : marked_(function_slots, false) {}

  // Marks the reference positions of f, replacing earlier marks.
  void set(wasm::FuncHandle f, const std::vector<bool>& positions);
  bool has(wasm::FuncHandle f) const { return f.id < marked_.size() && marked_[f.id]; }
  bool is_ref(wasm::FuncHandle f, uint32_t position) const {
    if (!has(f)) return false;
    const Entry& e = *find(f);
    return position < e.count && flags_[e.first + position];
  }

 private:
  // The marked functions are few (the records and two replacements) in a
  // module of up to millions: a bit per function, and their positions in
  // a list by function id.
  struct Entry {
    uint32_t fn;
    uint32_t first;  // in flags_
    uint32_t count;
  };
  const Entry* find(wasm::FuncHandle f) const;
  std::vector<bool> marked_;
  std::vector<Entry> entries_;
  std::vector<bool> flags_;
};

// What the analysis of one function is told.
struct FlowInput {
  // Functions whose single result is a reference; a store of their result
  // right after the call is a store of the simpler rule.
  const FunctionSet& ref_returning_fns;
  // The reference positions of callees, when known (the whole pass knows
  // them; a stage run on its own may only know ref_returning_fns).
  const RefPositions* positions = nullptr;
  // The function's own reference positions (parameters, then results) when
  // it is a recorded export; empty otherwise.
  std::vector<bool> own;
  // For a recorded export, the externref parameter local that replaces each
  // reference parameter (added) and the old i32 local the body reads (old).
  const NewLocals* param_map = nullptr;
};

// How to rewrite one body.
class FlowPlan {
 public:
  // Stores of a reference-returning call's result right after the call.
  uint32_t part_sites() const { return part_sites_; }
  // The externref locals the rewrite adds to the function.
  uint32_t new_locals() const { return new_locals_; }
  bool retypes_blocks() const { return !retypes_.empty(); }
  bool changes_body() const { return !uses_.empty() || !retypes_.empty() || !nulls_.empty() || !selects_.empty(); }

  // Empties the plan, keeping its storage for the next function.
  void clear() {
    part_sites_ = new_locals_ = 0;
    targets_.clear();
    uses_.clear();
    retypes_.clear();
    flags_.clear();
    nulls_.clear();
    selects_.clear();
    retype_types_.clear();
  }

  // Adds the locals to the function and rewrites the body: local
  // instructions, block types, typed selects, null handles.
  void apply(wasm::WasmModule& module, wasm::FuncHandle fn, wasm::Body& body) {
    apply_to_module(module, fn, body);
    apply_to_body(body);
  }
  // apply in steps, so that many bodies can be rewritten side by side:
  // apply_to_module adds the locals and finds the new block types (it
  // changes the module: one function at a time), apply_to_body then
  // rewrites the body and changes nothing else.
  void apply_to_module(wasm::WasmModule& module, wasm::FuncHandle fn, const wasm::Body& body) {
    retype_blocks(module, body);
    take_locals(module, fn, module.reserve_locals(fn, new_locals_));
  }
  void apply_to_body(wasm::Body& body) const;
  // apply_to_module in two steps, for functions finished side by side:
  // retype_blocks finds the new block types (the module may get new
  // function types: one function at a time, in function order); the room
  // for the new locals comes from WasmModule::reserve_locals, in function
  // order too; take_locals gives them to the function, which changes only
  // what is the function's own (side by side with other functions).
  void retype_blocks(wasm::WasmModule& module, const wasm::Body& body);
  void take_locals(wasm::WasmModule& module, wasm::FuncHandle fn, wasm::LocalHandle first);

 private:
  friend class FlowSolver;

  struct Position {
    uint32_t seq;
    uint32_t index;
  };
  struct LocalUse {
    Position at;
    uint32_t target;  // index into targets_
  };
  // A block, loop, if or try whose parameters or results become references:
  // its owning instruction and, for each parameter then result, whether it
  // becomes externref (in flags_).
  struct Retype {
    Position at;
    uint32_t flags_begin;
    uint32_t params;
    uint32_t results;
  };

  uint32_t part_sites_ = 0;
  uint32_t new_locals_ = 0;
  // The local of each reference web: an existing one (a replaced parameter)
  // or an invalid handle for a local to add, in the order they are added.
  std::vector<wasm::LocalHandle> targets_;
  std::vector<LocalUse> uses_;
  std::vector<Retype> retypes_;
  std::vector<bool> flags_;
  std::vector<Position> nulls_;    // `i32.const -1` that becomes `ref.null extern`
  std::vector<Position> selects_;  // `select (result i32)` that becomes externref
  // Set by apply_to_module: the new block type of each retype (targets_
  // then name the added locals too).
  std::vector<wasm::BlockType> retype_types_;
};

// Analyses the body of `fn` (a tree, read from the module before any
// change of this stage). Fills the plan, or returns the conflict that no
// rewrite can mend.
std::optional<ProcessingError> analyse_reference_flow(const wasm::WasmModule& module, wasm::FuncHandle fn,
                                                      const wasm::Body& body, const FlowInput& input,
                                                      FlowPlan& plan);

}  // namespace zarvane
