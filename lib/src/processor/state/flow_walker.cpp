// The code-order walk that builds the flow graph of a body.
//
// The operand stack holds value nodes; a branch unites its operands with the
// target's label nodes (a loop's parameters, a block's results) and, when it
// can run, hands the locals' state to the target: a loop head's phis get an
// operand, a block's end an edge with the locals changed since the block
// began. Ends merge their edges; an exception handler starts from phis that
// see every store of its try body. Typing facts are stated also in code
// that never runs, since the rewritten body must validate there too.
#include "flow_walker.h"

#include "zarvane/wasm/walk.h"

#include <algorithm>

namespace zarvane::flow {

namespace {

using wasm::Body;
using wasm::FuncHandle;
using wasm::Instr;
using wasm::Op;
using wasm::SeqHandle;
using wasm::ValueType;

// The one value type whose nodes take typing facts: fact() drops a fact about a node that is_i32
// does not mark, so callers may state facts for any type.
const ValueType kI32 = ValueType::i32();

// Instructions with a fixed signature that cannot trap: a read whose value
// only reaches them, and then a drop, has no effect.
bool traps(Op op) {
  // Integer division and remainder, and the float truncations that do not saturate. Loads and
  // stores can trap too but need no entry here: fixed_signature() treats an instruction as pure
  // only if it has no immediate, which already rules them out.
  switch (op) {
    case Op::I32DivS:
    case Op::I32DivU:
    case Op::I32RemS:
    case Op::I32RemU:
    case Op::I64DivS:
    case Op::I64DivU:
    case Op::I64RemS:
    case Op::I64RemU:
    case Op::I32TruncF32S:
    case Op::I32TruncF32U:
    case Op::I32TruncF64S:
    case Op::I32TruncF64U:
    case Op::I64TruncF32S:
    case Op::I64TruncF32U:
    case Op::I64TruncF64S:
    case Op::I64TruncF64U:
      return true;
    default:
      return false;
  }
}

// Addr stands for whatever type indexes the instruction's memory, so the caller must resolve it
// first with address_type(). None yields bottom, which compares unequal to i32 and so leads to no
// integer fact.
ValueType sig_value(wasm::SigType s, ValueType address) {
  switch (s) {
    case wasm::SigType::I32: return ValueType::i32();
    case wasm::SigType::I64: return ValueType::i64();
    case wasm::SigType::F32: return ValueType::f32();
    case wasm::SigType::F64: return ValueType::f64();
    case wasm::SigType::V128: return ValueType::v128();
    case wasm::SigType::Addr: return address;
    case wasm::SigType::None: break;
  }
  return ValueType::bottom();
}

// Why an operand of a fixed-signature instruction needs an integer.
Why operand_why(const wasm::OpInfo& info) {
  // The signature's result count tells stores from loads: a memory access without a result is a
  // store. The reason applies to all the i32 operands alike, so a stored value and its address
  // both get Why::Store.
  switch (info.imm) {
    case wasm::ImmKind::MemArg:
    case wasm::ImmKind::AtomicMemArg:
    case wasm::ImmKind::MemArgLane:
      return wasm::sig_info(info.sig).result_count == 0 ? Why::Store : Why::Load;
    case wasm::ImmKind::Memory:
    case wasm::ImmKind::MemoryInit:
      return Why::Load;
    default:
      return Why::Arithmetic;
  }
}

}  // namespace

void LocalIndex::build(const wasm::WasmModule& module, wasm::FuncHandle fn) {
  module.locals(fn, locals_);
  const std::vector<wasm::LocalHandle>& locals = locals_;
  base_ = UINT32_MAX;
  for (wasm::LocalHandle l : locals) base_ = std::min(base_, l.id);
  direct_.resize(locals.size());
  std::fill(direct_.begin(), direct_.end(), kNone);
  extra_.clear();
  for (uint32_t i = 0; i < locals.size(); ++i) {
    uint32_t h = locals[i].id;
    if (h - base_ < direct_.size())
      direct_[h - base_] = i;
    else
      extra_.emplace_back(h, i);
  }
  std::sort(extra_.begin(), extra_.end());
}

uint32_t LocalIndex::added(uint32_t handle) const {
  auto it = std::lower_bound(extra_.begin(), extra_.end(), std::pair<uint32_t, uint32_t>(handle, 0));
  return it != extra_.end() && it->first == handle ? it->second : kNone;
}

FlowWalker::FlowWalker(const wasm::WasmModule& module, FuncHandle fn, const Body& body, const FlowInput& input,
                       const LocalIndex& locals, FlowGraph& graph, WalkerScratch& scratch, bool path_facts)
    : module_(module),
      fn_(fn),
      body_(body),
      input_(input),
      locals_(locals),
      g_(graph),
      local_i32_(scratch.local_i32),
      stack_(scratch.stack),
      frames_(scratch.frames),
      frame_of_seq_(scratch.frame_of_seq),
      lists_(scratch.lists),
      pairs_(scratch.pairs),
      clauses_(scratch.clauses),
      current_(scratch.current),
      part_current_(scratch.part_current),
      log_(scratch.log),
      handler_of_(scratch.handler_of),
      hlog_(scratch.hlog),
      edges_(scratch.edges),
      diffs_(scratch.diffs),
      seen_(scratch.seen),
      first_(scratch.first),
      count_(scratch.count),
      phi_of_(scratch.phi_of),
      multi_(scratch.multi),
      touched_(scratch.touched),
      scratch_(scratch),
      values_(scratch.values),
      owned_(scratch.owned),
      path_facts_(path_facts) {
  for (auto* v : {&stack_, &lists_, &touched_, &values_}) v->clear();
  frames_.clear();
  pairs_.clear();
  clauses_.clear();
  log_.clear();
  hlog_.clear();
  edges_.clear();
  diffs_.clear();
  scratch.info.clear();
  scratch.infos.clear();
  type_ = module.func_type(module.function_type(fn));
  param_count_ = static_cast<uint32_t>(type_.params.size());
  // The shortcut for the common case of at most one memory; with several,
  // each access looks up its own memory instead (a loop over the memories
  // here would cost the module's size for every function).
  const uint32_t memories = module.memory_slots();
  const wasm::MemoryHandle first(0);
  memories32_ = memories == 0 ||
                (memories == 1 && !(module.memory_live(first) && module.memory(first).limits.is64));
  uint32_t n = locals.size();
  if (local_i32_.size() < n) local_i32_.resize(n);
  for (uint32_t d = 0; d < n; ++d) local_i32_[d] = module.local_type(locals.handle(d)) == kI32;
  g_.local_count = n;
}

// --- values and facts ---------------------------------------------------------

// --- path facts -------------------------------------------------------------------

void FlowWalker::add_info(uint32_t node, const NodeInfo& info) {
  scratch_.info[node] = static_cast<uint32_t>(scratch_.infos.size());
  scratch_.infos.push_back(info);
}

const NodeInfo* FlowWalker::info(uint32_t node) const {
  // kNone is accepted because an operand popped in unreachable code may have no node; test_info()
  // passes such operands straight on.
  if (!path_facts_ || node == kNone || scratch_.info[node] == kNone) return nullptr;
  return &scratch_.infos[scratch_.info[node]];
}

bool FlowWalker::condition_facts(uint32_t node, Fact& when_true, bool& has_true, Fact& when_false,
                                 bool& has_false) const {
  has_true = has_false = false;
  const NodeInfo* i = info(node);
  if (!i || i->item == kNone) return false;
  if (i->kind == NodeInfo::Kind::Read) {
    // A local as the condition: zero when false, and anything else when true.
    when_false = {i->item, 0, 0};
    when_true = {i->item, 0, 0, true};
    has_true = has_false = true;
    return true;
  }
  if (i->kind != NodeInfo::Kind::Test) return false;
  if (i->has_true) when_true = {i->item, i->true_lo, i->true_hi, i->true_outside};
  if (i->has_false) when_false = {i->item, i->false_lo, i->false_hi, i->false_outside};
  has_true = i->has_true;
  has_false = i->has_false;
  return has_true || has_false;
}



uint32_t FlowWalker::pop() {
  // A construct may not take values from below its own base. In a valid body the stack can run out
  // only after an unconditional jump, where it is polymorphic. kNone then stands for the missing
  // operand; fact(), consume() and unite() ignore it, and callers that need a node make a fresh
  // one.
  if (stack_.size() <= frames_.back().height) return kNone;
  uint32_t n = stack_.back();
  stack_.pop_back();
  return n;
}

void FlowWalker::top(uint32_t count, std::vector<uint32_t>& out) const {
  out.clear();
  uint32_t above = static_cast<uint32_t>(stack_.size()) - frames_.back().height;
  uint32_t have = std::min(count, above);
  for (uint32_t i = have; i < count; ++i) out.push_back(kNone);
  for (uint32_t i = 0; i < have; ++i) out.push_back(stack_[stack_.size() - have + i]);
}

// The rest of the sequence cannot run, and its stack supplies operands of any type. dead passes on
// to constructs opened from here; start_next_handler() and the switch to an else arm set it back
// to the construct's starting value.
void FlowWalker::polymorphic() {
  Frame& f = frames_.back();
  f.poly = true;
  f.dead = true;
  stack_.resize(f.height);
}

// --- locals ---------------------------------------------------------------------

uint32_t FlowWalker::new_phi(uint32_t local) {
  add_item(ItemKind::Phi, local);
  return static_cast<uint32_t>(g_.items.size() - 1);
}

void FlowWalker::undo_to(uint32_t position) {
  // Newest first matters when a local changed more than once. If its item went from 3 to 7 to 9,
  // the log holds 3 and then 7; undoing sets 7 and then 3, which is the one that must remain.
  while (log_.size() > position) {
    current_[log_.back().first] = log_.back().second;
    // Going back is a change as well: after the undo an open try's handlers must learn of the
    // restored item at the next instruction that can throw.
    changed(log_.back().first);
    log_.pop_back();
  }
}

// A new stamp makes the marks of earlier passes stale without clearing an array as long as the
// locals. seen_ and listed share the counter, so both are wiped when it wraps, and it restarts at
// 1 because 0 is what wiped and newly added slots hold.
uint32_t FlowWalker::next_stamp() {
  if (++scratch_.stamp == 0) {
    std::fill(seen_.begin(), seen_.end(), 0);
    std::fill(scratch_.listed.begin(), scratch_.listed.end(), 0);
    scratch_.stamp = 1;
  }
  return scratch_.stamp;
}

// Inside a try body, a local whose item changed is one that the handlers
// must see from the next instruction that can throw on.
void FlowWalker::mark_dirty(uint32_t local) {
  if (scratch_.dirty_mark[local]) return;
  scratch_.dirty_mark[local] = 1;
  scratch_.dirty.push_back(local);
}

// The locals' state at the end of a block-like construct: where all edges
// agree on a local's item, that item; otherwise a phi of them. A local an
// edge does not list holds its item from the construct's start, which is
// current_ once the construct's changes are undone.
void FlowWalker::merge(const Frame& f) {
  uint32_t edges = f.edge_count;
  // With no edge the end cannot be reached. The locals stay as they were at the start, and
  // end_block() marks the code that follows as dead.
  if (edges == 0) return;
  // What every path into the end knows, beyond what the start knew.
  std::vector<Fact>& merged = scratch_.merged;
  merged.clear();
  // A fact that every edge knows is known to the first one too, so its list is the only one to
  // search. Stopping at kFactsKept can lose a fact but cannot let in one that some edge lacks.
  uint32_t seen_facts = 0;
  for (uint32_t x = edges_[f.edges].facts; x != kNone && seen_facts < kFactsKept;
       x = g_.facts[x].parent, ++seen_facts) {
    // The rest of the list is the start's own, which the start knows.
    if (x == f.facts) break;
    const Fact& fact = g_.facts[x].fact;
    if (g_.knows(f.facts, fact)) continue;
    bool everywhere = true;
    for (uint32_t e = edges_[f.edges].next; e != kNone && everywhere; e = edges_[e].next)
      everywhere = g_.knows(edges_[e].facts, fact);
    if (everywhere) merged.push_back(fact);
  }
  facts_ = f.facts;
  // The list was read from the newest fact back to the oldest, so it is added in reverse to keep
  // the order in which the facts were learnt.
  for (size_t i = merged.size(); i-- > 0;) add_fact(merged[i]);
  uint32_t stamp = next_stamp();
  touched_.clear();
  for (uint32_t e = f.edges; e != kNone; e = edges_[e].next) {
    for (uint32_t k = 0; k < edges_[e].count; ++k) {
      auto [local, item] = diffs_[edges_[e].begin + k];
      if (seen_[local] != stamp) {
        seen_[local] = stamp;
        // The first item seen for a local stands for all the edges until another edge brings a
        // different one; a phi is made only when that happens or when some edge does not list the
        // local.
        first_[local] = item;
        count_[local] = 1;
        multi_[local] = 0;
        touched_.push_back(local);
      } else {
        ++count_[local];
        if (item != first_[local]) multi_[local] = 1;
      }
    }
  }
  bool any_phi = false;
  for (uint32_t local : touched_) {
    // An edge that does not list the local brings the start's item. With two edges, where one
    // stored item 12 and the other stored nothing, the count is 1 of 2 and 12 differs from the
    // start's item, so a phi is needed.
    if (count_[local] < edges && first_[local] != current_[local]) multi_[local] = 1;
    if (!multi_[local]) continue;
    phi_of_[local] = new_phi(local);
    any_phi = true;
  }
  // One operand per edge, with the edge's facts: its item for the local, or
  // the start's where the edge did not change it.
  std::vector<uint32_t>& listed = scratch_.listed;
  for (uint32_t e = f.edges; any_phi && e != kNone; e = edges_[e].next) {
    // A fresh stamp for each edge shows which locals this edge listed. The others take current_ as
    // operand, which is still the start's item because the new state is set only in the last loop
    // below.
    uint32_t listed_stamp = next_stamp();
    for (uint32_t k = 0; k < edges_[e].count; ++k) {
      auto [local, item] = diffs_[edges_[e].begin + k];
      listed[local] = listed_stamp;
      if (multi_[local]) g_.add_operand(phi_of_[local], item, edges_[e].facts);
    }
    for (uint32_t local : touched_)
      if (multi_[local] && listed[local] != listed_stamp) g_.add_operand(phi_of_[local], current_[local], edges_[e].facts);
  }
  for (uint32_t local : touched_) {
    // The touched locals without a phi have the same item on all edges, or the start's own, which
    // needs no change.
    uint32_t item = multi_[local] ? phi_of_[local] : first_[local];
    if (item != current_[local]) set_current(local, item);
  }
}

// --- signatures -------------------------------------------------------------------

bool FlowWalker::callee_ref(FuncHandle f, uint32_t position, wasm::FuncTypeView type) const {
  // position counts the parameters first and then the results: for a callee with 2 parameters,
  // position 2 is its first result. Both i32 and externref qualify, so a position recorded as a
  // reference is recognised with either type in the signature.
  uint32_t params = static_cast<uint32_t>(type.params.size());
  ValueType t = position < params ? type.params[position] : type.results[position - params];
  if (t != kI32 && t != ValueType::externref()) return false;
  return input_.positions && input_.positions->is_ref(f, position);
}

bool FlowWalker::table64(uint32_t table) const { return module_.table(wasm::TableHandle(table)).limits.is64; }

ValueType FlowWalker::address_type(const Instr& in) const {
  if (memories32_) return kI32;
  const wasm::ImmKind kind = wasm::op_info(in.op).imm;
  // Memory 0 serves as the default for an instruction that names no memory. Its type matters only
  // if the signature has an Addr operand or result.
  uint32_t memory = 0;
  if (kind == wasm::ImmKind::MemoryInit)
    memory = body_.unpack(in).index2;
  else if (kind == wasm::ImmKind::Memory || kind == wasm::ImmKind::MemArg || kind == wasm::ImmKind::AtomicMemArg ||
           kind == wasm::ImmKind::MemArgLane)
    memory = body_.memory_of(in);
  return module_.memory(wasm::MemoryHandle(memory)).limits.is64 ? ValueType::i64() : kI32;
}

// --- the walk -----------------------------------------------------------------------

// For each loop body, try body and try_table body: the i32 locals stored
// into anywhere inside it. A store adds its local to the open constructs
// from the innermost out and stops at the first that already has it: the
// local's previous store lies inside that one, so it is in all around it.
void FlowWalker::find_modified_locals() {
  uint32_t seqs = body_.seq_count();
  // Without such a body nothing asks (most bodies have no loop or try).
  bool any = false;
  for (uint32_t s = 0; s < seqs && !any; ++s) {
    wasm::SeqKind k = body_.seq_kind(SeqHandle(s));
    any = k == wasm::SeqKind::Loop || k == wasm::SeqKind::TryBody || k == wasm::SeqKind::TryTableBody;
  }
  if (!any) return;
  std::vector<uint32_t>& head = scratch_.modified_head;
  std::vector<uint32_t>& tail = scratch_.modified_tail;
  std::vector<WalkerScratch::ModifiedLink>& links = scratch_.modified;
  fill_first(head, seqs, kNone);
  if (tail.size() < seqs) tail.resize(seqs);
  links.clear();
  std::vector<uint32_t>& last_store = scratch_.last_store;
  fill_first(last_store, locals_.size(), kNone);
  // A code-order walk (as wasm::walk_code_order, which costs more here: only
  // stores and the instructions that own sequences matter). Loop bodies,
  // try bodies and try_table bodies open as they are entered and close as
  // they are left.
  auto construct_body = [&](SeqHandle s) {
    wasm::SeqKind k = body_.seq_kind(s);
    return k == wasm::SeqKind::Loop || k == wasm::SeqKind::TryBody || k == wasm::SeqKind::TryTableBody;
  };
  std::vector<WalkerScratch::OpenBody>& open = scratch_.open_bodies;
  open.clear();
  std::vector<WalkerScratch::Pending>& stack = scratch_.pending_seqs;
  stack.clear();
  stack.push_back({body_.entry().id, 0, false});
  uint32_t ordinal = 0;
  while (!stack.empty()) {
    WalkerScratch::Pending& top = stack.back();
    const SeqHandle seq(top.seq);
    if (!top.entered) {
      top.entered = true;
      if (construct_body(seq)) open.push_back({seq.id, ordinal});
    }
    std::span<const Instr> instrs = body_.instrs(seq);
    const uint32_t from = top.next;
    uint32_t i = from;
    bool owner = false;
    while (i < instrs.size()) {
      const Instr& in = instrs[i++];
      if (in.op == Op::LocalSet || in.op == Op::LocalTee) {
        uint32_t d = locals_(Body::local_of(in).id);
        if (!is_i32_local(d)) continue;
        uint32_t o = ordinal + (i - 1 - from);
        uint32_t previous = last_store[d];
        for (size_t k = open.size(); k-- > 0;) {
          if (previous != kNone && previous >= open[k].begin) break;
          const uint32_t body = open[k].seq;
          const uint32_t link = static_cast<uint32_t>(links.size());
          links.push_back({d, kNone});
          if (head[body] == kNone)
            head[body] = link;
          else
            links[tail[body]].next = link;
          tail[body] = link;
        }
        last_store[d] = o;
      } else if (wasm::owns_sequences(in.op)) {
        owner = true;
        break;
      }
    }
    ordinal += i - from;
    if (!owner) {
      stack.pop_back();
      if (construct_body(seq)) open.pop_back();
      continue;
    }
    top.next = i;
    // The owned sequences, the first on top.
    const size_t first = stack.size();
    body_.for_each_owned_seq(instrs[i - 1], [&](SeqHandle s) { stack.push_back({s.id, 0, false}); });
    std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(first), stack.end());
  }
}

