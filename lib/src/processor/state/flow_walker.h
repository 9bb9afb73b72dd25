// The walk that builds the flow graph of one body: code order, keeping the
// operand stack of the input (i32 handles where references will be) as
// value nodes, and the value each local holds as a definition or phi item.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "flow_graph.h"
#include "reference_flow.h"
#include "zarvane/wasm/instr_types.h"

namespace zarvane::flow {

// Dense numbers for the locals of one function (its parameters and
// declared locals are consecutive handles; added ones are looked up).
class LocalIndex {
 public:
  // The locals of `fn`, in the order the writer numbers them.
  void build(const wasm::WasmModule& module, wasm::FuncHandle fn);
  uint32_t operator()(uint32_t handle) const {
    if (handle - base_ < direct_.size()) return direct_[handle - base_];
    return added(handle);
  }
  wasm::LocalHandle handle(uint32_t dense) const { return locals_[dense]; }
  uint32_t size() const { return static_cast<uint32_t>(locals_.size()); }

 private:
  // The dense number of a handle outside the consecutive ones.
  uint32_t added(uint32_t handle) const;

  std::vector<wasm::LocalHandle> locals_;
  uint32_t base_ = 0;
  std::vector<uint32_t> direct_;
  std::vector<std::pair<uint32_t, uint32_t>> extra_;
};

// One open construct of the walk (the function body, a block, loop, if,
// try or try_table).
struct WalkFrame {
  wasm::Op op = wasm::Op::Nop;  // Nop: the function body
  bool poly = false;            // the operand stack is polymorphic (after br, unreachable, ...)
  bool dead = false;            // control never gets here
  bool dead_at_start = false;
  bool pending = false;  // the previous instruction of this sequence was a reference-returning call
  wasm::SeqHandle seq;   // the sequence being walked
  uint32_t next = 0;
  wasm::SeqHandle owner_seq;  // the construct's instruction
  uint32_t owner_index = 0;
  uint32_t owner_ordinal = 0;
  uint32_t height = 0;  // stack height below the construct's parameters
  uint32_t log = 0;     // undo log position at the start
  uint32_t params_begin = 0, params_count = 0;  // in lists_
  uint32_t labels_begin = 0, labels_count = 0;  // in lists_; none for the function body
  uint32_t edges = kNone, edge_count = 0;       // into the end (block-like)
  uint32_t phis_begin = 0, phis_count = 0;      // loop head phis, in pairs_
  uint32_t handlers_begin = 0, handlers_count = 0;  // exception handler phis, in pairs_
  uint32_t hlog = 0;
  uint32_t construct = kNone;
  uint32_t clauses_begin = 0, clauses_count = 0, clause = 0;  // legacy try
  uint32_t facts = kNone;  // path facts at the start
  Fact else_fact{};        // if: what the else arm knows
  bool has_else_fact = false;
  wasm::BlockType type;
};

// The locals changed on a path into a construct's end.
struct WalkEdge {
  uint32_t next;
  uint32_t begin;
  uint32_t count;
  uint32_t facts;
};

// What a value node is, where a branch condition can use it: a constant, a
// read of a local (its item), or the outcome of comparing a read with a
// constant (the read's range when the outcome is true and when false).
struct NodeInfo {
  enum class Kind : uint8_t { Const, Read, Test } kind = Kind::Const;
  int32_t value = 0;
  uint32_t item = kNone;
  bool has_true = false, has_false = false;
  int32_t true_lo = 0, true_hi = 0, false_lo = 0, false_hi = 0;
  bool true_outside = false, false_outside = false;  // the value is outside the range
};

// Storage of a walk, kept from one function to the next so that walking
// many functions allocates only while the largest one grows it.
struct WalkerScratch {
  std::vector<uint8_t> local_i32;
  std::vector<uint32_t> stack;
  std::vector<WalkFrame> frames;
  std::vector<uint32_t> frame_of_seq;
  std::vector<uint32_t> lists;
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  std::vector<wasm::CatchClause> clauses;
  std::vector<uint32_t> current;
  std::vector<uint32_t> part_current;
  std::vector<std::pair<uint32_t, uint32_t>> log;
  std::vector<uint32_t> handler_of;
  std::vector<std::pair<uint32_t, uint32_t>> hlog;
  std::vector<WalkEdge> edges;
  std::vector<std::pair<uint32_t, uint32_t>> diffs;
  // The locals stored into inside each loop, try and try_table body, in
  // the order of their first store there: per body sequence a list of
  // links (its first and last), kNone where it has none.
  struct ModifiedLink {
    uint32_t local;
    uint32_t next;
  };
  std::vector<uint32_t> modified_head, modified_tail;
  std::vector<ModifiedLink> modified;
  std::vector<uint32_t> last_store;
  // Of the walk that finds them: the open bodies (a sequence and the
  // ordinal where it starts), and the sequences still to finish.
  struct OpenBody {
    uint32_t seq;
    uint32_t begin;
  };
  struct Pending {
    uint32_t seq;
    uint32_t next;
    bool entered;
  };
  std::vector<OpenBody> open_bodies;
  std::vector<Pending> pending_seqs;
  // Per local; `seen` and `listed` hold stamps, the others are set where
  // the stamp is new: grown as functions need, never cleared.
  std::vector<uint32_t> seen, listed, first, count, phi_of;
  std::vector<uint8_t> multi;
  uint32_t stamp = 0;
  std::vector<uint32_t> touched;
  std::vector<uint32_t> values, operands, labels, payload;
  std::vector<wasm::SeqHandle> owned;
  std::vector<uint32_t> tries;       // the try and try_table frames whose bodies are open
  std::vector<uint32_t> dirty;       // locals whose item changed since the last instruction that can throw
  std::vector<uint8_t> dirty_mark;   // per local: it is in `dirty`
  std::vector<uint32_t> info;  // per node: index into infos, or kNone
  std::vector<NodeInfo> infos;
  std::vector<Fact> merged;
  wasm::InstrTypes types;
};

class FlowWalker {
 public:
  // `path_facts`: note what branch conditions say on each path (the facts
  // of items, links and edges), which only the relaxed solve reads; without
  // them every path knows nothing.
  FlowWalker(const wasm::WasmModule& module, wasm::FuncHandle fn, const wasm::Body& body, const FlowInput& input,
             const LocalIndex& locals, FlowGraph& graph, WalkerScratch& scratch, bool path_facts);

