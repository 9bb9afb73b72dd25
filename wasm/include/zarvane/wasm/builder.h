// BodyBuilder: writes instructions into a body in code order, opening and
// closing nested sequences like the text format does.
//
//   Body body = module.make_body(params, results);
//   BodyBuilder b(body);
//   b.local_get(value).op(Op::RefIsNull);
//   b.if_();  b.i32_const(-1).op(Op::Return);  b.end();
//   SeqHandle outer = b.block();  SeqHandle again = b.loop();
//   ...  b.br(outer);  b.end();  b.end();
#pragma once

#include <vector>

#include "zarvane/wasm/body.h"

namespace zarvane::wasm {

class BodyBuilder {
 public:
  explicit BodyBuilder(Body& body) : body_(body) { open_.push_back(body.entry()); }

  // The sequence instructions go into now.
  SeqHandle current() const { return open_.back(); }

  BodyBuilder& op(Op op) { return emit(Instr{op, 0, 0}); }
  BodyBuilder& op(Op op, const Immediates& imm) { return emit(body_.make(op, imm)); }
  BodyBuilder& i32_const(int32_t value) { return emit(body_.make_i32(value)); }
  BodyBuilder& local_get(LocalHandle l) { return emit(body_.make_local(Op::LocalGet, l)); }
  BodyBuilder& local_set(LocalHandle l) { return emit(body_.make_local(Op::LocalSet, l)); }
  BodyBuilder& local_tee(LocalHandle l) { return emit(body_.make_local(Op::LocalTee, l)); }
  BodyBuilder& global_get(GlobalHandle g) { return emit(Instr{Op::GlobalGet, 0, g.id}); }
  BodyBuilder& global_set(GlobalHandle g) { return emit(Instr{Op::GlobalSet, 0, g.id}); }
  BodyBuilder& table_op(Op op, TableHandle t) { return emit(body_.make_table(op, t)); }
  BodyBuilder& call(FuncHandle f) { return emit(body_.make_func(Op::Call, f)); }
  BodyBuilder& ref_null(HeapType h) { return emit(body_.make_heap(Op::RefNull, h)); }
  BodyBuilder& br(SeqHandle target) { return emit(body_.make_label(Op::Br, target)); }
  BodyBuilder& br_if(SeqHandle target) { return emit(body_.make_label(Op::BrIf, target)); }

  // Open a block, a loop or an if; the returned sequence is the label that
  // branches to the construct name.
  SeqHandle block(BlockType type = {}) { return open(Op::Block, body_.add_seq(type, SeqKind::Block)); }
  SeqHandle loop(BlockType type = {}) { return open(Op::Loop, body_.add_seq(type, SeqKind::Loop)); }
  SeqHandle if_(BlockType type = {}) { return open(Op::If, body_.add_if_arms(type)); }
  // Switch from the then arm to the else arm of the innermost if.
  void else_() { open_.back() = SeqHandle(open_.back().id + 1); }
  void end() { open_.pop_back(); }

 private:
  BodyBuilder& emit(Instr instr) {
    body_.append(open_.back(), instr);
    return *this;
  }
  SeqHandle open(Op op, SeqHandle seq) {
    emit(Instr{op, 0, seq.id});
    open_.push_back(seq);
    return seq;
  }

  Body& body_;
  std::vector<SeqHandle> open_;
};

}  // namespace zarvane::wasm