// Every local's value at entry: a parameter's argument (a reference for the
// replaced parameters of a recorded export), or zero, which is also the
// null reference of an externref local.
void FlowWalker::make_entries() {
  uint32_t n = locals_.size();
  for (uint32_t d = 0; d < n; ++d) {
    uint32_t node = value(local_i32_[d] != 0);
    add_item(ItemKind::Entry, d).node = node;
  }
  g_.entry_items = n;
  ordinal_ = 0;
  for (uint32_t i = 0; i < module_.param_count(fn_); ++i) {
    wasm::LocalHandle param = module_.param(fn_, i);
    uint32_t d = locals_(param.id);
    if (d == kNone) continue;
    // A replaced parameter: the body reads its old local.
    if (input_.param_map) {
      auto it = std::find_if(input_.param_map->begin(), input_.param_map->end(),
                             [&](const NewLocal& p) { return p.added == param; });
      if (it != input_.param_map->end()) {
        uint32_t old = locals_(it->old.id);
        if (old == kNone) continue;
        g_.items[old].flags |= kParamRef;
        fact(g_.items[old].node, true, Why::RefParam);
        part_current_[old] = old;
        continue;
      }
    }
    g_.items[d].flags |= kParamInt;
    fact(g_.items[d].node, false, Why::IntParam);
  }
}

