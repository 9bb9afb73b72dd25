// Call replacement and the guard check: calls of the replaced imports are
// redirected to their replacements, and guard calls are removed after their
// placement was checked.
#include <algorithm>
#include <cassert>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "state.h"
#include "zarvane/trace/trace.h"
#include "zarvane/wasm/threads.h"
#include "zarvane/wasm/walk.h"

namespace zarvane {

namespace {

using wasm::FuncHandle;
using wasm::Op;
using wasm::SeqHandle;

constexpr const char* kTarget = "zarvane::processor::state";

// Where the guard calls of one function stood.
struct GuardPlacement {
  enum class State : uint8_t { None, Correct, Misplaced } state = State::None;
  std::optional<uint32_t> offset;  // the greatest offset among misplaced calls

  void merge(bool correct, std::optional<uint32_t> call_offset) {
    if (state != State::Misplaced) {
      state = correct ? State::Correct : State::Misplaced;
      offset = correct ? std::nullopt : call_offset;
      return;
    }
    if (correct) return;
    if (call_offset && (!offset || *call_offset > *offset)) offset = call_offset;
  }
};

bool names_function(Op op) { return op == Op::Call || op == Op::ReturnCall || op == Op::RefFunc; }

// A guard call is a `call` of the guard, or a `return_call` of it: an
// optimiser that finds nothing after the guard makes it a tail call, which
// is the guard and then `return`.
bool is_guard_call(Op op, FuncHandle target, FuncHandle guard) {
  return (op == Op::Call || op == Op::ReturnCall) && target == guard;
}

// The guard's tail calls of one sequence become the `return` they end with.
void return_for_guard_tail_calls(wasm::Body& body, SeqHandle s, FuncHandle guard) {
  for (wasm::Instr& in : body.instrs(s))
    if (in.op == Op::ReturnCall && wasm::Body::func_of(in) == guard) in = body.make(Op::Return);
}

// Unoptimised code sets up its stack frame and stores its parameters to
// linear memory before the first call, the guard's included: a first guard
// call that only such code precedes, after at least one parameter was
// stored, is misplaced for that reason.
class SpillPrologue {
 public:
  // The next top-level instruction before the first guard call;
  // `reads_param`: a local.get of a parameter.
  void next(Op op, bool reads_param) {
    if (done_) return;
    const wasm::OpInfo& info = wasm::op_info(op);
    bool store = info.imm == wasm::ImmKind::MemArg && wasm::sig_info(info.sig).result_count == 0;
    if (store && previous_param_) stored_param_ = true;
    previous_param_ = reads_param;
    bool frame = op == Op::LocalGet || op == Op::LocalSet || op == Op::LocalTee || op == Op::GlobalGet ||
                 op == Op::GlobalSet || op == Op::I32Const || op == Op::I32Sub || op == Op::I32Add || store;
    if (!frame) done_ = true;
  }
  void guard(bool correct, std::optional<uint32_t> offset) {
    if (done_) return;
    done_ = true;
    if (!correct && stored_param_) {
      found_ = true;
      offset_ = offset;
    }
  }
  bool found() const { return found_; }
  std::optional<uint32_t> offset() const { return offset_; }

 private:
  bool previous_param_ = false;
  bool stored_param_ = false;
  bool done_ = false;
  bool found_ = false;
  std::optional<uint32_t> offset_;
};

// Where one function's guard calls stand, found on its tree or its encoded
// body alike: a guard call is correct at the top level, first or right
// after a global.set (the stack pointer's).
struct GuardCheck {
  GuardPlacement placement;
  SpillPrologue spill;
  uint32_t position = 0;  // among the top-level instructions
  bool after_global_set = false;

