// Solving the flow graph: webs, kinds, the plan, and the report of a
// conflict.
//
// A read joins the stores that reach it, except a read whose value has no
// effect (it is only dropped, directly or through pure integer
// instructions): it keeps reading the old local, which is always valid for
// it. Where the code-order rule binds such a read to a stored reference and
// no other store reaches it, it follows the rule, so that the outcome is
// the rule's wherever the rule is right. A local's zero at entry joins no
// web: it is the null reference of a reference web and the zero of an
// integer web alike.
#include "flow_solver.h"

#include "zarvane/wasm/walk.h"

#include <algorithm>
#include <numeric>
#include <string>

namespace zarvane {

namespace {

using flow::Item;
using flow::ItemKind;
using flow::kNone;
using flow::Why;
using wasm::Op;

bool is_zero_entry(const Item& item) {
  return item.kind == ItemKind::Entry && !(item.flags & (flow::kParamRef | flow::kParamInt));
}

std::string hint_for_integer_use(Why why) {
  switch (why) {
    case Why::Store:
    case Why::Load:
      return "References cannot be kept in linear memory; build the guest with optimisation (-O1 or higher).";
    case Why::CallArg:
      return "Only imported and exported functions recorded in the `__externrefs` section take references; "
             "record this parameter as a reference.";
    case Why::Return:
      return "Only exported functions recorded in the `__externrefs` section return references; record this "
             "result as a reference.";
    case Why::GlobalSet:
      return "References cannot be kept in globals; keep them in locals of a guarded function, or in the table "
             "through `insert`.";
    case Why::Throw:
      return "Exceptions cannot carry references; throw the handle that `insert` gives instead.";
    default:
      return "A reference has no integer value after processing; compare references on the host, or work with "
             "the handle that `insert` gives.";
  }
}

std::string hint_for_integer_value(Why why) {
  switch (why) {
    case Why::IntParam:
      return "Only parameters recorded in the `__externrefs` section hold references: only imported and "
             "exported functions can carry references across calls.";
    case Why::Caught:
      return "Exceptions cannot carry references; pass references through recorded functions instead.";
    default:
      return "References come only from `get`, from functions whose results are recorded as references, and "
             "from parameters recorded as references; -1 is the null reference.";
  }
}

}  // namespace

// --- effect -------------------------------------------------------------------

bool FlowSolver::effective(uint32_t node) {
  auto consumer = [&](uint32_t n) -> uint32_t& { return g_.kinds.node(n).consumer; };
  uint32_t n = node;
  uint32_t verdict;
  while (true) {
    uint32_t c = consumer(n);
    if (c == flow::kEffect || c == flow::kDropped || c == flow::kUnconsumed) {
      verdict = c == flow::kEffect ? flow::kEffect : flow::kDropped;
      break;
    }
    n = c;
  }
  // Every node on the way has the same verdict.
  for (n = node; consumer(n) != flow::kEffect && consumer(n) != flow::kDropped && consumer(n) != flow::kUnconsumed;) {
    uint32_t next = consumer(n);
    consumer(n) = verdict;
    n = next;
  }
  return verdict == flow::kEffect;
}

// --- webs ---------------------------------------------------------------------

uint32_t FlowSolver::web(uint32_t item) {
  while (web_[item] != item) {
    web_[item] = web_[web_[item]];
    item = web_[item];
  }
  return item;
}

void FlowSolver::join(uint32_t a, uint32_t b) {
  if (is_zero_entry(g_.items[a]) || is_zero_entry(g_.items[b])) return;
  a = web(a);
  b = web(b);
  if (a == b) return;
  if (b < a) std::swap(a, b);
  web_[b] = a;
}

void FlowSolver::attach(uint32_t read) {
  uint32_t v = g_.items[read].value;
  join(read, v);
  // Only a phi that no earlier read made live leads further; most reads see
  // a store or such a phi.
  if (const Item& seen = g_.items[v]; seen.kind != ItemKind::Phi || (seen.flags & flow::kLive)) return;
  std::vector<uint32_t>& work = work_;
  work.clear();
  work.push_back(v);
  while (!work.empty()) {
    uint32_t x = work.back();
    work.pop_back();
    Item& item = g_.items[x];
    if (item.kind != ItemKind::Phi || (item.flags & flow::kLive)) continue;
    item.flags |= flow::kLive;
    for (uint32_t l = item.value; l != kNone; l = g_.links[l].next) {
      join(x, g_.links[l].item);
      work.push_back(g_.links[l].item);
    }
  }
}

FlowSolver::Reach FlowSolver::reaches(uint32_t item, uint32_t allowed) {
  bool seen = false;
  bool others = false;
  for_each_reaching(item, [&](uint32_t x) {
    if (x == allowed)
      seen = true;
    else if (!is_zero_entry(g_.items[x]))
      others = true;
    return !others;
  });
  if (others) return Reach::Others;
  return seen ? Reach::Allowed : Reach::Zero;
}

// A read joins the stores that reach it on paths whose facts do not rule
// each other out: the facts of the read's own path and of every edge into a
// phi on the way back to a store must agree (a value cannot be both below
// zero and at least zero), up to a loop's back edge, beyond which nothing
// is ruled out. The search gives up, and joins everything, past a bound of
// steps (facts make the paths of a diamond chain many).
void FlowSolver::attach_pruned(uint32_t read) {
  constexpr uint32_t kBudget = 4096;
  const Item& r = g_.items[read];
  uint32_t stamp = next_stamp();
  bool pruned = false;
  contexts_.clear();
  contexts_.push_back({r.facts, kNone});
  constexpr uint32_t kNoPruning = kNone - 1;
  auto contradicts = [&](uint32_t facts, uint32_t context) {
    for (uint32_t c = context; c != kNone; c = contexts_[c].second)
      if (g_.contradict(facts, contexts_[c].first)) return true;
    return false;
  };
  std::vector<std::pair<uint32_t, uint32_t>>& work = paths_;
  std::vector<uint32_t>& leaves = leaves_;
  work.clear();
  work.emplace_back(r.value, 0u);
  leaves.clear();
  uint32_t steps = 0;
  while (!work.empty()) {
    auto [x, context] = work.back();
    work.pop_back();
    if (++steps > kBudget) {
      attach(read);
      return;
    }
    if (visit_[x] == stamp && visit_context_[x] == context) continue;
    visit_[x] = stamp;
    visit_context_[x] = context;
    const Item& it = g_.items[x];
    if (it.kind != ItemKind::Phi) {
      leaves.push_back(x);
      continue;
    }
    for (uint32_t l = it.value; l != kNone; l = g_.links[l].next) {
      uint32_t facts = g_.links[l].facts;
      uint32_t next = context;
      if (next == kNoPruning || g_.links[l].back_edge) {
        // The previous iteration of a loop, whose values of the loop's own
        // items were other ones: nothing is ruled out beyond it.
        next = kNoPruning;
      } else if (facts != kNone) {
        if (contradicts(facts, context)) {
          pruned = true;
          continue;
        }
        contexts_.push_back({facts, context});
        next = static_cast<uint32_t>(contexts_.size() - 1);
      }
      work.emplace_back(g_.links[l].item, next);
    }
  }
  if (!pruned) {
    attach(read);
    return;
  }
  for (uint32_t leaf : leaves) join(read, leaf);
}

void FlowSolver::join_webs() {
  uint32_t n = static_cast<uint32_t>(g_.items.size());
  web_.resize(n);
  std::iota(web_.begin(), web_.end(), 0u);
  if (visit_.size() < n) {
    visit_.resize(n, 0);
    visit_context_.resize(n);
  }
  for (uint32_t i = 0; i < n; ++i) {
    Item& r = g_.items[i];
    r.flags &= static_cast<uint8_t>(~(flow::kLive | flow::kDetached));
    if (r.kind != ItemKind::Read) continue;
    uint32_t direct = g_.kinds.node(r.node).consumer;
    bool discarded = direct == flow::kDropped || direct == flow::kUnconsumed;
    if (r.flags & flow::kDeadRead) {
      // Code that never runs: the read follows the code-order rule's
      // binding unless it is used as an integer, or stands alone.
      if (!relaxed_ && r.binding != kNone && !g_.kinds.reasons(r.node).integer()) join(i, r.binding);
      continue;
    }
    if (effective(r.node)) {
      // Where the rule's binding is all that reaches the read, with a zero
      // at entry (also the null reference), the read joins it as the rule
      // does; where only the zero reaches it, unless it is used as an
      // integer.
      if (r.binding != kNone) {
        Reach reach = reaches(r.value, r.binding);
        if (reach == Reach::Allowed || (!relaxed_ && reach == Reach::Zero && !g_.kinds.reasons(r.node).integer()))
          join(i, r.binding);
      }
      if (relaxed_)
        attach_pruned(i);
      else
        attach(i);
      continue;
    }
    if (discarded && r.binding != kNone) {
      // Its value is dropped whatever it is: the rule's binding is as good
      // as any, and keeps the rule's outcome.
      join(i, r.binding);
      continue;
    }
    r.flags |= flow::kDetached;
  }
  // A web's root is its smallest item and every link points to a smaller
  // one: in item order, each item's parent already names its root.
  for (uint32_t i = 0; i < n; ++i) web_[i] = web_[web_[i]];
}

// Which stores hold references and which integers, before the webs unite
// their classes.
void FlowSolver::note_stored_kinds() {
  uint32_t n = static_cast<uint32_t>(g_.items.size());
  flow::fill_first(stored_ref_, n, uint8_t{0});
  flow::fill_first(stored_num_, n, uint8_t{0});
  for (uint32_t i = 0; i < n; ++i) {
    const Item& item = g_.items[i];
    if (item.kind != ItemKind::Def && item.kind != ItemKind::Entry) continue;
    const flow::KindClasses::Reasons& r = g_.kinds.reasons(item.node);
    stored_ref_[i] = r.ref_value != kNone;
    stored_num_[i] = r.num_value != kNone;
  }
}

// Every member of a web holds the same kind of value: the classes of their
// nodes are united, entries first, then stores and reads in code order.
// Returns the item whose union made the first conflict, or kNone. Before
// that, when a conflict would be reported, notes which stores hold
// references and which integers. On the way, lists the webs and what the
// plan needs of them (whether each is a reference is known only at the
// end).
uint32_t FlowSolver::unite_kinds() {
  uint32_t n = static_cast<uint32_t>(g_.items.size());
  if (reporting_) note_stored_kinds();
  using Web = SolverScratch::Web;
  std::vector<uint32_t>& web_index = scratch_.web_index;
  flow::fill_first(web_index, n, kNone);
  std::vector<Web>& webs = scratch_.webs;
  webs.clear();
  // Solving starts without a conflict (solve returns before).
  for (uint32_t i = 0; i < n; ++i) {
    const Item& item = g_.items[i];
    if (item.kind == ItemKind::Phi || (item.flags & flow::kDetached)) continue;
    uint32_t w = web_[i];  // a root since join_webs
    uint32_t k = web_index[w];
    if (k == kNone) {
      k = web_index[w] = static_cast<uint32_t>(webs.size());
      Web& web = webs.emplace_back();
      web.root = w;
      web.first = i;
      web.node = item.node;
    } else {
      g_.kinds.unite(webs[k].node, item.node,
                     flow::reason(item.ordinal, item.kind == ItemKind::Read ? Why::Read : Why::Merge));
      if (g_.kinds.conflict()) return i;
    }
    Web& web = webs[k];
    if (item.kind == ItemKind::Def || item.kind == ItemKind::Read) ++web.uses;
    if (item.flags & flow::kSite) web.has_site = true;
    if ((item.flags & flow::kParamRef) && input_.param_map) {
      for (const NewLocal& p : *input_.param_map)
        if (locals_(p.old.id) == item.local) web.param = p.added;
    }
  }
  return kNone;
}

// The first read of the web of `item`, in code order, that a store of a
// reference and a store of an integer both reach.
uint32_t FlowSolver::mixed_read(uint32_t item) {
  uint32_t w = web(item);
  for (uint32_t i = 0; i < g_.items.size(); ++i) {
    const Item& r = g_.items[i];
    if (r.kind != ItemKind::Read || (r.flags & (flow::kDetached | flow::kDeadRead)) || web(i) != w) continue;
    bool ref = false, num = false;
    for_each_reaching(r.value, [&](uint32_t x) {
      ref |= stored_ref_[x] != 0;
      num |= stored_num_[x] != 0;
      return true;
    });
    if (ref && num) return i;
  }
  return kNone;
}

// --- the plan -------------------------------------------------------------------

// The order in which the code-order rule makes the locals of its stores:
// sequences in work-list order (last in, first out, starting at the entry;
// a sequence's owned sequences are added in instruction order, an if's else
// arm before its then arm, a try's handlers from the last to the first and
// then its body), instructions in order within a sequence. Sets the
// site_rank of each web: the rank of its first site in that order.
void FlowSolver::rank_web_sites() {
  struct Ranks {
    std::vector<uint32_t>& seq_rank;
    uint32_t next = 0;
    void enter(wasm::SeqHandle s) { seq_rank[s.id] = next++; }
    void visit(wasm::SeqHandle, uint32_t, const wasm::Instr&) {}
  };
  flow::fill_first(scratch_.seq_rank, body_.seq_count(), kNone);
  Ranks ranks{scratch_.seq_rank};
  wasm::walk_work_list(body_, ranks, scratch_.work_list);
  const std::vector<uint32_t>& seq_rank = scratch_.seq_rank;
  std::vector<uint32_t>& order = scratch_.site_order;
  order.resize(g_.sites.size());
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    const Item& x = g_.items[g_.sites[a]];
    const Item& y = g_.items[g_.sites[b]];
    return std::pair(seq_rank[x.seq.id], x.index) < std::pair(seq_rank[y.seq.id], y.index);
  });
  // Sites in rank order: the first of a web sets its rank.
  for (uint32_t k = 0; k < order.size(); ++k) {
    uint32_t w = scratch_.web_index[web(g_.sites[order[k]])];
    if (w != kNone && scratch_.webs[w].site_rank == kNone) scratch_.webs[w].site_rank = k;
  }
}