bool FlowWalker::run() {
  uint32_t n = locals_.size();
  if (current_.size() < n) current_.resize(n);
  for (uint32_t d = 0; d < n; ++d) current_[d] = d;
  fill_first(part_current_, n, kNone);
  fill_first(handler_of_, n, kNone);
  fill_first(scratch_.dirty_mark, n, uint8_t{0});
  scratch_.dirty.clear();
  scratch_.tries.clear();
  if (seen_.size() < n) {
    seen_.resize(n, 0);
    scratch_.listed.resize(n, 0);
    first_.resize(n);
    count_.resize(n);
    phi_of_.resize(n);
    multi_.resize(n);
  }
  fill_first(frame_of_seq_, body_.seq_count(), kNone);

  find_modified_locals();
  make_entries();

  Frame entry;
  entry.seq = body_.entry();
  entry.labels_count = static_cast<uint32_t>(type_.results.size());
  entry.type = body_.seq_type(body_.entry());
  frames_.push_back(entry);
  frame_of_seq_[body_.entry().id] = 0;

  while (!frames_.empty()) {
    Frame& f = frames_.back();
    const SeqHandle seq = f.seq;
    std::span<const Instr> instrs = body_.instrs(seq);
    uint32_t index = f.next;
    if (index == instrs.size()) {
      finish_sequence();
      continue;
    }
    // The sequence's instructions in a row, until one opens a construct
    // (only that adds a frame; none removes one or moves this one on).
    const size_t depth = frames_.size();
    do {
      frames_.back().next = index + 1;
      step(instrs[index], seq, index);
      if (!unknown_.empty()) return false;
    } while (++index < instrs.size() && frames_.size() == depth);
  }
  g_.last_ordinal = counter_ == 0 ? 0 : counter_ - 1;
  return true;
}

