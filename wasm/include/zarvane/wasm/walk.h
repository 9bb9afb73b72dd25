// Walkers over function bodies, as trees and as encoded code, with visit
// hooks. A stage of a pass is a visitor: it defines the hooks it needs and
// the walker calls them; the walkers know the structure (which sequences an
// instruction owns, in which order they run) and, through index_space.h,
// which immediates are indices.
//
// Tree walks take a visitor with any of these hooks:
//   void enter(SeqHandle seq)                                  a sequence starts
//   void visit(SeqHandle seq, uint32_t index, const Instr& in) an instruction
//   void leave(SeqHandle seq)                                  a sequence ends
// Code order visits an instruction, then each sequence it owns completely,
// then the next instruction; sequences run if-then before else, a legacy
// try's body before its handlers in clause order. Work-list order takes a
// sequence off a last-in-first-out list, visits its instructions, then
// appends the sequences they own, in instruction order: an if's else arm,
// then its then arm; a legacy try's handlers from the last clause to the
// first, then its body (so the then arm and the body come off first).
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "zarvane/wasm/body.h"
#include "zarvane/wasm/decoder.h"
#include "zarvane/wasm/index_space.h"
#include "zarvane/wasm/module.h"

namespace zarvane::wasm {

namespace detail {

template <class V>
void hook_enter(V& v, SeqHandle s) {
  if constexpr (requires { v.enter(s); }) v.enter(s);
}
template <class V>
void hook_leave(V& v, SeqHandle s) {
  if constexpr (requires { v.leave(s); }) v.leave(s);
}

template <class V>
void hook_enter_level(V& v, SeqHandle s, uint32_t level) {
  if constexpr (requires { v.enter(s, level); }) v.enter(s, level);
  else hook_enter(v, s);
}

// Encoded walks take a visitor with visit(const DecodedInstr&) or a callable.
template <class V>
void hook_visit_decoded(V& v, const DecodedInstr& d) {
  if constexpr (requires { v.visit(d); }) v.visit(d);
  else v(d);
}

}  // namespace detail

// The storage of a code-order walk, to keep from one walk to the next.
struct CodeOrderScratch {
  // Open sequences, innermost last. An instruction that owns sequences
  // pushes them in reverse order, so the first comes off next; a frame is
  // entered when it comes to the top.
  struct Open {
    SeqHandle seq;
    uint32_t next = 0;
    bool entered = false;
  };
  std::vector<Open> stack;
};

inline bool owns_sequences(Op op) {
  return op == Op::Block || op == Op::Loop || op == Op::If || op == Op::Try || op == Op::TryTable;
}

template <class V>
void walk_code_order(const Body& body, V&& v, CodeOrderScratch& scratch) {
  using Open = CodeOrderScratch::Open;
  std::vector<Open>& stack = scratch.stack;
  stack.clear();
  stack.push_back({body.entry(), 0, false});
  while (!stack.empty()) {
    Open& o = stack.back();
    const SeqHandle seq = o.seq;
    if (!o.entered) {
      o.entered = true;
      detail::hook_enter(v, seq);
    }
    std::span<const Instr> instrs = body.instrs(seq);
    uint32_t i = o.next;
    while (i < instrs.size()) {
      const Instr& in = instrs[i];
      v.visit(seq, i, in);
      ++i;
      if (owns_sequences(in.op)) break;
    }
    if (i == o.next || !owns_sequences(instrs[i - 1].op)) {
      stack.pop_back();
      detail::hook_leave(v, seq);
      continue;
    }
    o.next = i;
    const size_t first = stack.size();
    body.for_each_owned_seq(instrs[i - 1], [&](SeqHandle s) { stack.push_back({s, 0, false}); });
    std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(first), stack.end());
  }
}

template <class V>
void walk_code_order(const Body& body, V&& v) {
  CodeOrderScratch scratch;
  walk_code_order(body, v, scratch);
}

// Storage of walk_work_list, for callers that walk many bodies.
struct WorkListScratch {
  std::vector<SeqHandle> work;
  std::vector<SeqHandle> owned;
};

