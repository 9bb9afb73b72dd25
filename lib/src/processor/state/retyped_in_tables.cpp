// Recorded functions that get a new signature while the module's tables may
// hold them: a call_indirect with a function's old type reaches it there
// and traps, where the input ran, and a cast to the old type no longer
// matches it. The output would validate all the same (a funcref table
// holds functions of any type), so the pass looks for such calls and
// casts itself before it changes anything.
#include <algorithm>
#include <string>

#include "state.h"
#include "zarvane/wasm/walk.h"

namespace zarvane {

namespace {

using wasm::FuncHandle;
using wasm::Op;
using wasm::TypeHandle;

constexpr uint32_t kNone = UINT32_MAX;

bool is_indirect_call(Op op) { return op == Op::CallIndirect || op == Op::ReturnCallIndirect; }

// ref.test, ref.cast, br_on_cast and br_on_cast_fail: whether a function
// matches depends on its type.
bool is_cast(Op op) {
  const wasm::ImmKind kind = wasm::op_info(op).imm;
  return kind == wasm::ImmKind::CastType || kind == wasm::ImmKind::BrOnCast;
}

// The type a cast tests for, or kNone where that is no type of the module.
uint32_t cast_target(Op op, const wasm::Immediates& imm) {
  const wasm::ValueType t = wasm::op_info(op).imm == wasm::ImmKind::BrOnCast ? imm.type2 : imm.type;
  return t.is_ref() && t.heap().concrete() ? t.heap().type().id : kNone;
}

// As messages name the function of a code offset.
std::string function_text(const wasm::WasmModule& module, FuncHandle f) {
  if (std::optional<std::string_view> name = module.function_name(f)) return std::string(*name);
  return "(unnamed function)";
}

// The types a call_indirect may name to reach a retyped function, and a
// cast to match it: its old type and the old type's declared supertypes
// (the engine accepts a callee whose type is a subtype of the call's),
// which reach it in the input; and its new signature, which reaches it in
// the output only. All as classes of equal parameter and result lists: a
// type of the module with the same lists as one of them counts too (one of
// another recursion group may differ to the engine, counting it errs on
// the safe side).
class ReachingTypes {
 public:
  ReachingTypes(const wasm::WasmModule& module, std::span<const RetypedFunction> retyped)
      : class_of_type_(module.type_count(), kNone) {
    // Classes by hash: the module may have a million types, the retyped
    // functions thousands, and comparing every pair would not end. The
    // lists stay where they are (the module's types, new_) while the
    // classes are made.
    new_.reserve(retyped.size());
    for (const RetypedFunction& r : retyped) {
      first_class_.push_back(static_cast<uint32_t>(classes_of_retyped_.size()));
      for (TypeHandle t = r.old_type; t.valid() && module.is_func_type(t); t = module.supertype(t))
        classes_of_retyped_.push_back(add(module.func_type(t)));
      new_.push_back(new_signature(module, r));
      classes_of_retyped_.push_back(add(new_lists(new_.size() - 1)));
    }
    first_class_.push_back(static_cast<uint32_t>(classes_of_retyped_.size()));
    for (uint32_t t = 0; t < module.type_count(); ++t) {
      const TypeHandle type(t);
      if (!module.type_live(type) || !module.is_func_type(type)) continue;
      if (const Entry* e = find(module.func_type(type))) class_of_type_[t] = e->cls;
    }
  }
  uint32_t count() const { return classes_; }
  // The classes of the types that reach retyped function k.
  std::span<const uint32_t> of_retyped(size_t k) const {
    return std::span(classes_of_retyped_).subspan(first_class_[k], first_class_[k + 1] - first_class_[k]);
  }
  // The class of a type a call_indirect or cast names, or kNone.
  uint32_t of_type(uint32_t type) const { return type < class_of_type_.size() ? class_of_type_[type] : kNone; }
  // The lists retyped function k gets.
  wasm::FuncTypeView new_lists(size_t k) const { return {new_[k].params, new_[k].results}; }