// A branch to a loop goes back to its head and carries the loop's parameters; a branch to another
// construct goes to its end and carries the results. For a loop that takes 1 value and gives 2,
// the answer is 1.
uint32_t FlowWalker::label_arity(uint32_t target) const {
  const Frame& t = frames_[target];
  return t.op == Op::Loop ? t.params_count : t.labels_count;
}

// Handles values leaving the function, be it by return, by a branch to the outermost label, by a
// tail call or by running off the end. Results are numbered after the parameters, so with 3
// parameters the first result is position 3 in own_ref().
void FlowWalker::returns(const std::vector<uint32_t>& values, Why why) {
  for (uint32_t i = 0; i < values.size(); ++i) {
    bool reference = own_ref(param_count_ + i);
    fact(values[i], reference, reference ? Why::RefReturn : why);
    consume(values[i], kEffect);
  }
}

void FlowWalker::branch(uint32_t target, const std::vector<uint32_t>& values) {
  for (uint32_t v : values) consume(v, kEffect);
  bool runs = !frames_.back().dead;
  // Frame 0 is the function body, so a branch to it is a return and no locals have to be merged.
  if (target == 0) {
    returns(values, Why::Return);
    return;
  }
  Frame& t = frames_[target];
  for (uint32_t i = 0; i < values.size() && i < t.labels_count; ++i) unite(values[i], lists_[t.labels_begin + i]);
  if (!runs) return;
  if (t.op == Op::Loop) {
    // Phis exist for the i32 locals stored somewhere in the loop. One without a phi cannot have
    // changed since the loop began, so the branch back has nothing to tell about it.
    for (uint32_t k = 0; k < t.phis_count; ++k) {
      auto [local, phi] = pairs_[t.phis_begin + k];
      g_.add_operand(phi, current_[local], facts_, true);
    }
    return;
  }
  // An edge into the end: the locals changed since the construct began.
  uint32_t stamp = next_stamp();
  uint32_t begin = static_cast<uint32_t>(diffs_.size());
  // Entries from t.log on are the changes since the target began, those in nested constructs
  // included. A local may be logged several times but is listed once, with the item it has now and
  // not the older ones in the log.
  for (size_t k = log_.size(); k-- > t.log;) {
    uint32_t local = log_[k].first;
    if (seen_[local] == stamp) continue;
    seen_[local] = stamp;
    diffs_.emplace_back(local, current_[local]);
  }
  // Edges form a linked list through their first field, headed by the frame. Edges of several open
  // constructs can therefore share one array, whatever order the branches come in.
  edges_.push_back({t.edges, begin, static_cast<uint32_t>(diffs_.size()) - begin, facts_});
  t.edges = static_cast<uint32_t>(edges_.size() - 1);
  ++t.edge_count;
}