void FlowSolver::make_plan(FlowPlan& plan) {
  plan.part_sites_ = static_cast<uint32_t>(g_.sites.size());
  uint32_t n = static_cast<uint32_t>(g_.items.size());

  // The reference webs that have an instruction (of the webs unite_kinds
  // listed), with what decides their local: a replaced parameter's local,
  // else the first store of the code-order rule in its order, else the
  // first item.
  using Web = SolverScratch::Web;
  const std::vector<uint32_t>& web_index = scratch_.web_index;
  std::vector<Web>& webs = scratch_.webs;
  std::vector<uint32_t>& order = scratch_.web_order;
  order.clear();
  uint32_t uses = 0, with_sites = 0;
  for (uint32_t k = 0; k < webs.size(); ++k) {
    webs[k].reference = g_.kinds.is_ref(webs[k].node);
    if (!webs[k].reference || webs[k].uses == 0) continue;
    order.push_back(k);
    uses += webs[k].uses;
    with_sites += webs[k].has_site;
  }
  // Only webs with sites are ordered by the sites' ranks; a single one
  // needs none.
  if (with_sites > 1) rank_web_sites();
  // Ties keep the order of the webs (std::sort with the index as the last
  // key: stable without stable_sort's buffer). Most functions have one
  // reference web.
  if (order.size() > 1) std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    const Web& x = webs[a];
    const Web& y = webs[b];
    if (x.has_site != y.has_site) return x.has_site;
    uint32_t kx = x.has_site ? x.site_rank : x.first, ky = y.has_site ? y.site_rank : y.first;
    if (kx != ky) return kx < ky;
    return a < b;
  });
  std::vector<uint32_t>& target_of = scratch_.target_of;
  flow::fill_first(target_of, webs.size(), kNone);
  for (uint32_t k : order) {
    target_of[k] = static_cast<uint32_t>(plan.targets_.size());
    plan.targets_.push_back(webs[k].param);
    if (!webs[k].param.valid()) ++plan.new_locals_;
  }
  // Counted first: the plan lives until its function is changed, and grown
  // one by one it would allocate several times.
  plan.uses_.reserve(uses);
  std::vector<uint32_t>& detached_refs = scratch_.detached_refs;
  detached_refs.clear();
  for (uint32_t i = 0; i < n; ++i) {
    const Item& item = g_.items[i];
    if (item.flags & flow::kDetached) {
      if (g_.kinds.is_ref(item.node)) detached_refs.push_back(i);
      continue;
    }
    if (item.kind != ItemKind::Def && item.kind != ItemKind::Read) continue;
    if (uint32_t t = target_of[web_index[web_[i]]]; t != kNone) plan.uses_.push_back({{item.seq.id, item.index}, t});
  }

  for (const flow::Construct& c : g_.constructs) {
    bool any = false;
    uint32_t begin = static_cast<uint32_t>(plan.flags_.size());
    for (uint32_t k = 0; k < c.params + c.results; ++k) {
      uint32_t node = g_.construct_nodes[c.nodes_begin + k];
      bool reference = node != kNone && g_.kinds.node(node).i32 && g_.kinds.is_ref(node);
      plan.flags_.push_back(reference);
      any |= reference;
    }
    if (any)
      plan.retypes_.push_back({{c.seq.id, c.index}, begin, c.params, c.results});
    else
      plan.flags_.resize(begin);
  }
  for (const flow::Candidate& c : g_.nulls)
    if (g_.kinds.is_ref(c.node)) plan.nulls_.push_back({c.seq.id, c.index});
  // A read whose value has no effect but must be a reference (it meets one
  // in a select, say) reads nothing: the null reference stands in for it.
  for (uint32_t i : detached_refs) plan.nulls_.push_back({g_.items[i].seq.id, g_.items[i].index});
  for (const flow::Candidate& c : g_.selects)
    if (g_.kinds.is_ref(c.node)) plan.selects_.push_back({c.seq.id, c.index});
}