 private:
  struct Entry {
    uint64_t hash;
    wasm::FuncTypeView lists;
    uint32_t cls;
  };
  static NewSignature new_signature(const wasm::WasmModule& module, const RetypedFunction& r) {
    // An import has its new type already; an export's record was checked.
    if (r.new_type.valid() || r.record->kind.is_import()) {
      const wasm::FuncTypeView now = module.func_type(r.new_type.valid() ? r.new_type : module.function_type(r.fn));
      return {{now.params.begin(), now.params.end()}, {now.results.begin(), now.results.end()}};
    }
    return *compute_signature(module, *r.record, r.old_type);
  }
  std::vector<Entry>::iterator first_of(uint64_t hash) {
    return std::lower_bound(index_.begin(), index_.end(), hash, [](const Entry& e, uint64_t x) { return e.hash < x; });
  }
  const Entry* find(wasm::FuncTypeView lists) {
    const uint64_t h = hash(lists);
    for (auto at = first_of(h); at != index_.end() && at->hash == h; ++at)
      if (wasm::same_lists(at->lists, lists)) return &*at;
    return nullptr;
  }
  uint32_t add(wasm::FuncTypeView lists) {
    if (const Entry* e = find(lists)) return e->cls;
    const uint64_t h = hash(lists);
    return index_.insert(first_of(h), Entry{h, lists, classes_++})->cls;
  }
  static uint64_t hash(wasm::FuncTypeView v) {
    uint64_t h = 0xcbf29ce484222325ull ^ v.params.size();
    auto mix = [&](uint64_t x) { h = (h ^ x) * 0x100000001b3ull; };
    for (wasm::ValueType t : v.params) mix(t.bits());
    mix(0xffffffffull);
    for (wasm::ValueType t : v.results) mix(t.bits());
    return h;
  }