void FlowWalker::begin_construct(const Instr& in, SeqHandle seq, uint32_t index) {
  owned_.clear();
  body_.for_each_owned_seq(in, [&](SeqHandle s) { owned_.push_back(s); });
  SeqHandle first = owned_[0];
  wasm::BlockType bt = body_.seq_type(first);
  std::span<const ValueType> params, results;
  ValueType single = bt.is_value() ? bt.value() : ValueType();
  if (bt.is_func()) {
    wasm::FuncTypeView ft = module_.func_type(bt.func_type());
    params = ft.params;
    results = ft.results;
  } else if (bt.is_value()) {
    results = std::span<const ValueType>(&single, 1);
  }

  Fact when_true{}, when_false{};
  bool has_true = false, has_false = false;
  if (in.op == Op::If) {
    uint32_t c = pop();
    fact(c, false, Why::Condition);
    consume(c, kEffect);
    condition_facts(c, when_true, has_true, when_false, has_false);
  }
  uint32_t np = static_cast<uint32_t>(params.size());
  uint32_t nr = static_cast<uint32_t>(results.size());
  uint32_t popped_begin = static_cast<uint32_t>(lists_.size());
  lists_.resize(lists_.size() + np);
  for (uint32_t i = np; i-- > 0;) {
    uint32_t v = pop();
    if (v == kNone) v = value(params[i]);
    lists_[popped_begin + i] = v;
  }
  Frame& parent = frames_.back();
  Frame nf;
  nf.op = in.op;
  nf.seq = first;
  nf.owner_seq = seq;
  nf.owner_index = index;
  nf.owner_ordinal = ordinal_;
  nf.dead = nf.dead_at_start = parent.dead;
  nf.height = static_cast<uint32_t>(stack_.size());
  nf.params_begin = popped_begin;
  nf.params_count = np;
  nf.type = bt;
  nf.facts = facts_;
  nf.else_fact = when_false;
  nf.has_else_fact = has_false;

  bool has_i32 = false;
  for (ValueType t : params) has_i32 |= t == kI32;
  for (ValueType t : results) has_i32 |= t == kI32;
  if (has_i32) {
    nf.construct = static_cast<uint32_t>(g_.constructs.size());
    g_.constructs.push_back({seq, index, static_cast<uint32_t>(g_.construct_nodes.size()), np, nr});
    g_.construct_nodes.resize(g_.construct_nodes.size() + np + nr, kNone);
  }

  // Exception handler phis: each sees the local's value at the start and
  // every store inside the body; an enclosing try's phi sees this one.
  uint32_t hlog = static_cast<uint32_t>(hlog_.size());
  uint32_t handlers_begin = static_cast<uint32_t>(pairs_.size());
  if (in.op == Op::Try || in.op == Op::TryTable) {
    const std::vector<WalkerScratch::ModifiedLink>& links = scratch_.modified;
    for (uint32_t k = scratch_.modified_head[first.id]; k != kNone; k = links[k].next) {
      uint32_t local = links[k].local;
      uint32_t h = new_phi(local);
      g_.add_operand(h, current_[local]);
      if (handler_of_[local] != kNone) g_.add_operand(handler_of_[local], h);
      hlog_.emplace_back(local, handler_of_[local]);
      handler_of_[local] = h;
      pairs_.emplace_back(local, h);
    }
  }
  uint32_t handlers_count = static_cast<uint32_t>(pairs_.size()) - handlers_begin;

  // Each catch clause of a try_table branches to its label from anywhere in
  // the body, with the exception's values and with any of the body's stores
  // done: the handler phis stand for them.
  if (in.op == Op::TryTable) {
    wasm::Immediates imm = body_.unpack(in);
    std::vector<wasm::CatchClause> clauses(imm.catches.begin(), imm.catches.end());
    uint32_t mark = static_cast<uint32_t>(log_.size());
    for (uint32_t k = 0; k < handlers_count; ++k) set_current(pairs_[handlers_begin + k].first, pairs_[handlers_begin + k].second);
    for (const wasm::CatchClause& c : clauses) {
      std::vector<uint32_t>& payload = scratch_.payload;
      payload.clear();
      if (c.kind == wasm::CatchKind::Catch || c.kind == wasm::CatchKind::CatchRef) {
        for (ValueType t : module_.func_type(module_.tag(c.tag).type).params) {
          uint32_t v = value(t);
          fact(v, false, Why::Caught);
          payload.push_back(v);
        }
      }
      if (c.kind == wasm::CatchKind::CatchRef || c.kind == wasm::CatchKind::CatchAllRef) payload.push_back(value(false));
      branch(frame_of(c.label.id), payload);
    }
    undo_to(mark);
  }

  nf.log = static_cast<uint32_t>(log_.size());
  nf.hlog = hlog;
  nf.handlers_begin = handlers_begin;
  nf.handlers_count = handlers_count;
  nf.labels_begin = static_cast<uint32_t>(lists_.size());
  if (in.op == Op::Loop) {
    nf.labels_count = np;
    for (uint32_t i = 0; i < np; ++i) {
      uint32_t p = value(params[i]);
      lists_.push_back(p);
      uint32_t v = lists_[popped_begin + i];
      unite(v, p);
      consume(v, kEffect);
    }
    if (nf.construct != kNone)
      for (uint32_t i = 0; i < np; ++i)
        g_.construct_nodes[g_.constructs[nf.construct].nodes_begin + i] = lists_[nf.labels_begin + i];
  } else {
    nf.labels_count = nr;
    for (uint32_t i = 0; i < nr; ++i) lists_.push_back(value(results[i]));
    if (nf.construct != kNone) {
      uint32_t at = g_.constructs[nf.construct].nodes_begin;
      for (uint32_t i = 0; i < np; ++i) g_.construct_nodes[at + i] = lists_[popped_begin + i];
      for (uint32_t i = 0; i < nr; ++i) g_.construct_nodes[at + np + i] = lists_[nf.labels_begin + i];
    }
  }
  if (in.op == Op::Try) {
    wasm::Immediates imm = body_.unpack(in);
    nf.clauses_begin = static_cast<uint32_t>(clauses_.size());
    clauses_.insert(clauses_.end(), imm.catches.begin(), imm.catches.end());
    nf.clauses_count = static_cast<uint32_t>(imm.catches.size());
  }

  frames_.push_back(nf);
  Frame& f = frames_.back();
  uint32_t self = static_cast<uint32_t>(frames_.size() - 1);
  if (has_true) add_fact(when_true);
  for (SeqHandle s : owned_) frame_of_seq_[s.id] = self;
  if (f.op == Op::Try || f.op == Op::TryTable) scratch_.tries.push_back(self);
  // Inside the construct its parameters are on the stack.
  for (uint32_t i = 0; i < np; ++i)
    push(f.op == Op::Loop ? lists_[f.labels_begin + i] : lists_[f.params_begin + i]);
  if (f.op == Op::Loop) {
    f.phis_begin = static_cast<uint32_t>(pairs_.size());
    const std::vector<WalkerScratch::ModifiedLink>& links = scratch_.modified;
    for (uint32_t k = scratch_.modified_head[first.id]; k != kNone; k = links[k].next) {
      uint32_t local = links[k].local;
      uint32_t phi = new_phi(local);
      g_.add_operand(phi, current_[local]);
      pairs_.emplace_back(local, phi);
    }
    f.phis_count = static_cast<uint32_t>(pairs_.size()) - f.phis_begin;
    for (uint32_t k = 0; k < f.phis_count; ++k) set_current(pairs_[f.phis_begin + k].first, pairs_[f.phis_begin + k].second);
  }
}

bool FlowWalker::start_next_handler(Frame& f) {
  while (f.clause < f.clauses_count) {
    const wasm::CatchClause c = clauses_[f.clauses_begin + f.clause++];
    // A delegate clause has no code of its own to walk.
    if (c.kind == wasm::CatchKind::Delegate) continue;
    // A handler can be entered from many points in the body, so it starts from the state before
    // the try with the handler phis on top. Undoing comes first: the other way round it would
    // remove the phis again.
    undo_to(f.log);
    for (uint32_t k = 0; k < f.handlers_count; ++k)
      set_current(pairs_[f.handlers_begin + k].first, pairs_[f.handlers_begin + k].second);
    stack_.resize(f.height);
    f.poly = false;
    // Being dead at its end says nothing about a handler: a body that ends in a throw is dead
    // there, yet its handler can run.
    f.dead = f.dead_at_start;
    f.pending = false;
    facts_ = f.facts;
    f.seq = c.label;
    f.next = 0;
    if (c.kind == wasm::CatchKind::Catch) {
      uint32_t saved = ordinal_;
      // The caught values come with the try, so their facts carry its position. ordinal_ still
      // names the last instruction walked before this handler, which has nothing to do with them.
      ordinal_ = f.owner_ordinal;
      for (ValueType t : module_.func_type(module_.tag(c.tag).type).params) {
        uint32_t v = value(t);
        fact(v, false, Why::Caught);
        push(v);
      }
      ordinal_ = saved;
    }
    return true;
  }
  return false;
}

