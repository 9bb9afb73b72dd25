// Turning an encoded (already validated) body into a tree of sequences: label
// depths become the sequences they name, local indices become local
// handles, and every instruction keeps its input offset.
#include <algorithm>
#include <cassert>
#include <vector>

#include "zarvane/wasm/decoder.h"
#include "zarvane/wasm/module.h"
#include "zarvane/wasm/threads.h"

namespace zarvane::wasm {

namespace {

struct Open {
  SeqHandle seq;       // the sequence being filled (the current if arm or try handler)
  SeqHandle try_body;  // legacy try: its body sequence
  Op op;               // what opened it (Nop for the entry sequence)
  uint32_t depth;      // index of its instruction list
  uint32_t owner = 0;  // legacy try: position of the try instruction in the parent's list
  uint32_t first_clause = 0;  // legacy try: its clauses in `clauses`
};

// The one-byte instructions decode_body builds without the general decoder:
// the frequent ones, whose immediate (if any) is one LEB128 that goes into
// the instruction itself.
enum class Quick : uint8_t { No, Plain, Local, Index, Label, I32 };

struct QuickTable {
  Quick kind[256] = {};
  constexpr QuickTable() {
    for (uint32_t i = 0; i < kOpCount; ++i) {
      const OpInfo& info = kOpInfo[i];
      if (info.prefix != 0) continue;
      const Op op = static_cast<Op>(i);
      // Structure is built by the general path.
      if (op == Op::Block || op == Op::Loop || op == Op::If || op == Op::Else || op == Op::End || op == Op::Try ||
          op == Op::Catch || op == Op::CatchAll || op == Op::Delegate || op == Op::TryTable || op == Op::BrTable)
        continue;
      Quick& q = kind[info.code];
      switch (info.imm) {
        case ImmKind::None: q = Quick::Plain; break;
        case ImmKind::Local: q = Quick::Local; break;
        case ImmKind::Label: q = Quick::Label; break;
        case ImmKind::I32: q = Quick::I32; break;
        default:
          if (is_single_index(info.imm)) q = Quick::Index;
          break;
      }
    }
  }
};
constexpr QuickTable kQuick;

// The opcode of a one-byte instruction.
struct OpOfByte {
  Op op[256] = {};
  constexpr OpOfByte() {
    for (uint32_t i = 0; i < kOpCount; ++i)
      if (kOpInfo[i].prefix == 0) op[kOpInfo[i].code] = static_cast<Op>(i);
  }
};
constexpr OpOfByte kOpOfByte;

}  // namespace

void WasmModule::decode_body(FuncHandle f, std::unique_ptr<Body> into) {
  Function& fn = functions_[f.id];
  std::span<const uint8_t> code = encoded_body(f);
  if (!into) into = std::make_unique<Body>();
  Body& body = *into;
  // Encoded instructions average more than two bytes.
  body.reset(BlockType(fn.type), static_cast<uint32_t>(code.size() / 2 + 4), static_cast<uint32_t>(code.size() / 16 + 2),
             static_cast<uint32_t>(code.size() / 32 + 4));

  // Kept per thread from one body to the next: decoding allocates only
  // while the deepest nesting so far grows.
  struct Scratch {
    std::vector<std::vector<Instr>> lists;
    std::vector<std::vector<uint32_t>> offsets;
    std::vector<Open> open;
    std::vector<CatchClause> clauses;
    std::vector<uint32_t> labels;
    std::vector<CatchClause> mapped;
  };
  thread_local Scratch scratch;
  std::vector<std::vector<Instr>>& lists = scratch.lists;
  std::vector<std::vector<uint32_t>>& offsets = scratch.offsets;
  std::vector<Open>& open = scratch.open;
  std::vector<CatchClause>& clauses = scratch.clauses;
  std::vector<uint32_t>& labels = scratch.labels;
  std::vector<CatchClause>& mapped = scratch.mapped;
  if (lists.empty()) {
    lists.resize(1);
    offsets.resize(1);
  }
  lists[0].clear();
  offsets[0].clear();
  open.assign(1, Open{body.entry(), SeqHandle(), Op::Nop, 0});
  clauses.clear();
  labels.clear();
  mapped.clear();

  auto target = [&](uint32_t depth) { return open[open.size() - 1 - depth].seq; };
  auto begin_list = [&]() {
    uint32_t depth = static_cast<uint32_t>(open.size());
    if (lists.size() <= depth) {
      lists.resize(depth + 1);
      offsets.resize(depth + 1);
    }
    lists[depth].clear();
    offsets[depth].clear();
    return depth;
  };
  auto finish = [&](const Open& o) { body.assign(o.seq, lists[o.depth], offsets[o.depth]); };
  // A settled body lies in the module, not the input: no input offsets.
  const bool from_input = !settled(fn);
  auto emit = [&](Instr in, uint32_t offset) {
    uint32_t depth = open.back().depth;
    lists[depth].push_back(in);
    offsets[depth].push_back(from_input ? offset : kNoOffset);
  };
  auto close_try = [&](const Open& o) {
    std::span<const CatchClause> own(clauses.data() + o.first_clause, clauses.size() - o.first_clause);
    Instr& in = lists[open[open.size() - 2].depth][o.owner];
    in.imm = body.add_clauses(o.try_body.id, own);
    clauses.resize(o.first_clause);
  };

  ByteReader r(code, fn.code_begin);
  InstrDecoder decoder;
  DecodedInstr d;
  while (!r.at_end()) {
    // The frequent instructions first, straight from the bytes (the body
    // was validated when it was read).
    const uint8_t byte = *r.position();
    const Quick quick = kQuick.kind[byte];
    if (quick != Quick::No) {
      const uint32_t at = r.offset();
      const Op op = kOpOfByte.op[byte];
      uint8_t skipped = 0;
      r.u8(skipped);
      uint32_t index = 0;
      int32_t value = 0;
      switch (quick) {
        case Quick::Plain: emit(Instr{op, 0, 0}, at); break;
        case Quick::Local:
          r.u32(index);
          emit(body.make_local(op, LocalHandle(fn.first_local + index)), at);
          break;
        case Quick::Index:
          r.u32(index);
          emit(Instr{op, 0, index}, at);
          break;
        case Quick::Label:
          r.u32(index);
          emit(body.make_label(op, target(index)), at);
          break;
        case Quick::I32:
          r.s32(value);
          emit(body.make_i32(value), at);
          break;
        case Quick::No: break;
      }
      continue;
    }
    bool ok = decoder.next(r, d);
    assert(ok);
    if (!ok) break;
    Immediates& imm = d.imm;
    switch (d.op) {
      case Op::Block:
      case Op::Loop: {
        SeqHandle s = body.add_seq(imm.block, d.op == Op::Block ? SeqKind::Block : SeqKind::Loop);
        emit(body.make_label(d.op, s), d.offset);
        open.push_back({s, SeqHandle(), d.op, begin_list()});
        break;
      }
      case Op::If: {
        SeqHandle s = body.add_if_arms(imm.block);
        uint32_t owner = static_cast<uint32_t>(lists[open.back().depth].size());
        emit(body.make_label(Op::If, s), d.offset);
        open.push_back({s, SeqHandle(), Op::If, begin_list(), owner});
        break;
      }
      case Op::Else: {
        Open& o = open.back();
        lists[open[open.size() - 2].depth][o.owner].aux |= kIfWritesElse;
        finish(o);
        o.seq = SeqHandle(o.seq.id + 1);
        lists[o.depth].clear();
        offsets[o.depth].clear();
        break;
      }
      case Op::Try: {
        SeqHandle s = body.add_seq(imm.block, SeqKind::TryBody);
        uint32_t owner = static_cast<uint32_t>(lists[open.back().depth].size());
        emit(Instr{Op::Try, 0, 0}, d.offset);
        uint32_t first = static_cast<uint32_t>(clauses.size());
        open.push_back({s, s, Op::Try, begin_list(), owner, first});
        break;
      }
      case Op::Catch:
      case Op::CatchAll: {
        Open& o = open.back();
        finish(o);
        SeqHandle h = body.add_seq(body.seq_type(o.try_body), SeqKind::Handler);
        clauses.push_back(CatchClause{d.op == Op::Catch ? CatchKind::Catch : CatchKind::CatchAll,
                                      d.op == Op::Catch ? TagHandle(imm.index) : TagHandle(), h});
        o.seq = h;
        lists[o.depth].clear();
        offsets[o.depth].clear();
        break;
      }
      case Op::Delegate: {
        Open o = open.back();
        finish(o);
        // The label counts from outside the try.
        clauses.push_back(CatchClause{CatchKind::Delegate, TagHandle(), open[open.size() - 2 - imm.index].seq});
        close_try(o);
        open.pop_back();
        break;
      }
      case Op::End: {
        Open o = open.back();
        finish(o);
        if (o.op == Op::Try) close_try(o);
        open.pop_back();
        break;
      }
      case Op::TryTable: {
        mapped.assign(imm.catches.begin(), imm.catches.end());
        for (CatchClause& c : mapped) c.label = target(c.label.id);
        SeqHandle s = body.add_seq(imm.block, SeqKind::TryTableBody);
        Immediates with = imm;
        with.index = s.id;
        with.catches = mapped;
        emit(body.make(Op::TryTable, with), d.offset);
        open.push_back({s, SeqHandle(), Op::TryTable, begin_list()});
        break;
      }
      case Op::BrTable: {
        labels.assign(imm.labels.begin(), imm.labels.end());
        for (uint32_t& l : labels) l = target(l).id;
        Immediates with;
        with.labels = labels;
        emit(body.make(Op::BrTable, with), d.offset);
        break;
      }
      case Op::LocalGet:
      case Op::LocalSet:
      case Op::LocalTee:
        emit(body.make_local(d.op, LocalHandle(fn.first_local + imm.index)), d.offset);
        break;
      default:
        // Branches name the sequence of their target.
        if (op_info(d.op).imm == ImmKind::Label) {
          emit(body.make_label(d.op, target(imm.index)), d.offset);
          break;
        }
        if (op_info(d.op).imm == ImmKind::BrOnCast) imm.index = target(imm.index).id;
        emit(body.make(d.op, imm), d.offset);
        break;
    }
  }
  edits_[fn.edit].tree = std::move(into);
}

void WasmModule::recycle_tree(std::unique_ptr<Body> tree) {
  // Enough for the batches of a pass; beyond that a tree is freed.
  constexpr size_t kMostSpare = 8192;
  if (tree && spare_trees_.size() < kMostSpare) spare_trees_.push_back(std::move(tree));
}

void WasmModule::take_spare_trees(std::span<std::unique_ptr<Body>> out) {
  // The spares in the order they came back: a batch after a batch of as
  // many functions gives each the tree of the function at its place before,
  // which the same thread had (parallel_for keeps stretches of tasks to
  // their threads), in that thread's cache still.
  const size_t spares = std::min(out.size(), spare_trees_.size());
  const size_t from = spare_trees_.size() - spares;
  for (size_t i = 0; i < spares; ++i) out[i] = std::move(spare_trees_[from + i]);
  for (size_t i = spares; i < out.size(); ++i) out[i].reset();
  spare_trees_.resize(from);
}

void WasmModule::open_tree_slots(std::span<const FuncHandle> functions) {
  // Room for them all at once when there are many (growing stays
  // geometric for callers that come in batches).
  if (size_t needed = edits_.size() + functions.size(); needed > edits_.capacity())
    edits_.reserve(std::max(needed, edits_.capacity() * 2));
  for (FuncHandle f : functions) {
    Function& fn = functions_[f.id];
    if (fn.has_body && !tree_of(fn)) edit(fn);
  }
}

void WasmModule::close_tree_slots(std::span<const FuncHandle> functions) {
  for (FuncHandle f : functions) {
    Function& fn = functions_[f.id];
    if (fn.edit == Function::kNoEdit) continue;
    // An edit with neither a tree nor locals of its own is no edit.
    const FunctionEdit& e = edits_[fn.edit];
    if (!e.tree && e.locals == kNoLocals) release_edit(fn);
  }
}

void WasmModule::make_trees(std::span<const FuncHandle> functions) {
  // Decoding a body writes only its own function's tree, into an edit
  // slot opened here, before the threads start.
  std::vector<FuncHandle> todo;
  for (FuncHandle f : functions) {
    const Function& fn = functions_[f.id];
    if (fn.has_body && !tree_of(fn)) todo.push_back(f);
  }
  // A function listed twice is decoded once.
  std::sort(todo.begin(), todo.end(), [](FuncHandle a, FuncHandle b) { return a.id < b.id; });
  todo.erase(std::unique(todo.begin(), todo.end()), todo.end());
  open_tree_slots(todo);
  constexpr uint32_t kPerTask = 32;
  auto n = static_cast<uint32_t>(todo.size());
  std::vector<std::unique_ptr<Body>> into(n);
  take_spare_trees(into);
  parallel_for_each(n, kPerTask, [&](uint32_t i, uint32_t) { decode_body(todo[i], std::move(into[i])); });
}

}  // namespace zarvane::wasm
