// The graph that the reference flow analysis builds from one body and then
// solves (reference_flow.cpp builds it, flow_solver.cpp solves it).
//
// Values: every value an instruction pushes is a node. Nodes that must hold
// the same kind of value (a value and the block result it flows into, the
// operands and result of a select) are united into classes; a class is a
// reference class or an integer class by the facts that instructions state
// about its values (a call's reference result, an arithmetic operand, ...).
// A class with both kinds is a conflict.
//
// Locals: every store (and a local's value at entry) is a definition item,
// every read a read item; merges of definitions at joins and loop heads are
// phi items, whose operands are the definitions and phis that reach them.
// Reads joined to the definitions that reach them form a local's webs.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "zarvane/wasm/body.h"

namespace zarvane::flow {

inline constexpr uint32_t kNone = UINT32_MAX;

// Sets the first n entries of v to x, growing v as needed but never
// shrinking it: for the vectors indexed by local, item or sequence, which
// keep the size of the largest function so far. Inline, such a short fill
// costs less than the library's assign.
template <class T>
inline void fill_first(std::vector<T>& v, size_t n, const T& x) {
  if (v.size() < n) v.resize(n);
  std::fill_n(v.begin(), n, x);
}

// Why a class has its kind, or why two classes were united.
enum class Why : uint8_t {
  // Uses that need an integer.
  Store,       // an operand of a memory store
  Load,        // the address of a memory access
  CallArg,     // an i32 parameter of a call
  Return,      // an i32 result of the function
  GlobalSet,   // the value of global.set
  Throw,       // a thrown value
  TableIndex,  // an index of a table access
  Condition,   // the condition of if, br_if, br_table or select
  Arithmetic,  // an operand of any other instruction
  // Integer values.
  IntValue,   // a constant or the result of an instruction
  IntParam,   // an i32 parameter of the function
  IntResult,  // an i32 result of a call
  Caught,     // a value carried by an exception
  // Reference values and uses.
  RefResult,  // a reference result of a call
  RefParam,   // a reference parameter of the function
  RefArg,     // a reference parameter of a call
  RefReturn,  // a reference result of the function
  // Unions.
  Read,   // a read joined to the stores that reach it
  Merge,  // values meeting at a block result, a loop head or a select
};

inline constexpr bool is_integer_use(Why w) { return w <= Why::Arithmetic; }
inline constexpr bool is_reference_use(Why w) { return w == Why::RefArg || w == Why::RefReturn; }

// A reason: the instruction (its ordinal in code order) and why.
inline constexpr uint32_t reason(uint32_t ordinal, Why w) { return ordinal << 5 | static_cast<uint32_t>(w); }
inline constexpr uint32_t ordinal_of(uint32_t r) { return r >> 5; }
inline constexpr Why why_of(uint32_t r) { return static_cast<Why>(r & 31); }

// Where a node's value goes, for deciding which reads have an effect.
inline constexpr uint32_t kUnconsumed = UINT32_MAX;  // discarded by a branch or left in dead code
inline constexpr uint32_t kDropped = UINT32_MAX - 1;
inline constexpr uint32_t kEffect = UINT32_MAX - 2;  // anything else
// Otherwise: the result node of a pure instruction that consumes it.

// Union-find over value nodes. The root of each class keeps its first
// reasons of four sorts: a reference value, a use that needs a reference, an
// integer value, a use that needs an integer. A class with a reason on both
// sides is a conflict; the first one met is kept. Each node also keeps what
// the walk notes of it (where its value goes, whether it is an i32), in the
// same record, so that a new node is one append.
class KindClasses {
 public:
  struct Reasons {
    uint32_t ref_value = kNone;
    uint32_t ref_use = kNone;
    uint32_t num_value = kNone;
    uint32_t num_use = kNone;