template <class V>
void walk_work_list(const Body& body, V&& v, WorkListScratch& scratch) {
  std::vector<SeqHandle>& work = scratch.work;
  std::vector<SeqHandle>& owned = scratch.owned;
  work.assign(1, body.entry());
  while (!work.empty()) {
    SeqHandle s = work.back();
    work.pop_back();
    detail::hook_enter(v, s);
    std::span<const Instr> instrs = body.instrs(s);
    for (uint32_t i = 0; i < instrs.size(); ++i) v.visit(s, i, instrs[i]);
    for (const Instr& in : body.instrs(s)) {
      owned.clear();
      body.for_each_owned_seq(in, [&](SeqHandle o) { owned.push_back(o); });
      // The list is last in, first out: push in reverse code order so that
      // an if's then arm and a try's body come off first.
      for (size_t k = owned.size(); k-- > 0;) work.push_back(owned[k]);
    }
    detail::hook_leave(v, s);
  }
}

template <class V>
void walk_work_list(const Body& body, V&& v) {
  WorkListScratch scratch;
  walk_work_list(body, v, scratch);
}

// The structural markers of the binary form that stand between and after
// the sequences an instruction owns.
enum class Marker : uint8_t { Else, Catch, CatchAll, Delegate, End };

// Walks a tree in the order of its binary form: each instruction, then the
// sequences it owns with the markers between and after them (an if's else
// arm only when it holds instructions or the if writes an empty else; a
// legacy try's handlers after its catch markers; delegate ends a try
// without an end). Hooks:
//   void visit(SeqHandle seq, uint32_t index, const Instr& in)
//   void enter(SeqHandle seq, uint32_t level)   level: open sequences around it
//   void leave(SeqHandle seq)
//   void marker(Marker m, const Instr& owner, const CatchClause* clause, uint32_t level)
//        level of the owner's sequences; the clause of catch, catch_all, delegate
// The entry sequence has no end marker.
template <class V>
void walk_structured(const Body& body, V&& v) {
  struct Open {
    SeqHandle seq;
    uint32_t next;
    Instr owner;      // Nop for the entry sequence
    uint32_t clause;  // legacy try: the next clause
  };
  thread_local std::vector<Open> stack_storage;
  std::vector<Open> stack;
  stack.swap(stack_storage);  // reuse the storage; a nested walk gets its own
  stack.clear();
  auto enter = [&](SeqHandle s, Instr owner) {
    stack.push_back(Open{s, 0, owner, 0});
    detail::hook_enter_level(v, s, static_cast<uint32_t>(stack.size() - 1));
  };
  auto marker = [&](Marker m, const Instr& owner, const CatchClause* clause) {
    if constexpr (requires { v.marker(m, owner, clause, 0u); })
      v.marker(m, owner, clause, static_cast<uint32_t>(stack.size() - 1));
  };
  enter(body.entry(), Instr{Op::Nop, 0, 0});
  while (!stack.empty()) {
    Open& o = stack.back();
    const SeqHandle seq = o.seq;
    std::span<const Instr> instrs = body.instrs(seq);
    // The instructions up to the next one that opens sequences, in one go.
    uint32_t i = o.next;
    bool opened = false;
    while (i < instrs.size()) {
      const Instr in = instrs[i];
      v.visit(seq, i, in);
      ++i;
      if (owns_sequences(in.op)) {
        o.next = i;
        enter(in.op == Op::If ? Body::if_arms(in).then_arm : body.body_of(in), in);
        opened = true;
        break;
      }
    }
    if (opened) continue;
    o.next = i;
    const Instr owner = o.owner;
    const SeqHandle done = o.seq;
    if (owner.op == Op::Nop) {  // the entry sequence
      stack.pop_back();
      detail::hook_leave(v, done);
      continue;
    }
    if (owner.op == Op::If && done == Body::if_arms(owner).then_arm) {
      SeqHandle else_arm = Body::if_arms(owner).else_arm;
      if (Body::writes_empty_else(owner) || !body.instrs(else_arm).empty()) {
        stack.pop_back();
        detail::hook_leave(v, done);
        marker(Marker::Else, owner, nullptr);
        enter(else_arm, owner);
        continue;
      }
    }
    if (owner.op == Op::Try) {
      Immediates imm = body.unpack(owner);
      uint32_t clause = o.clause;
      if (clause < imm.catches.size()) {
        const CatchClause c = imm.catches[clause];
        stack.pop_back();
        detail::hook_leave(v, done);
        if (c.kind == CatchKind::Delegate) {
          marker(Marker::Delegate, owner, &c);
          continue;
        }
        marker(c.kind == CatchKind::Catch ? Marker::Catch : Marker::CatchAll, owner, &c);
        enter(c.label, owner);
        stack.back().clause = clause + 1;
        continue;
      }
    }
    stack.pop_back();
    detail::hook_leave(v, done);
    marker(Marker::End, owner, nullptr);
  }
  stack.swap(stack_storage);
}