  // Builds the graph; false when the body holds an instruction the walk
  // does not know (its mnemonic is then in unknown()).
  bool run();
  std::string_view unknown() const { return unknown_; }

 private:
  using Frame = WalkFrame;
  using Edge = WalkEdge;

  void find_modified_locals();
  void make_entries();
  void step(const wasm::Instr& in, wasm::SeqHandle seq, uint32_t index);
  void begin_construct(const wasm::Instr& in, wasm::SeqHandle seq, uint32_t index);
  void finish_sequence();
  void end_block();
  void end_loop();
  bool start_next_handler(Frame& f);
  void fixed_signature(const wasm::Instr& in, wasm::SeqHandle seq, uint32_t index);
  void typed_by_immediates(const wasm::Instr& in);
  void may_throw() {
    if (!scratch_.tries.empty()) flush_to_handlers();
  }
  void flush_to_handlers();
  void test_info(wasm::Op op, uint32_t result, uint32_t a, uint32_t b);

  // Values and facts.
  // A new value node.
  [[gnu::always_inline]] uint32_t value(bool i32) {
    uint32_t n = g_.kinds.add(i32);
    if (path_facts_) scratch_.info.push_back(kNone);
    return n;
  }
  [[gnu::always_inline]] uint32_t value(wasm::ValueType t) { return value(t == wasm::ValueType::i32()); }
  [[gnu::always_inline]] void fact(uint32_t node, bool reference, Why why) {
    if (node == kNone || !g_.kinds.node(node).i32) return;
    g_.kinds.fact(node, reference, reason(ordinal_, why));
  }
  void consume(uint32_t node, uint32_t consumer) {
    if (node == kNone) return;
    uint32_t& c = g_.kinds.node(node).consumer;
    if (c != kEffect) c = consumer;
  }
  void unite(uint32_t a, uint32_t b) {
    if (a == kNone || b == kNone) return;
    g_.kinds.unite(a, b, reason(ordinal_, Why::Merge));
  }
  uint32_t pop();
  void push(uint32_t node) { stack_.push_back(node); }
  // The top `count` values of the stack, without popping; kNone for values
  // below a polymorphic stack's base.
  void top(uint32_t count, std::vector<uint32_t>& out) const;
  void pop_values(uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) pop();
  }
  void polymorphic();