    bool reference() const { return (ref_value & ref_use) != kNone; }
    bool integer() const { return (num_value & num_use) != kNone; }
    void add(const Reasons& o) {
      ref_value = std::min(ref_value, o.ref_value);
      ref_use = std::min(ref_use, o.ref_use);
      num_value = std::min(num_value, o.num_value);
      num_use = std::min(num_use, o.num_use);
    }
  };
  struct Conflict {
    Reasons reasons;     // of the class the conflict made
    uint32_t at = kNone;  // the union or fact that made it
  };
  // 32 bytes, so that finding a node and counting them take no division
  // (padded rather than aligned: an aligned type makes its users realign
  // their stack frames).
  struct Node {
    uint32_t parent;
    uint32_t consumer;  // kUnconsumed, kDropped, kEffect or a node
    Reasons reasons;    // of the class, at its root
    bool i32;
    uint8_t padding[7] = {};
  };
  static_assert(sizeof(Node) == 32);

  void clear() {
    nodes_.clear();
    conflict_ = {};
  }
  uint32_t size() const { return static_cast<uint32_t>(nodes_.size()); }
  [[gnu::always_inline]] uint32_t add(bool i32) {
    uint32_t n = size();
    nodes_.push_back({n, kUnconsumed, {}, i32});
    return n;
  }
  Node& node(uint32_t n) { return nodes_[n]; }
  const Node& node(uint32_t n) const { return nodes_[n]; }
  uint32_t find(uint32_t n) {
    while (nodes_[n].parent != n) {
      nodes_[n].parent = nodes_[nodes_[n].parent].parent;
      n = nodes_[n].parent;
    }
    return n;
  }
  const Reasons& reasons(uint32_t n) { return nodes_[find(n)].reasons; }
  bool is_ref(uint32_t n) { return reasons(n).reference(); }

  // States that n holds a reference (or an integer), for reason r.
  [[gnu::always_inline]] void fact(uint32_t n, bool reference, uint32_t r) {
    Reasons& to = nodes_[find(n)].reasons;
    bool use = reference ? is_reference_use(why_of(r)) : is_integer_use(why_of(r));
    uint32_t& first = reference ? (use ? to.ref_use : to.ref_value) : (use ? to.num_use : to.num_value);
    // A reason no earlier than the first of its sort changes nothing: that
    // sort was there already.
    if (r >= first) return;
    bool was_mixed = to.reference() && to.integer();
    first = r;
    note_conflict(to, was_mixed, r);
  }
  [[gnu::always_inline]] void unite(uint32_t a, uint32_t b, uint32_t r) {
    a = find(a);
    b = find(b);
    if (a == b) return;
    // The smaller id stays the root, so that roots do not depend on the
    // order of unions.
    if (b < a) std::swap(a, b);
    nodes_[b].parent = a;
    Reasons& to = nodes_[a].reasons;
    bool was_mixed = to.reference() && to.integer();
    to.add(nodes_[b].reasons);
    note_conflict(to, was_mixed, r);
  }
  const Conflict* conflict() const { return conflict_.at == kNone ? nullptr : &conflict_; }

 private:
  void note_conflict(const Reasons& to, bool was_mixed, uint32_t r) {
    if (!was_mixed && to.reference() && to.integer() && conflict_.at == kNone) conflict_ = {to, r};
  }

  std::vector<Node> nodes_;
  Conflict conflict_;
};

enum class ItemKind : uint8_t { Entry, Def, Phi, Read };

inline constexpr uint8_t kSite = 1;       // Def: a store right after a reference-returning call
inline constexpr uint8_t kParamRef = 2;   // Entry: a reference parameter of the function
inline constexpr uint8_t kParamInt = 4;   // Entry: any other parameter
inline constexpr uint8_t kDeadRead = 8;   // Read: in code that never runs
inline constexpr uint8_t kLive = 16;      // Phi: some read sees it
inline constexpr uint8_t kDetached = 32;  // Read: keeps reading the old local

struct Item {
  uint32_t local = 0;            // dense index of the local
  uint32_t node = kNone;         // the value node (Entry, Def: the stored value; Read: the read value)
  wasm::SeqHandle seq;           // the instruction (Def, Read)
  uint32_t index = 0;
  uint32_t ordinal = 0;          // code-order ordinal of the instruction
  uint32_t value = kNone;        // Read: the definition or phi it sees; Phi: first operand link
  uint32_t binding = kNone;      // Read: what the code-order rule binds it to (a site or a parameter entry)
  uint32_t last = kNone;         // Phi: last operand link
  uint32_t facts = kNone;        // Read: what its path knows (a list in FlowGraph::facts)
  ItemKind kind = ItemKind::Entry;
  uint8_t flags = 0;
};

// What a path knows about a value: a local's value (a definition or phi
// item) lies in [lo, hi], or outside it, as the condition of a branch on the
// way said (x != 0 is a value outside [0, 0]).
struct Fact {
  uint32_t item;
  int32_t lo;
  int32_t hi;
  bool outside = false;

