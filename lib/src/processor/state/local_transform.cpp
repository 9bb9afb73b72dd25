// The local function transformation: a stored result of a reference-returning
// call gets a new externref local, and the later reads of the local it was
// stored in read the new local instead, following the code order.
#include <algorithm>
#include <string>

#include "state.h"
#include "zarvane/trace/trace.h"

namespace zarvane {

namespace {

using wasm::Body;
using wasm::FuncHandle;
using wasm::Instr;
using wasm::LocalHandle;
using wasm::Op;
using wasm::SeqHandle;

constexpr const char* kTarget = "zarvane::processor::state";

// Appends the sequences an instruction owns to a last-in-first-out work
// list, so that they are taken off it in code order: if then before else,
// a try's body before its handlers, handlers in clause order.
void push_owned_for_work_list(const Body& body, const Instr& in, std::vector<SeqHandle>& work) {
  switch (in.op) {
    case Op::Block:
    case Op::Loop:
      work.emplace_back(in.imm);
      break;
    case Op::If:
      work.emplace_back(in.imm + 1);
      work.emplace_back(in.imm);
      break;
    case Op::TryTable:
    case Op::Try: {
      std::vector<SeqHandle> owned;
      body.for_each_owned_seq(in, [&](SeqHandle s) { owned.push_back(s); });
      for (size_t i = owned.size(); i-- > 0;) work.push_back(owned[i]);
      break;
    }
    default:
      break;
  }
}

// A small map keyed by local handles: sorted, looked up by binary search
// (a transformed function has few tracked locals, and the module may have
// millions of locals, so no table indexed by handle).
class LocalMap {
 public:
  void add(LocalHandle key, LocalHandle value) { entries_.push_back({key.id, value}); }
  void seal() {
    std::stable_sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
    // Keep the last entry of each key.
    std::vector<Entry> unique;
    for (const Entry& e : entries_) {
      if (!unique.empty() && unique.back().key == e.key)
        unique.back() = e;
      else
        unique.push_back(e);
    }
    entries_ = std::move(unique);
  }
  LocalHandle* find(LocalHandle key) {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), key.id,
                               [](const Entry& e, uint32_t k) { return e.key < k; });
    return it != entries_.end() && it->key == key.id ? &it->value : nullptr;
  }

 private:
  struct Entry {
    uint32_t key;
    LocalHandle value;
  };
  std::vector<Entry> entries_;
};

}  // namespace

void allocate_ref_locals(wasm::WasmModule& module, FuncHandle fn, const FunctionSet& ref_returning_fns,
                         NewLocals& new_locals) {
  Body& body = module.body(fn);
  std::vector<SeqHandle> work{body.entry()};
  while (!work.empty()) {
    SeqHandle s = work.back();
    work.pop_back();
    std::span<Instr> instrs = body.instrs(s);
    bool pending = false;  // the previous instruction left a reference
    for (Instr& in : instrs) {
      if (pending && (in.op == Op::LocalSet || in.op == Op::LocalTee)) {
        LocalHandle added = module.add_local(fn, wasm::ValueType::externref());
        new_locals.push_back({added, LocalHandle(in.imm)});
        in.imm = added.id;
        // After a tee the value is still on the stack.
        pending = in.op == Op::LocalTee;
        continue;
      }
      pending = in.op == Op::Call && contains(ref_returning_fns, FuncHandle(in.imm));
    }
    for (const Instr& in : instrs) push_owned_for_work_list(body, in, work);
  }
}

std::vector<ReadRewrite> record_local_reads(const Body& body, const NewLocals& new_locals, const NewLocals& seeds) {
  // current: old local -> the added local that holds its value now, or the
  // old local itself when it holds it; added: added local -> old local.
  LocalMap current;
  LocalMap added;
  for (const NewLocal& n : new_locals) {
    current.add(n.old, n.old);
    added.add(n.added, n.old);
  }
  for (const NewLocal& n : seeds) current.add(n.old, n.added);
  current.seal();
  added.seal();

  std::vector<ReadRewrite> rewrites;
  struct Frame {
    SeqHandle seq;
    uint32_t next;
  };
  std::vector<Frame> stack{{body.entry(), 0}};
  std::vector<SeqHandle> owned;
  while (!stack.empty()) {
    Frame& f = stack.back();
    std::span<const Instr> instrs = body.instrs(f.seq);
    if (f.next == instrs.size()) {
      stack.pop_back();
      continue;
    }
    uint32_t index = f.next++;
    SeqHandle seq = f.seq;
    const Instr& in = instrs[index];
    switch (in.op) {
      case Op::LocalGet: {
        LocalHandle l(in.imm);
        if (LocalHandle* holder = current.find(l); holder && *holder != l) rewrites.push_back({seq, index, *holder});
        break;
      }
      case Op::LocalSet:
      case Op::LocalTee: {
        LocalHandle x(in.imm);
        if (LocalHandle* holder = current.find(x))
          *holder = x;
        else if (LocalHandle* old = added.find(x))
          *current.find(*old) = x;
        break;
      }
      default:
        break;
    }
    owned.clear();
    body.for_each_owned_seq(in, [&](SeqHandle s) { owned.push_back(s); });
    for (size_t i = owned.size(); i-- > 0;) stack.push_back({owned[i], 0});
  }
  return rewrites;
}

void replace_local_reads(Body& body, const std::vector<ReadRewrite>& rewrites) {
  for (const ReadRewrite& r : rewrites) body.instrs(r.seq)[r.index].imm = r.to.id;
}

Result<void, ProcessingError> transform_local_fn(wasm::WasmModule& module, FuncHandle fn,
                                                 const FunctionSet& ref_returning_fns, const FunctionSet& retyped_fns,
                                                 bool guarded, ChangedFunctions& changed) {
  ZARVANE_SPAN(span, trace::Level::Trace, kTarget, "transform_local_fn", trace::field("fn_id", fn));
  // A body that calls no reference-returning function stores none; it stays
  // encoded. One that names a function with a new signature is validated
  // again at the end of the pass, whether or not it changes here.
  bool calls = false;
  bool names_retyped = false;
  module.for_each_func_ref(fn, [&](Op op, FuncHandle target) {
    if (op == Op::Call && contains(ref_returning_fns, target)) calls = true;
    if (contains(retyped_fns, target)) names_retyped = true;
  });
  if (names_retyped) changed.add(fn);
  NewLocals new_locals;
  if (calls) allocate_ref_locals(module, fn, ref_returning_fns, new_locals);
  if (new_locals.empty()) {
    ZARVANE_EVENT(trace::Level::Trace, kTarget, "no new locals; skipping function transform");
    return {};
  }
  changed.add(fn);
  Body& body = module.body(fn);
  if (!guarded) {
    std::optional<std::string> name;
    if (std::optional<std::string_view> n = module.function_name(fn)) name = std::string(*n);
    std::optional<uint32_t> offset;
    std::span<const uint32_t> offsets = body.offsets(body.entry());
    if (!offsets.empty() && offsets[0] != wasm::kNoOffset) offset = offsets[0];
    ProcessingError error(ProcessingError::UnexpectedCall{std::move(name), offset});
    ZARVANE_EVENT(trace::Level::Error, kTarget, trace::field("error", trace::display(error.message())));
    return fail(std::move(error));
  }
  ZARVANE_EVENT(trace::Level::Debug, kTarget, "replacing function locals", trace::field("fn_id", fn),
                trace::field("new_locals.len", new_locals.size()));
  std::vector<ReadRewrite> rewrites = record_local_reads(body, new_locals, {});
  replace_local_reads(body, rewrites);
  return {};
}

}  // namespace zarvane