  // Branches: typing of the values, and the locals' state into the target.
  void branch(uint32_t target, const std::vector<uint32_t>& values);
  void returns(const std::vector<uint32_t>& values, Why why);
  uint32_t label_arity(uint32_t target) const;
  uint32_t frame_of(uint32_t seq) const { return frame_of_seq_[seq]; }

  // Locals.
  // A new item of `local` at the current instruction, built in place (a
  // copy of one built aside is slower); valid until the next item.
  [[gnu::always_inline]] Item& add_item(ItemKind kind, uint32_t local) {
    Item& item = g_.items.emplace_back();
    item.kind = kind;
    item.local = local;
    item.ordinal = ordinal_;
    return item;
  }
  uint32_t new_phi(uint32_t local);
  void set_current(uint32_t local, uint32_t item) {
    log_.emplace_back(local, current_[local]);
    current_[local] = item;
    changed(local);
  }
  void changed(uint32_t local) {
    if (!scratch_.tries.empty()) mark_dirty(local);
  }
  void mark_dirty(uint32_t local);
  void undo_to(uint32_t position);
  void merge(const Frame& f);
  bool is_i32_local(uint32_t dense) const { return dense != kNone && local_i32_[dense]; }

  // Path facts from branch conditions.
  void set_info(uint32_t node, const NodeInfo& info) {
    if (path_facts_) add_info(node, info);
  }
  void add_info(uint32_t node, const NodeInfo& info);
  const NodeInfo* info(uint32_t node) const;
  // What a condition's node says when it is true and when it is false.
  bool condition_facts(uint32_t node, Fact& when_true, bool& has_true, Fact& when_false, bool& has_false) const;
  void add_fact(const Fact& fact) {
    if (!path_facts_) return;
    g_.facts.push_back({fact, facts_});
    facts_ = static_cast<uint32_t>(g_.facts.size() - 1);
  }

  // Signatures as the input sees them: reference positions are i32.
  bool callee_ref(wasm::FuncHandle f, uint32_t position, wasm::FuncTypeView type) const;
  bool own_ref(uint32_t position) const { return position < input_.own.size() && input_.own[position]; }
  wasm::ValueType address_type(const wasm::Instr& in) const;
  bool table64(uint32_t table) const;

  const wasm::WasmModule& module_;
  wasm::FuncHandle fn_;
  const wasm::Body& body_;
  const FlowInput& input_;
  const LocalIndex& locals_;
  FlowGraph& g_;

  wasm::FuncTypeView type_;
  uint32_t param_count_ = 0;
  bool memories32_ = true;
  std::vector<uint8_t>& local_i32_;
  std::vector<uint32_t>& stack_;
  std::vector<Frame>& frames_;
  std::vector<uint32_t>& frame_of_seq_;
  std::vector<uint32_t>& lists_;
  std::vector<std::pair<uint32_t, uint32_t>>& pairs_;  // (local, phi)
  std::vector<wasm::CatchClause>& clauses_;

  std::vector<uint32_t>& current_;       // per local: the item it holds
  std::vector<uint32_t>& part_current_;  // per local: the code-order rule's binding
  std::vector<std::pair<uint32_t, uint32_t>>& log_;  // (local, previous item)
  std::vector<uint32_t>& handler_of_;    // per local: the innermost handler phi
  std::vector<std::pair<uint32_t, uint32_t>>& hlog_;
  std::vector<Edge>& edges_;
  std::vector<std::pair<uint32_t, uint32_t>>& diffs_;


  // Scratch of merges, by local.
  std::vector<uint32_t>& seen_;
  std::vector<uint32_t>& first_;
  std::vector<uint32_t>& count_;
  std::vector<uint32_t>& phi_of_;
  std::vector<uint8_t>& multi_;
  std::vector<uint32_t>& touched_;
  // A stamp no entry of seen_ or listed holds yet.
  uint32_t next_stamp();

  WalkerScratch& scratch_;
  std::vector<uint32_t>& values_;  // branch operands
  std::vector<wasm::SeqHandle>& owned_;
  bool path_facts_;
  uint32_t facts_ = kNone;  // what the current path knows
  uint32_t ordinal_ = 0;
  uint32_t counter_ = 0;
  std::string_view unknown_;
};

}  // namespace zarvane::flow