void FlowWalker::finish_sequence() {
  Frame& f = frames_.back();
  uint32_t self = static_cast<uint32_t>(frames_.size() - 1);
  switch (f.op) {
    // begin_construct() does not open frames for a nop, so this is the function's own frame, and
    // reaching its end is a return.
    case Op::Nop: {
      top(f.labels_count, values_);
      returns(values_, Why::Return);
      frames_.pop_back();
      return;
    }
    case Op::Loop:
      end_loop();
      return;
    case Op::If:
      top(f.labels_count, values_);
      // Running off the end counts as a branch to the construct's own end, so its values and
      // locals merge in the same way as those of explicit branches. An arm that ends dead adds no
      // edge.
      branch(self, values_);
      if (f.seq == Body::if_arms(body_.instrs(f.owner_seq)[f.owner_index]).then_arm) {
        // The then arm is done: the else arm starts from the if's start.
        undo_to(f.log);
        stack_.resize(f.height);
        // The else arm receives the same parameter nodes as the then arm, so what either arm
        // learns about their type holds for both.
        for (uint32_t i = 0; i < f.params_count; ++i) push(lists_[f.params_begin + i]);
        f.poly = false;
        f.dead = f.dead_at_start;
        f.pending = false;
        f.seq = Body::else_of(f.seq);
        // The frame stays and run() goes on with the else arm. An arm without instructions comes
        // straight back here and adds an edge with the locals of the if's start.
        f.next = 0;
        facts_ = f.facts;
        if (f.has_else_fact) add_fact(f.else_fact);
        return;
      }
      end_block();
      return;
    case Op::Try:
    case Op::TryTable: {
      top(f.labels_count, values_);
      branch(self, values_);
      // The body is the first of the construct's sequences.
      bool body_done = f.seq == body_.body_of(body_.instrs(f.owner_seq)[f.owner_index]);
      // A handler lies outside its own try body: what it throws goes to the enclosing try. So the
      // phis and the entry in tries go before the first handler is walked, and just once, not
      // again after each handler.
      if (body_done) {
        while (hlog_.size() > f.hlog) {
          handler_of_[hlog_.back().first] = hlog_.back().second;
          hlog_.pop_back();
        }
        scratch_.tries.pop_back();
      }
      if (f.op == Op::Try && start_next_handler(f)) return;
      end_block();
      return;
    }
    default:
      top(f.labels_count, values_);
      branch(self, values_);
      end_block();
      return;
  }
}

void FlowWalker::end_block() {
  // Nothing here adds a frame: the frame is read in place, then popped.
  const Frame& f = frames_.back();
  undo_to(f.log);
  merge(f);
  stack_.resize(f.height);
  const uint32_t labels_begin = f.labels_begin, labels_count = f.labels_count;
  const bool reached = f.edge_count != 0;
  frames_.pop_back();
  for (uint32_t i = 0; i < labels_count; ++i) push(lists_[labels_begin + i]);
  Frame& parent = frames_.back();
  parent.pending = false;
  if (!reached) parent.dead = true;
}

void FlowWalker::end_loop() {
  const Frame& f = frames_.back();
  top(static_cast<uint32_t>(f.type.is_func() ? module_.func_type(f.type.func_type()).results.size()
                                             : f.type.is_value() ? 1 : 0),
      values_);
  std::span<const ValueType> results;
  ValueType single = f.type.is_value() ? f.type.value() : ValueType();
  if (f.type.is_func())
    results = module_.func_type(f.type.func_type()).results;
  else if (f.type.is_value())
    results = std::span<const ValueType>(&single, 1);
  for (uint32_t i = 0; i < values_.size(); ++i)
    if (values_[i] == kNone) values_[i] = value(results[i]);
  if (f.construct != kNone) {
    const Construct& c = g_.constructs[f.construct];
    for (uint32_t i = 0; i < values_.size(); ++i) g_.construct_nodes[c.nodes_begin + c.params + i] = values_[i];
  }
  stack_.resize(f.height);
  const bool dead = f.dead;
  frames_.pop_back();
  for (uint32_t v : values_) push(v);
  Frame& parent = frames_.back();
  parent.pending = false;
  if (dead) parent.dead = true;
}

void FlowWalker::fixed_signature(const Instr& in, SeqHandle seq, uint32_t index) {
  const wasm::OpInfo& info = wasm::op_info(in.op);
  const wasm::SigInfo& sig = wasm::sig_info(info.sig);
  ValueType address = address_type(in);
  bool pure = info.imm == wasm::ImmKind::None && !traps(in.op);
  uint32_t result = kNone;
  if (sig.result_count) result = value(sig_value(sig.results[0], address));
  Why why = operand_why(info);
  uint32_t operands[4] = {kNone, kNone, kNone, kNone};
  for (int i = sig.param_count; i-- > 0;) {
    uint32_t v = pop();
    operands[i] = v;
    if (sig_value(sig.params[i], address) == kI32) fact(v, false, why);
    consume(v, pure && result != kNone ? result : kEffect);
  }
  if (result == kNone) return;
  if (in.op == Op::I32Const) {
    NodeInfo c;
    c.value = Body::i32_of(in);
    set_info(result, c);
  }
  if (in.op == Op::I32Const && Body::i32_of(in) == -1) {
    // -1, the null handle: a null reference where a reference is needed.
    g_.nulls.push_back({result, seq, index});
  } else {
    fact(result, false, Why::IntValue);
  }
  if (path_facts_) test_info(in.op, result, operands[0], operands[1]);
  push(result);
  // Wide arithmetic gives a second value.
  for (int k = 1; k < sig.result_count; ++k) {
    uint32_t n = value(sig_value(sig.results[k], address));
    fact(n, false, Why::IntValue);
    push(n);
  }
}

// A comparison of a local's value with a constant: what the value is when
// it holds and when it does not (only path facts ask).
void FlowWalker::test_info(Op op, uint32_t result, uint32_t a, uint32_t b) {
  const NodeInfo* x = info(a);
  const NodeInfo* y = info(b);
  const NodeInfo* read = nullptr;
  int64_t c = 0;
  bool swapped = false;
  if (op == Op::I32Eqz) {
    if (!x || x->kind != NodeInfo::Kind::Read) return;
    read = x;
  } else {
    if (x && x->kind == NodeInfo::Kind::Read && y && y->kind == NodeInfo::Kind::Const) {
      read = x;
      c = y->value;
    } else if (x && x->kind == NodeInfo::Kind::Const && y && y->kind == NodeInfo::Kind::Read) {
      read = y;
      c = x->value;
      swapped = true;
    } else {
      return;
    }
  }
  // The value's range when `value OP c` holds (OP as written with the read
  // first), and when it does not.
  constexpr int64_t kMin = INT32_MIN, kMax = INT32_MAX;
  int64_t tlo = kMin, thi = kMax, flo = kMin, fhi = kMax;
  bool true_outside = false, false_outside = false;
  auto less = [&](int64_t bound) {  // value < bound
    tlo = kMin, thi = bound - 1, flo = bound, fhi = kMax;
  };
  auto greater = [&](int64_t bound) {  // value > bound
    tlo = bound + 1, thi = kMax, flo = kMin, fhi = bound;
  };
  switch (op) {
    case Op::I32Eqz:
      tlo = thi = flo = fhi = 0;
      false_outside = true;
      break;
    case Op::I32Eq:
      tlo = thi = flo = fhi = c;
      false_outside = true;
      break;
    case Op::I32Ne:
      flo = fhi = tlo = thi = c;
      true_outside = true;
      break;
    case Op::I32LtS: swapped ? greater(c) : less(c); break;
    case Op::I32GtS: swapped ? less(c) : greater(c); break;
    case Op::I32LeS: swapped ? greater(c - 1) : less(c + 1); break;
    case Op::I32GeS: swapped ? less(c + 1) : greater(c - 1); break;
    default:
      return;
  }
  NodeInfo t;
  t.kind = NodeInfo::Kind::Test;
  t.item = read->item;
  t.has_true = tlo <= thi;
  t.has_false = flo <= fhi;
  t.true_lo = static_cast<int32_t>(std::max(tlo, kMin));
  t.true_hi = static_cast<int32_t>(std::min(thi, kMax));
  t.false_lo = static_cast<int32_t>(std::max(flo, kMin));
  t.false_hi = static_cast<int32_t>(std::min(fhi, kMax));
  t.true_outside = true_outside;
  t.false_outside = false_outside;
  if (t.has_true || t.has_false) set_info(result, t);
}

