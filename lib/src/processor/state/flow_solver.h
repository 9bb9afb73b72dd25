// Solving the flow graph of one body: which reads join the stores that
// reach them (the webs of each local), which classes of values are
// references, and the plan that rewrites the body accordingly, or the
// conflict that no rewrite can mend.
#pragma once

#include <algorithm>
#include <optional>
#include <vector>

#include "flow_graph.h"
#include "flow_walker.h"
#include "reference_flow.h"
#include "zarvane/wasm/walk.h"

namespace zarvane {

// Storage of the solver, kept from one function to the next.
struct SolverScratch {
  std::vector<uint32_t> web, work, leaves;
  // Per item: the stamp of the search that last visited it (grown as
  // functions need, never cleared), and the context of that visit.
  std::vector<uint32_t> visit, visit_context;
  uint32_t stamp = 0;
  std::vector<std::pair<uint32_t, uint32_t>> contexts, paths;
  std::vector<uint8_t> stored_ref, stored_num;
  // Of the plan: ranks of sequences and sites, and the reference webs.
  std::vector<uint32_t> seq_rank, site_order, web_index, web_order, target_of, detached_refs;
  struct Web {
    uint32_t root = flow::kNone;
    uint32_t site_rank = flow::kNone;  // set only where webs with sites are compared
    uint32_t first = flow::kNone;
    uint32_t node = flow::kNone;  // the value node of the first item
    uint32_t uses = 0;  // stores and reads
    wasm::LocalHandle param;
    bool has_site = false;
    bool reference = false;
  };
  std::vector<Web> webs;
  wasm::WorkListScratch work_list;
};

class FlowSolver {
 public:
  FlowSolver(const wasm::WasmModule& module, wasm::FuncHandle fn, const wasm::Body& body, const FlowInput& input,
             const flow::LocalIndex& locals, flow::FlowGraph& graph, SolverScratch& scratch)
      : module_(module),
        fn_(fn),
        body_(body),
        input_(input),
        locals_(locals),
        g_(graph),
        web_(scratch.web),
        visit_(scratch.visit),
        work_(scratch.work),
        stored_ref_(scratch.stored_ref),
        stored_num_(scratch.stored_num),
        leaves_(scratch.leaves),
        visit_context_(scratch.visit_context),
        contexts_(scratch.contexts),
        paths_(scratch.paths),
        scratch_(scratch) {}

  // First with the code-order rule's bindings wherever they are sound, so
  // that its outcome stays where it is right: true when it made the plan.
  // Its conflicts are never reported (the relaxed solve has the last word),
  // so it skips what only a report needs.
  bool solve_strict(FlowPlan& plan);
  // The second try, where the first met a conflict: drops the bindings
  // that are a matter of choice and tells paths apart by their facts.
  std::optional<ProcessingError> solve_relaxed(FlowPlan& plan);

 private:
  // Webs, kinds and the plan; false on a conflict.
  bool solve(FlowPlan& plan);
  bool effective(uint32_t node);
  // Calls leaf(item) for each store or entry that reaches `item` through
  // phis, until it returns false.
  template <class Leaf>
  void for_each_reaching(uint32_t item, Leaf&& leaf) {
    uint32_t stamp = next_stamp();
    work_.clear();
    work_.push_back(item);
    while (!work_.empty()) {
      uint32_t x = work_.back();
      work_.pop_back();
      if (visit_[x] == stamp) continue;
      visit_[x] = stamp;
      const flow::Item& it = g_.items[x];
      if (it.kind != flow::ItemKind::Phi) {
        if (!leaf(x)) return;
        continue;
      }
      for (uint32_t l = it.value; l != flow::kNone; l = g_.links[l].next) work_.push_back(g_.links[l].item);
    }
  }
  uint32_t web(uint32_t item);
  void join(uint32_t a, uint32_t b);
  // Joins a read to everything that reaches it through phis.
  void attach(uint32_t read);
  void attach_pruned(uint32_t read);
  // What reaches `item` through phis: `allowed` and locals' zeros at entry
  // (Allowed), only zeros (Zero), or other stores too (Others).
  enum class Reach : uint8_t { Allowed, Zero, Others };
  Reach reaches(uint32_t item, uint32_t allowed);
  void join_webs();
  void note_stored_kinds();
  uint32_t unite_kinds();
  uint32_t mixed_read(uint32_t item);
  void make_plan(FlowPlan& plan);
  void rank_web_sites();
  ProcessingError conflict_error(const flow::KindClasses::Conflict& conflict, uint32_t trigger);

  const wasm::WasmModule& module_;
  wasm::FuncHandle fn_;
  const wasm::Body& body_;
  const FlowInput& input_;
  const flow::LocalIndex& locals_;
  flow::FlowGraph& g_;

  std::vector<uint32_t>& web_;
  std::vector<uint32_t>& visit_;
  std::vector<uint32_t>& work_;
  std::vector<uint8_t>& stored_ref_;  // per store: it stores a reference value
  std::vector<uint8_t>& stored_num_;  // per store: it stores an integer value
  std::vector<uint32_t>& leaves_;
  std::vector<uint32_t>& visit_context_;
  // Search contexts of attach_pruned: (facts of an edge, enclosing context).
  std::vector<std::pair<uint32_t, uint32_t>>& contexts_;
  std::vector<std::pair<uint32_t, uint32_t>>& paths_;
  SolverScratch& scratch_;
  // A stamp no entry of visit_ holds yet.
  uint32_t next_stamp() {
    if (++scratch_.stamp == 0) {
      std::fill(visit_.begin(), visit_.end(), 0);
      scratch_.stamp = 1;
    }
    return scratch_.stamp;
  }

  bool relaxed_ = false;
  bool reporting_ = false;     // notes what the report of a conflict needs
  uint32_t trigger_ = flow::kNone;  // the item whose union made the conflict
};

}  // namespace zarvane