  std::vector<NewSignature> new_;  // for each retyped function
  std::vector<Entry> index_;
  std::vector<uint32_t> class_of_type_;
  std::vector<uint32_t> classes_of_retyped_;  // from first_class_[k], for each retyped function k
  std::vector<uint32_t> first_class_;
  uint32_t classes_ = 0;
};

// What an instruction of a body is to the check, wherever the body lives.
struct BodyInstr {
  Op op;
  uint32_t index;  // ref.func: the function; call_indirect, cast: the type
  uint32_t offset;
};

// Calls f(BodyInstr) for each ref.func, call_indirect,
// return_call_indirect and cast to a type of the module in the function's
// body, in code order, until f returns false.
template <class F>
void for_each_table_instr(const wasm::WasmModule& module, FuncHandle fn, F&& f) {
  if (const wasm::Body* tree = module.tree_if_made(fn)) {
    struct Visitor {
      const wasm::Body& body;
      F& f;
      bool going = true;
      void visit(wasm::SeqHandle s, uint32_t index, const wasm::Instr& in) {
        if (!going) return;
        if (in.op == Op::RefFunc)
          going = f(BodyInstr{in.op, wasm::Body::func_of(in).id, body.offsets(s)[index]});
        else if (is_indirect_call(in.op))
          going = f(BodyInstr{in.op, body.unpack(in).index, body.offsets(s)[index]});
        else if (is_cast(in.op))
          if (const uint32_t type = cast_target(in.op, body.unpack(in)); type != kNone)
            going = f(BodyInstr{in.op, type, body.offsets(s)[index]});
      }
    };
    wasm::walk_code_order(*tree, Visitor{*tree, f});
    return;
  }
  wasm::walk_encoded_while(module.encoded_body(fn), module.encoded_body_offset(fn), [&](const wasm::DecodedInstr& d) {
    if (d.op == Op::RefFunc || is_indirect_call(d.op)) return f(BodyInstr{d.op, d.imm.index, d.offset});
    if (is_cast(d.op))
      if (const uint32_t type = cast_target(d.op, d.imm); type != kNone) return f(BodyInstr{d.op, type, d.offset});
    return true;
  });
}

// The recorded functions whose type changes, in function order.
std::vector<RetypedFunction> retyped_functions(const wasm::WasmModule& module, std::vector<RetypedFunction> recorded) {
  std::erase_if(recorded, [&](const RetypedFunction& r) {
    if (r.new_type.valid()) return wasm::same_lists(module.func_type(r.new_type), module.func_type(r.old_type));
    if (r.record->kind.is_import()) return module.function_type(r.fn) == r.old_type;
    // A record whose signature fails is reported with the function.
    Result<NewSignature, ProcessingError> signature = compute_signature(module, *r.record, r.old_type);
    const wasm::FuncTypeView view = module.func_type(r.old_type);
    return !signature || wasm::same_lists({signature->params, signature->results}, view);
  });
  // Of an import's records, the first saw the type it had.
  std::stable_sort(recorded.begin(), recorded.end(),
                   [](const RetypedFunction& a, const RetypedFunction& b) { return a.fn.id < b.fn.id; });
  recorded.erase(std::unique(recorded.begin(), recorded.end(),
                             [](const RetypedFunction& a, const RetypedFunction& b) { return a.fn == b.fn; }),
                 recorded.end());
  return recorded;
}

}  // namespace

Result<void, ProcessingError> check_retyped_out_of_tables(const wasm::WasmModule& module,
                                                          std::vector<RetypedFunction> recorded) {
  const std::vector<RetypedFunction> retyped = retyped_functions(module, std::move(recorded));
  if (retyped.empty()) return {};
  // Which retyped function a function is (kNone for most): the list is in
  // function order.
  auto retyped_of = [&](uint32_t id) {
    auto at = std::lower_bound(retyped.begin(), retyped.end(), id,
                               [](const RetypedFunction& r, uint32_t x) { return r.fn.id < x; });
    return at != retyped.end() && at->fn.id == id ? static_cast<uint32_t>(at - retyped.begin()) : kNone;
  };
  // The first place found that can put each into a table.
  std::vector<std::string> place(retyped.size());
  size_t held = 0;
  auto hold = [&](uint32_t id, auto&& text) {
    const uint32_t k = retyped_of(id);
    if (k == kNone || !place[k].empty()) return;
    place[k] = text();
    ++held;
  };
  // A declarative segment only allows ref.func of its functions, whose
  // instructions are looked at below.
  find_function_in_items(module, [&](FuncHandle f, const FunctionPlace& at) {
    if (!at.declarative) hold(f.id, [&] { return place_text(module, at); });
    return false;
  });

  // A ref.func's value may go into a table by table.set. Before any body
  // changes only bodies of the input can hold one (the pass's own
  // functions do not), and most modules have none.
  if (module.bodies_read_with_ref_func() > 0) {
    for (uint32_t id = 0; id < module.function_slots() && held < retyped.size(); ++id) {
      const FuncHandle fn(id);
      if (!module.function_live(fn) || !module.may_hold_ref_func(fn)) continue;
      // A tree is walked below in any case; the reader's notes of an
      // encoded body tell whether it needs to be decoded.
      bool names_retyped = module.tree_if_made(fn) != nullptr;
      if (!names_retyped)
        module.for_each_func_ref(fn, [&](Op op, FuncHandle target) {
          if (op != Op::RefFunc) return;
          const uint32_t k = retyped_of(target.id);
          names_retyped |= k != kNone && place[k].empty();
        });
      if (!names_retyped) continue;
      for_each_table_instr(module, fn, [&](const BodyInstr& in) {
        if (in.op == Op::RefFunc)
          hold(in.index, [&] {
            std::string text = "`ref.func` in " + function_text(module, fn);
            if (in.offset != wasm::kNoOffset) text += " at " + std::to_string(in.offset);
            return text;
          });
        return true;
      });
    }
  }
  if (held == 0) return {};

  // Of each class of types, the first retyped function that a table may
  // hold and a call or cast of such a type reaches; then the first such
  // call or cast, in function and code order. The reader noted which types
  // each body names.
  const ReachingTypes classes(module, retyped);
  std::vector<uint32_t> held_of_class(classes.count(), kNone);
  for (size_t k = 0; k < retyped.size(); ++k) {
    if (place[k].empty()) continue;
    for (uint32_t cls : classes.of_retyped(k))
      if (held_of_class[cls] == kNone) held_of_class[cls] = static_cast<uint32_t>(k);
  }
  // The first retyped function a table may hold that a call of this type
  // reaches.
  auto held_retyped_of_type = [&](uint32_t type) {
    const uint32_t cls = classes.of_type(type);
    return cls == kNone ? kNone : held_of_class[cls];
  };
  for (uint32_t id = 0; id < module.function_slots(); ++id) {
    const FuncHandle fn(id);
    if (!module.function_live(fn) || !module.is_local(fn)) continue;
    bool may_call = false;
    const bool noted = module.for_each_encoded_use(fn, [&](wasm::IndexSpace space, uint32_t use) {
      may_call |= space == wasm::IndexSpace::Type && held_retyped_of_type(use) != kNone;
    });
    if (noted && !may_call) continue;
    std::optional<ProcessingError> error;
    for_each_table_instr(module, fn, [&](const BodyInstr& in) {
      const uint32_t k = is_indirect_call(in.op) || is_cast(in.op) ? held_retyped_of_type(in.index) : kNone;
      if (k == kNone) return true;
      const FunctionRecord& record = *retyped[k].record;
      ProcessingError::RetypedFunctionInTable e;
      if (record.kind.is_import()) e.module = std::string(record.kind.module());
      e.name = std::string(record.name);
      e.place = place[k];
      e.instruction = std::string(wasm::mnemonic(in.op));
      const wasm::FuncTypeView named = module.func_type(TypeHandle(in.index));
      e.new_type = wasm::same_lists(named, classes.new_lists(k));
      e.supertype = !e.new_type && !wasm::same_lists(named, module.func_type(retyped[k].old_type));
      e.cast = is_cast(in.op);
      if (std::optional<std::string_view> name = module.function_name(fn)) e.function_name = std::string(*name);
      if (in.offset != wasm::kNoOffset) e.code_offset = in.offset;
      error = ProcessingError(std::move(e));
      return false;
    });
    if (error) return fail(std::move(*error));
  }
  return {};
}

}  // namespace zarvane