// An instruction that can throw, inside a try body: the handlers of every
// try around it see the locals as they are now. Each local goes to its
// innermost handler phi, which an enclosing try's phi sees in turn; a local
// the innermost try does not store into has the enclosing try's phi there.
void FlowWalker::flush_to_handlers() {
  if (frames_.back().dead) return;
  std::vector<uint32_t>& dirty = scratch_.dirty;
  for (uint32_t local : dirty) {
    if (handler_of_[local] != kNone) g_.add_operand(handler_of_[local], current_[local]);
    scratch_.dirty_mark[local] = 0;
  }
  dirty.clear();
}

void FlowWalker::step(const Instr& in, SeqHandle seq, uint32_t index) {
  ordinal_ = counter_++;
  Frame& f = frames_.back();
  const bool was_pending = f.pending;
  f.pending = false;
  // call, call_indirect, call_ref, throw, throw_ref and rethrow can throw:
  // each case below starts with may_throw().
  switch (in.op) {
    case Op::LocalGet: {
      uint32_t d = locals_(Body::local_of(in).id);
      bool i32 = is_i32_local(d);
      uint32_t n = value(i32);
      push(n);
      if (i32) {
        Item& r = add_item(ItemKind::Read, d);
        r.node = n;
        r.seq = seq;
        r.index = index;
        r.binding = part_current_[d];
        r.facts = facts_;
        if (f.dead) {
          r.flags |= kDeadRead;
        } else {
          r.value = current_[d];
          NodeInfo i;
          i.kind = NodeInfo::Kind::Read;
          i.item = current_[d];
          set_info(n, i);
        }
      }
      return;
    }
    case Op::LocalSet:
    case Op::LocalTee: {
      uint32_t d = locals_(Body::local_of(in).id);
      bool i32 = is_i32_local(d);
      uint32_t v = pop();
      if (v == kNone) v = value(i32);
      consume(v, kEffect);
      if (i32) {
        Item& def = add_item(ItemKind::Def, d);
        def.node = v;
        def.seq = seq;
        def.index = index;
        const uint32_t id = static_cast<uint32_t>(g_.items.size() - 1);
        if (was_pending) {
          // The stored call result is a reference, whatever else is known.
          def.flags |= kSite;
          fact(v, true, Why::RefResult);
        }
        set_current(d, id);
        part_current_[d] = was_pending ? id : kNone;
        if (was_pending) g_.sites.push_back(id);
        // A tee keeps the reference on the stack for a further store.
        if (in.op == Op::LocalTee) frames_.back().pending = was_pending;
      }
      if (in.op == Op::LocalTee) push(v);
      return;
    }
    case Op::GlobalGet: {
      uint32_t n = value(module_.global(wasm::GlobalHandle(Body::index_of(in))).type);
      fact(n, false, Why::IntValue);
      push(n);
      return;
    }
    case Op::GlobalSet: {
      uint32_t v = pop();
      fact(v, false, Why::GlobalSet);
      consume(v, kEffect);
      return;
    }
    case Op::Call:
    case Op::ReturnCall: {
      if (in.op == Op::Call) may_throw();
      FuncHandle callee = Body::func_of(in);
      wasm::FuncTypeView ft = module_.func_type(module_.function_type(callee));
      uint32_t np = static_cast<uint32_t>(ft.params.size());
      for (uint32_t i = np; i-- > 0;) {
        uint32_t v = pop();
        bool reference = callee_ref(callee, i, ft);
        if (reference || ft.params[i] == kI32) fact(v, reference, reference ? Why::RefArg : Why::CallArg);
        consume(v, kEffect);
      }
      values_.clear();
      // The result of a function that only ref_returning_fns names is a
      // reference where it is stored right after the call, and otherwise
      // left to what its uses say.
      const bool listed = contains(input_.ref_returning_fns, callee);
      bool ref_returning = listed && ft.results.size() == 1;
      for (uint32_t j = 0; j < ft.results.size(); ++j) {
        bool reference = callee_ref(callee, np + j, ft);
        uint32_t n = value(reference || ft.results[j] == kI32);
        if (reference || !ref_returning) fact(n, reference, reference ? Why::RefResult : Why::IntResult);
        values_.push_back(n);
      }
      if (in.op == Op::ReturnCall) {
        returns(values_, Why::Return);
        polymorphic();
        return;
      }
      for (uint32_t n : values_) push(n);
      frames_.back().pending = listed;
      return;
    }
    case Op::CallIndirect:
    case Op::ReturnCallIndirect:
    case Op::CallRef:
    case Op::ReturnCallRef: {
      if (in.op == Op::CallIndirect || in.op == Op::CallRef) may_throw();
      wasm::Immediates imm = body_.unpack(in);
      bool indirect = in.op == Op::CallIndirect || in.op == Op::ReturnCallIndirect;
      uint32_t callee = pop();
      if (indirect && !table64(imm.index2)) fact(callee, false, Why::TableIndex);
      consume(callee, kEffect);
      wasm::FuncTypeView ft = module_.func_type(wasm::TypeHandle(imm.index));
      for (size_t i = ft.params.size(); i-- > 0;) {
        uint32_t v = pop();
        fact(v, false, Why::CallArg);
        consume(v, kEffect);
      }
      values_.clear();
      for (ValueType t : ft.results) {
        uint32_t n = value(t);
        fact(n, false, Why::IntResult);
        values_.push_back(n);
      }
      if (in.op == Op::ReturnCallIndirect || in.op == Op::ReturnCallRef) {
        returns(values_, Why::Return);
        polymorphic();
        return;
      }
      for (uint32_t n : values_) push(n);
      return;
    }
    case Op::Drop:
      consume(pop(), kDropped);
      return;
    case Op::Select:
    case Op::SelectT: {
      uint32_t c = pop();
      uint32_t b = pop();
      uint32_t a = pop();
      bool i32;
      if (in.op == Op::SelectT)
        i32 = Body::select_type_of(in) == kI32;
      else
        i32 = a != kNone ? g_.kinds.node(a).i32 : b != kNone ? g_.kinds.node(b).i32 : false;
      uint32_t r = value(i32);
      fact(c, false, Why::Condition);
      consume(c, r);
      consume(a, r);
      consume(b, r);
      unite(a, r);
      unite(b, r);
      if (in.op == Op::SelectT && i32) g_.selects.push_back({r, seq, index});
      push(r);
      return;
    }
    case Op::Unreachable:
      polymorphic();
      return;
    case Op::Block:
    case Op::Loop:
    case Op::If:
    case Op::Try:
    case Op::TryTable:
      begin_construct(in, seq, index);
      return;
    case Op::Br:
    case Op::BrIf: {
      Fact when_true{}, when_false{};
      bool has_true = false, has_false = false;
      if (in.op == Op::BrIf) {
        uint32_t c = pop();
        fact(c, false, Why::Condition);
        consume(c, kEffect);
        condition_facts(c, when_true, has_true, when_false, has_false);
      }
      uint32_t target = frame_of(Body::label_of(in).id);
      top(label_arity(target), values_);
      // The branch is taken where the condition holds, and not where not.
      uint32_t before = facts_;
      if (has_true) add_fact(when_true);
      branch(target, values_);
      facts_ = before;
      if (in.op == Op::Br) polymorphic();
      if (has_false) add_fact(when_false);
      return;
    }
    case Op::BrTable: {
      uint32_t c = pop();
      fact(c, false, Why::Condition);
      consume(c, kEffect);
      wasm::Immediates imm = body_.unpack(in);
      std::vector<uint32_t>& labels = scratch_.labels;
      labels.assign(imm.labels.begin(), imm.labels.end());
      top(label_arity(frame_of(labels.back())), values_);
      std::vector<uint32_t>& operands = scratch_.operands;
      operands = values_;
      for (uint32_t label : labels) branch(frame_of(label), operands);
      polymorphic();
      return;
    }
    case Op::BrOnNull:
    case Op::BrOnNonNull: {
      uint32_t r = pop();
      consume(r, kEffect);
      uint32_t target = frame_of(Body::label_of(in).id);
      uint32_t arity = label_arity(target);
      if (in.op == Op::BrOnNull) {
        top(arity, values_);
        branch(target, values_);
        push(value(false));
      } else {
        top(arity == 0 ? 0 : arity - 1, values_);
        values_.push_back(value(false));
        branch(target, values_);
      }
      return;
    }
    case Op::Return: {
      top(static_cast<uint32_t>(type_.results.size()), values_);
      returns(values_, Why::Return);
      polymorphic();
      return;
    }
    case Op::Throw: {
      may_throw();
      for (size_t i = module_.func_type(module_.tag(wasm::TagHandle(Body::index_of(in))).type).params.size(); i-- > 0;) {
        uint32_t v = pop();
        fact(v, false, Why::Throw);
        consume(v, kEffect);
      }
      polymorphic();
      return;
    }
    case Op::ThrowRef:
      may_throw();
      consume(pop(), kEffect);
      polymorphic();
      return;
    case Op::Rethrow:
      may_throw();
      polymorphic();
      return;
    case Op::TableGet: {
      uint32_t i = pop();
      if (!table64(Body::index_of(in))) fact(i, false, Why::TableIndex);
      consume(i, kEffect);
      push(value(false));
      return;
    }
    case Op::TableSet: {
      consume(pop(), kEffect);
      uint32_t i = pop();
      if (!table64(Body::index_of(in))) fact(i, false, Why::TableIndex);
      consume(i, kEffect);
      return;
    }
    case Op::TableSize: {
      uint32_t n = value(!table64(Body::index_of(in)));
      fact(n, false, Why::IntValue);
      push(n);
      return;
    }
    case Op::TableGrow: {
      uint32_t count = pop();
      if (!table64(Body::index_of(in))) fact(count, false, Why::TableIndex);
      consume(count, kEffect);
      consume(pop(), kEffect);
      uint32_t n = value(!table64(Body::index_of(in)));
      fact(n, false, Why::IntValue);
      push(n);
      return;
    }
    case Op::TableFill: {
      bool i32 = !table64(Body::index_of(in));
      for (int k = 0; k < 3; ++k) {
        uint32_t v = pop();
        if (k != 1 && i32) fact(v, false, Why::TableIndex);
        consume(v, kEffect);
      }
      return;
    }
    case Op::TableInit:
    case Op::TableCopy: {
      wasm::Immediates imm = body_.unpack(in);
      bool d64 = table64(in.op == Op::TableInit ? imm.index2 : imm.index);
      bool s64 = in.op == Op::TableCopy && table64(imm.index2);
      bool n64 = in.op == Op::TableCopy && d64 && s64;
      const bool i32s[3] = {!d64, !s64, !n64};  // destination, source, count
      for (int k = 3; k-- > 0;) {
        uint32_t v = pop();
        if (i32s[k]) fact(v, false, Why::TableIndex);
        consume(v, kEffect);
      }
      return;
    }
    case Op::MemoryCopy: {
      wasm::Immediates imm = body_.unpack(in);
      bool d64 = module_.memory(wasm::MemoryHandle(imm.index)).limits.is64;
      bool s64 = module_.memory(wasm::MemoryHandle(imm.index2)).limits.is64;
      const bool i32s[3] = {!d64, !s64, !(d64 && s64)};
      for (int k = 3; k-- > 0;) {
        uint32_t v = pop();
        if (i32s[k]) fact(v, false, Why::Load);
        consume(v, kEffect);
      }
      return;
    }
    case Op::RefNull:
    case Op::RefFunc:
      push(value(false));
      return;
    case Op::RefIsNull: {
      consume(pop(), kEffect);
      uint32_t n = value(true);
      fact(n, false, Why::IntValue);
      push(n);
      return;
    }
    case Op::RefAsNonNull:
      consume(pop(), kEffect);
      push(value(false));
      return;
    case Op::BrOnCast:
    case Op::BrOnCastFail:
    case Op::BrOnCastDescEq:
    case Op::BrOnCastDescEqFail: {
      // Like br_on_non_null: a reference, not the host's, to the label or on.
      wasm::Immediates imm = body_.unpack(in);
      if (in.op == Op::BrOnCastDescEq || in.op == Op::BrOnCastDescEqFail) consume(pop(), kEffect);
      consume(pop(), kEffect);
      uint32_t target = frame_of(imm.index);
      uint32_t arity = label_arity(target);
      top(arity == 0 ? 0 : arity - 1, values_);
      values_.push_back(value(false));
      branch(target, values_);
      push(value(false));
      return;
    }
    default:
      break;
  }
  if (wasm::op_info(in.op).sig != wasm::Sig::Special) {
    fixed_signature(in, seq, index);
    return;
  }
  if (wasm::has_immediate_types(in.op)) {
    typed_by_immediates(in);
    return;
  }
  unknown_ = wasm::mnemonic(in.op);
}