  // Whether no value can meet both.
  static bool exclude(const Fact& p, const Fact& q) {
    if (p.item != q.item || (p.outside && q.outside)) return false;
    if (p.outside) return q.lo >= p.lo && q.hi <= p.hi;
    if (q.outside) return p.lo >= q.lo && p.hi <= q.hi;
    return p.hi < q.lo || q.hi < p.lo;
  }

  friend bool operator==(const Fact&, const Fact&) = default;
};

// The facts of a path are a list, newest first, shared with the paths it
// came from: a path that learns a fact adds a node in front of its list.
// Only the newest kFactsKept facts of a list count.
struct FactNode {
  Fact fact;
  uint32_t parent;
};
inline constexpr uint32_t kFactsKept = 16;

// A phi operand, and the facts of the path it comes from. An operand that a
// loop's back edge brings comes from the previous iteration, whose values
// of the loop's own items were other ones: facts on either side of it
// cannot be held against each other.
struct Link {
  uint32_t item;
  uint32_t next;
  uint32_t facts = kNone;
  bool back_edge = false;
};

// A block, loop, if, try or try_table with i32 parameters or results: the
// owning instruction, and nodes for each parameter and result (kNone where
// the type is not i32 or the value was never known).
struct Construct {
  wasm::SeqHandle seq;
  uint32_t index;
  uint32_t nodes_begin;
  uint32_t params;
  uint32_t results;
};

// An instruction whose rewrite depends on the class of its value node.
struct Candidate {
  uint32_t node;
  wasm::SeqHandle seq;
  uint32_t index;
};

struct FlowGraph {
  KindClasses kinds;
  std::vector<Item> items;
  std::vector<Link> links;
  std::vector<uint32_t> sites;      // Def items of the code-order rule's stores, in code order
  std::vector<Construct> constructs;
  std::vector<uint32_t> construct_nodes;
  std::vector<Candidate> nulls;     // i32.const -1
  std::vector<Candidate> selects;   // select (result i32)
  std::vector<FactNode> facts;
  uint32_t local_count = 0;
  uint32_t entry_items = 0;         // items 0 .. local_count-1 are the entries
  uint32_t last_ordinal = 0;

  void clear() {
    kinds.clear();
    items.clear();
    links.clear();
    sites.clear();
    constructs.clear();
    construct_nodes.clear();
    nulls.clear();
    selects.clear();
    facts.clear();
    local_count = entry_items = last_ordinal = 0;
  }

  // Whether the lists say a value lies in ranges that do not meet.
  bool contradict(uint32_t a, uint32_t b) const {
    uint32_t i = 0;
    for (uint32_t x = a; x != kNone && i < kFactsKept; x = facts[x].parent, ++i) {
      uint32_t j = 0;
      for (uint32_t y = b; y != kNone && j < kFactsKept; y = facts[y].parent, ++j) {
        if (Fact::exclude(facts[x].fact, facts[y].fact)) return true;
      }
    }
    return false;
  }
  bool knows(uint32_t list, const Fact& fact) const {
    uint32_t i = 0;
    for (uint32_t x = list; x != kNone && i < kFactsKept; x = facts[x].parent, ++i)
      if (facts[x].fact == fact) return true;
    return false;
  }

  void add_operand(uint32_t phi, uint32_t operand, uint32_t operand_facts = kNone, bool back_edge = false) {
    uint32_t link = static_cast<uint32_t>(links.size());
    links.push_back({operand, kNone, operand_facts, back_edge});
    Item& p = items[phi];
    if (p.last == kNone)
      p.value = link;
    else
      links[p.last].next = link;
    p.last = link;
  }
};

}  // namespace zarvane::flow