// --- conflicts -----------------------------------------------------------------

ProcessingError FlowSolver::conflict_error(const flow::KindClasses::Conflict& conflict, uint32_t trigger) {
  using Kind = ProcessingError::ReferenceConflict::Kind;
  const flow::KindClasses::Reasons& r = conflict.reasons;
  ProcessingError::ReferenceConflict e;
  uint32_t at;
  uint32_t read = trigger == kNone ? kNone : mixed_read(trigger);
  if (read != kNone) {
    // A local holding a reference on one path and an integer on another,
    // seen where the paths meet.
    e.kind = Kind::MixedLocal;
    at = flow::reason(g_.items[read].ordinal, Why::Read);
    e.hint = "Keep references and integers in separate variables, or keep the handle that `insert` gives.";
  } else if (r.ref_value != kNone && r.num_value != kNone && (conflict.at != kNone || r.num_use == kNone)) {
    // A reference and an integer met (in a local, a select, a block's
    // result): named where they met, not at a use of either, which may be
    // code that only ever saw the integer.
    at = conflict.at;
    e.kind = flow::why_of(at) == Why::Read ? Kind::MixedLocal : Kind::MixedValue;
    e.hint = "Keep references and integers in separate variables, or keep the handle that `insert` gives.";
  } else if (r.ref_value != kNone && r.num_use != kNone) {
    e.kind = Kind::IntegerUse;
    at = r.num_use;
    e.hint = hint_for_integer_use(flow::why_of(r.num_use));
  } else if (r.num_value != kNone && r.ref_use != kNone) {
    e.kind = Kind::IntegerAsReference;
    at = r.ref_use;
    e.hint = hint_for_integer_value(flow::why_of(r.num_value));
  } else if (r.num_use != kNone) {
    e.kind = Kind::IntegerUse;
    at = r.num_use;
    e.hint = hint_for_integer_use(flow::why_of(r.num_use));
  } else {
    e.kind = Kind::IntegerAsReference;
    at = r.ref_use;
    e.hint = hint_for_integer_value(Why::IntValue);
  }

  // The instruction with that ordinal, in code order.
  uint32_t wanted = flow::ordinal_of(at);
  const wasm::Instr* found = nullptr;
  uint32_t offset = wasm::kNoOffset;
  {
    struct Find {
      uint32_t wanted;
      const wasm::Body& body;
      const wasm::Instr*& found;
      uint32_t& offset;
      uint32_t ordinal = 0;
      void visit(wasm::SeqHandle s, uint32_t index, const wasm::Instr& in) {
        if (ordinal++ != wanted) return;
        found = &in;
        offset = body.offsets(s)[index];
      }
    };
    wasm::walk_code_order(body_, Find{wanted, body_, found, offset});
  }
  if (found && (found->op == Op::LocalGet || found->op == Op::LocalSet || found->op == Op::LocalTee) &&
      e.kind == Kind::MixedLocal) {
    // Locals by their index in the input where they have one.
    uint32_t base = module_.encoded_local(fn_, 0).id;
    uint32_t handle = wasm::Body::local_of(*found).id;
    uint32_t index = handle - base < locals_.size() ? handle - base : locals_(handle);
    e.subject = "local " + std::to_string(index);
  } else if (found) {
    e.subject = "`" + std::string(wasm::mnemonic(found->op)) + "`";
    if (found->op == Op::Call || found->op == Op::ReturnCall) {
      if (std::optional<std::string_view> name = module_.function_name(wasm::Body::func_of(*found)))
        e.subject += " of `" + std::string(*name) + "`";
    }
  } else {
    e.subject = "the function's result";
  }
  if (offset != wasm::kNoOffset) e.code_offset = offset;
  if (std::optional<std::string_view> name = module_.function_name(fn_)) e.function_name = std::string(*name);
  return ProcessingError(std::move(e));
}

bool FlowSolver::solve(FlowPlan& plan) {
  trigger_ = kNone;
  if (g_.kinds.conflict()) return false;
  join_webs();
  trigger_ = unite_kinds();
  if (g_.kinds.conflict()) return false;
  make_plan(plan);
  return true;
}

bool FlowSolver::solve_strict(FlowPlan& plan) {
  relaxed_ = false;
  reporting_ = false;
  return solve(plan);
}

std::optional<ProcessingError> FlowSolver::solve_relaxed(FlowPlan& plan) {
  relaxed_ = true;
  reporting_ = true;
  if (solve(plan)) return std::nullopt;
  return conflict_error(*g_.kinds.conflict(), trigger_);
}

}  // namespace zarvane