// Structs, arrays, i31, casts and conversions, as the toolkit types them
// from their immediates: their i32 operands and results are integers (a
// handle kept in a field stays a handle, as in memory), their references are
// not the host's.
void FlowWalker::typed_by_immediates(const Instr& in) {
  wasm::InstrTypes& types = scratch_.types;
  // A true result means that no types could be derived, and ends the walk like an unknown
  // instruction.
  if (wasm::immediate_types(module_, in.op, body_.unpack(in), wasm::FeatureSet::all(), module_.data_slots(), false,
                            types)) {
    unknown_ = wasm::mnemonic(in.op);
    return;
  }
  // Operands come as runs of a type with a count, for instance the elements of array.new_fixed.
  // The last run is on top of the stack, so the runs are taken from the back.
  for (size_t i = types.params.size(); i-- > 0;) {
    // Below a polymorphic stack's base there is nothing to pop.
    uint32_t above = static_cast<uint32_t>(stack_.size()) - frames_.back().height;
    uint32_t count = std::min(types.params[i].count, above);
    for (uint32_t k = 0; k < count; ++k) {
      uint32_t v = pop();
      if (types.params[i].type == kI32) fact(v, false, Why::Arithmetic);
      consume(v, kEffect);
    }
  }
  for (ValueType t : types.results) {
    uint32_t n = value(t);
    if (t == kI32) fact(n, false, Why::IntValue);
    push(n);
  }
}

}  // namespace zarvane::flow