namespace detail {

// The one-byte instructions walk_encoded reads without the general decoder:
// no immediate, or one LEB128 (an index, a local, a label, an i32).
enum class QuickImm : uint8_t { No, None, Index, I32 };
struct QuickImms {
  QuickImm kind[256] = {};
  Op op[256] = {};
  constexpr QuickImms() {
    for (uint32_t i = 0; i < kOpCount; ++i) {
      const OpInfo& info = kOpInfo[i];
      if (info.prefix != 0) continue;
      op[info.code] = static_cast<Op>(i);
      switch (info.imm) {
        case ImmKind::None: kind[info.code] = QuickImm::None; break;
        case ImmKind::I32: kind[info.code] = QuickImm::I32; break;
        case ImmKind::Local:
        case ImmKind::Label: kind[info.code] = QuickImm::Index; break;
        default:
          if (is_single_index(info.imm)) kind[info.code] = QuickImm::Index;
          break;
      }
    }
  }
};
inline constexpr QuickImms kQuickImms;

// The loop of walk_encoded; `step` returns whether to go on.
template <class Step>
bool walk_encoded_steps(std::span<const uint8_t> code, uint32_t offset, Step&& step) {
  ByteReader r(code, offset);
  InstrDecoder decoder;
  DecodedInstr d;
  while (!r.at_end()) {
    // The frequent instructions straight from the bytes.
    const uint8_t byte = *r.position();
    const QuickImm quick = kQuickImms.kind[byte];
    if (quick != QuickImm::No) {
      d.offset = r.offset();
      d.op = kQuickImms.op[byte];
      d.imm = Immediates{};
      uint8_t skipped = 0;
      bool ok = r.u8(skipped);
      if (quick == QuickImm::Index) {
        ok = ok && r.u32(d.imm.index);
      } else if (quick == QuickImm::I32) {
        int32_t value = 0;
        ok = ok && r.s32(value);
        d.imm.value = static_cast<uint32_t>(value);
      }
      if (!ok) return false;
    } else if (!decoder.next(r, d)) {
      return false;
    }
    if (!step(static_cast<const DecodedInstr&>(d))) return true;
  }
  return true;
}

}  // namespace detail

// Decodes encoded code instruction by instruction (the structural markers
// else, end, catch, catch_all and delegate included) and calls
// v.visit(const DecodedInstr&), or v itself, for each, with what the
// general decoder gives. False when the code is malformed (it never is for
// a body the reader accepted).
template <class V>
bool walk_encoded(std::span<const uint8_t> code, uint32_t offset, V&& v) {
  return detail::walk_encoded_steps(code, offset, [&](const DecodedInstr& d) {
    detail::hook_visit_decoded(v, d);
    return true;
  });
}

// The same for a visitor that may have seen all it needs: the walk stops
// after the instruction for which `v` returns false.
template <class V>
bool walk_encoded_while(std::span<const uint8_t> code, uint32_t offset, V&& v) {
  return detail::walk_encoded_steps(code, offset, v);
}

}  // namespace zarvane::wasm