  // A guard call; `top_level`: in the entry sequence.
  void guard_call(bool top_level, std::optional<uint32_t> offset) {
    bool correct = top_level && (position == 0 || after_global_set);
    placement.merge(correct, offset);
    if (!top_level) return;
    spill.guard(correct, offset);
    ++position;
    after_global_set = false;
  }
  void top_level(Op op, bool reads_param) {
    spill.next(op, reads_param);
    after_global_set = op == Op::GlobalSet;
    ++position;
  }
};

// The guard check of a body that was not decoded, from its instructions
// as encoded: only the depth of nesting is needed to tell the top level.
// What follows the last of its `calls` guard calls changes nothing: the
// walk ends there (guards open a function, as a rule).
GuardCheck check_encoded_guards(const wasm::WasmModule& module, FuncHandle f, FuncHandle guard, uint32_t calls) {
  GuardCheck check;
  if (calls == 0) return check;
  const uint32_t params = module.param_count(f);
  uint32_t depth = 0;
  wasm::walk_encoded_while(module.encoded_body(f), module.encoded_body_offset(f), [&](const wasm::DecodedInstr& d) {
    switch (d.op) {
      case Op::Else:
      case Op::Catch:
      case Op::CatchAll: return true;
      case Op::End:
      case Op::Delegate:
        if (depth > 0) --depth;
        return true;
      default: break;
    }
    if (is_guard_call(d.op, FuncHandle(d.imm.index), guard)) {
      check.guard_call(depth == 0, d.offset);
      if (--calls == 0) return false;
    } else if (depth == 0) {
      check.top_level(d.op, d.op == Op::LocalGet && d.imm.index < params);
    }
    if (wasm::owns_sequences(d.op)) ++depth;
    return true;
  });
  return check;
}

// Points the calls, return_calls and ref.funcs of replaced imports in one
// sequence of the tree at their replacements; whether the sequence then
// calls `guard` (when valid), found in the same walk.
bool redirect(wasm::Body& body, SeqHandle s, const Replacements& replacements, FuncHandle guard = FuncHandle()) {
  if (replacements.empty() && !guard.valid()) return false;
  bool calls_guard = false;
  for (wasm::Instr& in : body.instrs(s)) {
    if (!names_function(in.op)) continue;
    FuncHandle target = wasm::Body::func_of(in);
    if (FuncHandle to = replacements.find(target); to.valid()) {
      wasm::Body::set_func(in, to);
      target = to;
    }
    calls_guard |= guard.valid() && is_guard_call(in.op, target, guard);
  }
  return calls_guard;
}

}  // namespace

void replace_deferred_calls(wasm::WasmModule& module, const PatchedFunctions& patched, FuncHandle f) {
  wasm::Body& body = module.body(f);
  const FuncHandle guard = patched.guard_fn.value_or(FuncHandle());
  // One walk of each sequence redirects its calls and finds its guard
  // calls; only a sequence that has some is walked again to remove them.
  for (uint32_t s = 0; s < body.seq_count(); ++s) {
    if (redirect(body, SeqHandle(s), patched.replacements, guard)) {
      body.remove_if(SeqHandle(s), [&](const wasm::Instr& in, uint32_t) {
        return in.op == Op::Call && wasm::Body::func_of(in) == guard;
      });
      return_for_guard_tail_calls(body, SeqHandle(s), guard);
    }
  }
}

Result<FunctionSet, ProcessingError> replace_functions(wasm::WasmModule& module, const PatchedFunctions& patched,
                                                       ChangedFunctions& changed, bool* guard_still_named,
                                                       FunctionSet* deferred) {
  ZARVANE_SPAN(span, trace::Level::Info, kTarget, "replace_functions");
  FunctionSet guarded(module.function_slots(), false);
  if (deferred) deferred->assign(module.function_slots(), false);
  uint64_t replaced_count = 0;
  const Replacements& replacements = patched.replacements;
  const std::optional<FuncHandle> guard = patched.guard_fn;
  if (replacements.empty() && !guard) return guarded;  // no body names anything that changes

  // Only functions that name a replaced function or the guard change; the
  // others are left encoded (which they are is known without decoding).
  // Each function is looked at, and a touched body checked (encoded, when
  // its changes are deferred) or decoded, redirected and checked, on the
  // worker threads (a body's changes are its own); the outcomes are taken
  // in function order, so that the first misplaced guard in that order is
  // the one reported.
  // One per function, kept small: a module of many functions has as many.
  // The check of a misplaced guard, which the error message needs, is kept
  // for the first such function in function order only.
  struct Outcome {
    uint32_t replaced = 0;
    bool touched = false;
    bool names_guard = false;  // otherwise than by a call or tail call
    bool deferred = false;     // checked encoded, rewritten with its first tree
    GuardPlacement::State placement = GuardPlacement::State::None;
  };
  static_assert(sizeof(Outcome) <= 8);
  const std::vector<FuncHandle> functions = module.local_function_handles();
  std::vector<Outcome> outcomes(functions.size());
  struct FirstMisplaced {
    std::mutex lock;
    size_t index = SIZE_MAX;
    GuardCheck check;
  } first_misplaced;
  auto settle_check = [&](Outcome& out, const GuardCheck& check) {
    out.placement = check.placement.state;
    if (check.placement.state != GuardPlacement::State::Misplaced) return;
    const auto index = static_cast<size_t>(&out - outcomes.data());
    std::lock_guard<std::mutex> hold(first_misplaced.lock);
    if (index < first_misplaced.index) {
      first_misplaced.index = index;
      first_misplaced.check = check;
    }
  };
  auto look = [&](FuncHandle f, Outcome& out) {
    uint32_t guard_calls = 0;
    module.for_each_func_ref(f, [&](Op op, FuncHandle target) {
      if (replacements.find(target).valid()) {
        out.touched = true;
        ++out.replaced;
      }
      if (guard && is_guard_call(op, target, *guard)) {
        out.touched = true;
        ++guard_calls;
      } else if (guard && target == *guard) {
        // Guard calls go; a ref.func of the guard stays.
        out.names_guard = true;
      }
    });
    out.deferred = out.touched && deferred && !module.tree_if_made(f);
    if (out.deferred && guard) settle_check(out, check_encoded_guards(module, f, *guard, guard_calls));
  };
  auto rewrite = [&](FuncHandle f, Outcome& out) {
    if (!out.touched || out.deferred) return;
    module.prefetch_trees_after(f);
    // The tree was made before the threads started (make_trees).
    wasm::Body& body = module.body(f);
    for (uint32_t s = 0; s < body.seq_count(); ++s) redirect(body, SeqHandle(s), replacements);
    if (!guard) return;
    GuardCheck check;
    const uint32_t first_param = module.encoded_local(f, 0).id;
    const uint32_t params = module.param_count(f);
    for (uint32_t s = 0; s < body.seq_count(); ++s) {
      const bool top_level = SeqHandle(s) == body.entry();
      bool tail_calls = false;
      body.remove_if(SeqHandle(s), [&](const wasm::Instr& in, uint32_t offset) {
        std::optional<uint32_t> at = offset == wasm::kNoOffset ? std::nullopt : std::optional<uint32_t>(offset);
        if (is_guard_call(in.op, wasm::Body::func_of(in), *guard)) {
          check.guard_call(top_level, at);
          tail_calls |= in.op == Op::ReturnCall;
          return in.op == Op::Call;
        }
        if (top_level)
          check.top_level(in.op, in.op == Op::LocalGet && wasm::Body::local_of(in).id - first_param < params);
        return false;
      });
      if (tail_calls) return_for_guard_tail_calls(body, SeqHandle(s), *guard);
    }
    settle_check(out, check);
  };
  constexpr uint32_t kPerTask = 64;
  auto n = static_cast<uint32_t>(functions.size());
  auto each = [&](auto&& step) {
    wasm::parallel_for_each(n, kPerTask, [&](uint32_t i, uint32_t) { step(functions[i], outcomes[i]); });
  };
  each(look);
  // A function's first tree is an edit of the module: made side by side,
  // but before the rewrites, through the one call that may do that. Bodies
  // left to their first tree are only listed.
  std::vector<FuncHandle> touched;
  for (uint32_t i = 0; i < n; ++i) {
    if (!outcomes[i].touched) continue;
    if (outcomes[i].deferred)
      (*deferred)[functions[i].id] = true;
    else
      touched.push_back(functions[i]);
  }
  // With every touched body deferred, there is nothing to rewrite here,
  // and no run of tasks to wait for.
  if (!touched.empty()) {
    module.make_trees(touched);
    each(rewrite);
  }

  if (guard_still_named)
    for (const Outcome& out : outcomes) *guard_still_named |= out.names_guard;
  // A guard call goes, or becomes a return: only one that takes and gives
  // nothing leaves the function as it was.
  bool guard_without_values = true;
  if (guard) {
    const wasm::FuncTypeView type = module.func_type(module.function_type(*guard));
    guard_without_values = type.params.empty() && type.results.empty();
  }
  for (uint32_t i = 0; i < n; ++i) {
    const Outcome& out = outcomes[i];
    if (!out.touched) continue;
    FuncHandle f = functions[i];
    changed.add(f);
    replaced_count += out.replaced;
    if (!guard_without_values && out.placement != GuardPlacement::State::None) {
      std::optional<std::string> name;
      if (std::optional<std::string_view> nm = module.function_name(f)) name = std::string(*nm);
      return fail(ProcessingError(ProcessingError::GuardWithValues{std::move(name)}));
    }
    if (out.placement == GuardPlacement::State::Misplaced) {
      assert(i == first_misplaced.index);
      const GuardCheck& check = first_misplaced.check;
      std::optional<std::string> name;
      if (std::optional<std::string_view> nm = module.function_name(f)) name = std::string(*nm);
      if (check.spill.found())
        return fail(ProcessingError(ProcessingError::GuardAfterSpill{std::move(name), check.spill.offset()}));
      return fail(ProcessingError(ProcessingError::IncorrectGuard{std::move(name), check.placement.offset}));
    }
    if (out.placement == GuardPlacement::State::Correct) guarded[f.id] = true;
  }
  ZARVANE_EVENT(trace::Level::Info, kTarget, "replaced calls to externref imports",
                trace::field("replaced_count", replaced_count));
  return guarded;
}

}  // namespace zarvane
