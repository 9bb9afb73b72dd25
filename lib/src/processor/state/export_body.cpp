// The exported function body rewrite: the references the body handles (its
// replaced parameters, stored reference results) live in externref locals
// as the reference flow analysis plans, then the body moves into a body made
// for the function's new signature.
#include "local_transform.h"
#include "zarvane/wasm/walk.h"

namespace zarvane {

namespace {

using wasm::Body;
using wasm::Instr;
using wasm::Op;
using wasm::SeqHandle;

// Maps the sequences of the old body to new ones in code order: the entry to
// the entry, every other sequence reached to a fresh one of the same type (if
// arms in pairs, as bodies keep them).
struct SequenceMapper {
  const Body& old_body;
  Body& new_body;
  std::vector<SeqHandle> map;

  void visit(SeqHandle, uint32_t, const Instr& in) {
    if (in.op == Op::If) {
      Body::IfArms arms = Body::if_arms(in);
      SeqHandle then_arm = new_body.add_if_arms(old_body.seq_type(arms.then_arm));
      map[arms.then_arm.id] = then_arm;
      map[arms.else_arm.id] = Body::else_of(then_arm);
      return;
    }
    old_body.for_each_owned_seq(in, [&](SeqHandle s) {
      map[s.id] = new_body.add_seq(old_body.seq_type(s), old_body.seq_kind(s));
    });
  }
};

std::vector<SeqHandle> map_sequences(const Body& old_body, Body& new_body) {
  SequenceMapper mapper{old_body, new_body, std::vector<SeqHandle>(old_body.seq_count())};
  mapper.map[old_body.entry().id] = new_body.entry();
  wasm::walk_code_order(old_body, mapper);
  return std::move(mapper.map);
}

}  // namespace

void analyse_export_body(const wasm::WasmModule& module, const FunctionSet& ref_returning_fns,
                         const RefPositions* positions, ExportTransform& t) {
  if (t.error) return;
  const wasm::FuncHandle fn = t.fn;
  const Body& old_body = *module.tree_if_made(fn);
  // The function's own reference positions: the replaced parameters, and
  // the results that become externref.
  FlowInput input{ref_returning_fns, positions, {}, &t.param_map};
  std::vector<wasm::LocalHandle> params = module.params(fn);
  wasm::FuncTypeView old_type = module.func_type(module.function_type(fn));
  input.own.assign(params.size() + old_type.results.size(), false);
  for (const NewLocal& p : t.param_map)
    for (size_t i = 0; i < params.size(); ++i)
      if (params[i] == p.added) input.own[i] = true;
  for (size_t j = 0; j < old_type.results.size() && j < t.signature.results.size(); ++j)
    input.own[params.size() + j] =
        old_type.results[j] == wasm::ValueType::i32() && t.signature.results[j] == wasm::ValueType::externref();
  t.conflict = analyse_reference_flow(module, fn, old_body, input, t.plan);
}

Result<void, ProcessingError> finish_export_body(wasm::WasmModule& module, ExportTransform& t) {
  if (t.conflict) return fail(std::move(*t.conflict));
  const wasm::FuncHandle fn = t.fn;
  const NewSignature& signature = t.signature;
  const wasm::TypeHandle type = new_function_type(module, module.function_type(fn), signature);
  Body& old_body = module.body(fn);
  t.plan.apply(module, fn, old_body);

  Body new_body{wasm::BlockType(type)};
  std::vector<SeqHandle> map = map_sequences(old_body, new_body);
  std::vector<bool> reached(old_body.seq_count(), false);
  reached[old_body.entry().id] = true;
  for (uint32_t s = 0; s < old_body.seq_count(); ++s)
    if (map[s].valid()) reached[s] = true;

  std::vector<Instr> moved;
  wasm::IndexScratch scratch;
  for (uint32_t s = 0; s < old_body.seq_count(); ++s) {
    if (!reached[s]) continue;
    std::span<const Instr> instrs = old_body.instrs(SeqHandle(s));
    moved.clear();
    for (const Instr& in : instrs) {
      const wasm::ImmKind kind = wasm::op_info(in.op).imm;
      // Instructions without sequences or pool entries move as they are.
      if (kind == wasm::ImmKind::None || kind == wasm::ImmKind::Local || kind == wasm::ImmKind::Func) {
        moved.push_back(in);
        continue;
      }
      // Owned sequences and branch targets take their new handles; pool
      // entries are made again in the new body.
      wasm::Immediates imm = old_body.unpack(in);
      // The first owned sequence is in the immediates (if: the then arm; try
      // and try_table: the body); a legacy try's handlers are its clauses.
      bool owns = false;
      old_body.for_each_owned_seq(in, [&](SeqHandle) { owns = true; });
      if (owns) imm.index = map[imm.index].id;
      wasm::map_indices(in.op, imm, scratch, [&](wasm::IndexSpace space, uint32_t id) {
        return space == wasm::IndexSpace::Label ? map[id].id : id;
      });
      if (in.op == Op::Try) {
        for (wasm::CatchClause& c : scratch.catches)
          if (c.kind != wasm::CatchKind::Delegate) c.label = map[c.label.id];
        imm.catches = scratch.catches;
      }
      Instr made = new_body.make(in.op, imm);
      if (in.op == Op::If) Body::set_writes_empty_else(made, Body::writes_empty_else(in));
      moved.push_back(made);
    }
    new_body.assign(map[s], moved, old_body.offsets(SeqHandle(s)));
  }
  module.set_body(fn, std::move(new_body));
  return {};
}

Result<void, ProcessingError> rewrite_export_body(wasm::WasmModule& module, wasm::FuncHandle fn,
                                                  const NewLocals& param_map, const NewSignature& signature,
                                                  const FunctionSet& ref_returning_fns,
                                                  const RefPositions* positions) {
  ExportTransform t;
  t.fn = fn;
  t.signature = signature;
  t.param_map = param_map;
  module.body(fn);
  analyse_export_body(module, ref_returning_fns, positions, t);
  return finish_export_body(module, t);
}

}  // namespace zarvane
