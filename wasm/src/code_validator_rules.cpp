// The typing rules of the instructions that the instruction loop leaves
// to the decoder: legacy and new exception handling, br_table, typed calls
// and selects, tables, bulk memory, references, garbage collection and
// custom descriptors, the rest of the fixed signatures, and constant
// expressions.
#include <string>

#include "code_validator.h"
#include "zarvane/wasm/instr_types.h"

namespace zarvane::wasm {

namespace {

// The type of the reference a catch_ref or catch_all_ref clause delivers. It is non-null, so a
// label may take it as a nullable or a non-null exnref.
ValueType exnref_nonnull() { return ValueType::ref(AbsHeap::Exn, false); }

}  // namespace

// Works in two halves. An instruction with a fixed signature has its memory or segment checked
// here, then signature_general moves its operands and results. The Special ones are typed case by
// case in the switch. Operands are popped in reverse of the order the code pushed them, so the
// first pop in a case is the instruction's last operand. False means the error has been reported
// and validation stops.
bool CodeValidator::other_instruction(ByteReader& r, DecodedInstr& d) {
  const OpInfo& info = op_info(d.op);
  const Immediates& imm = d.imm;
  if (info.sig != Sig::Special) {
    // Stays i32 unless the instruction names a memory, in which case memory_access_general
    // replaces it with that memory's address type, for signature_general to use in the signature's
    // address positions.
    ValueType addr = ValueType::i32();
    switch (info.imm) {
      case ImmKind::MemArg:
      case ImmKind::AtomicMemArg:
      case ImmKind::MemArgLane:
      case ImmKind::Memory:
        if (!memory_access_general(r, d, d.op, addr)) return false;
        break;
      case ImmKind::MemoryInit:
        // memory.init names both a memory and a data segment. The memory is checked first and sets
        // addr, then control falls into the segment check.
        if (!memory_access_general(r, d, d.op, addr)) return false;
        [[fallthrough]];
      case ImmKind::Data:
        if (!data_segment(r, d, imm.index)) return false;
        break;
      case ImmKind::Elem:
        if (!elem_segment(r, d, imm.index)) return false;
        break;
      default:
        break;
    }
    return signature_general(r, d, info.sig, addr);
  }

  switch (d.op) {
    case Op::Try:
      return check_block_type(r, d, imm.block) && push_frame(r, d, d.op, imm.block);

    case Op::Catch: {
      Op kind = ctrls_.back().op;
      // A frame that is already a Catch is accepted, so one try can have several catches. CatchAll
      // is not accepted, so no handler can follow a catch_all.
      if (kind != Op::Try && kind != Op::Catch) return fail(r, d, "catch without a matching try");
      if (!cx_.module->tag_live(TagHandle(imm.index))) return fail(r, d, "unknown tag " + std::to_string(imm.index));
      // Has to come before begin_handler, which cuts the operand stack back to the try's height
      // and clears the unreachable flag. After that, nothing would be left to tell how the
      // preceding part ended.
      if (!end_frame_values(r, d)) return false;
      begin_handler(Op::Catch);
      // The handler starts with the exception's payload on the stack, the tag's parameters in
      // order. A catch_all gets none, as the tag is unknown there.
      push_values(cx_.module->func_type(cx_.module->tag(TagHandle(imm.index)).type).params);
      return true;
    }

    case Op::CatchAll: {
      Op kind = ctrls_.back().op;
      if (kind != Op::Try && kind != Op::Catch) return fail(r, d, "catch_all without a matching try");
      if (!end_frame_values(r, d)) return false;
      begin_handler(Op::CatchAll);
      return true;
    }

    case Op::Delegate: {
      // Delegate takes the place of handlers and of the end, so a frame that has turned into Catch
      // or CatchAll is refused.
      if (ctrls_.back().op != Op::Try) return fail(r, d, "delegate without a matching try");
      if (!end_frame_values(r, d)) return false;
      // A copy, because pop_frame destroys the original while results_of may return a span into
      // the frame's own single field. The copy keeps that span valid until push_values has read
      // it.
      Frame closed = ctrls_.back();
      pop_frame();
      reset_inits(closed.init_height);
      // The label is counted after the try's frame is gone, so delegate 0 names the block around
      // the try and not the try itself.
      if (ctrls_.empty() || imm.index >= ctrls_.size())
        return fail(r, d, "unknown label " + std::to_string(imm.index));
      push_values(results_of(closed));
      return true;
    }

    case Op::Rethrow: {
      Frame* f = nullptr;
      if (!label(r, d, imm.index, f)) return false;
      // begin_handler changes a frame's op when a handler starts, so this accepts a try that is
      // inside one of its handlers and refuses one whose body is still being typed, which has no
      // caught exception to throw again.
      if (f->op != Op::Catch && f->op != Op::CatchAll) return fail(r, d, "invalid rethrow label");
      set_unreachable();
      return true;
    }

    case Op::Throw: {
      if (!cx_.module->tag_live(TagHandle(imm.index))) return fail(r, d, "unknown tag " + std::to_string(imm.index));
      if (!pop_values(r, d, cx_.module->func_type(cx_.module->tag(TagHandle(imm.index)).type).params)) return false;
      set_unreachable();
      return true;
    }

    case Op::ThrowRef:
      if (!pop(r, d, ValueType::exnref())) return false;
      set_unreachable();
      return true;

    case Op::TryTable: {
      if (!check_block_type(r, d, imm.block)) return false;
      // The clauses are checked before push_frame, so their labels count from outside the
      // try_table: label 0 is the block around it, not the try_table itself.
      for (const CatchClause& c : imm.catches) {
        Frame* f = nullptr;
        if (!label(r, d, c.label.id, f)) return false;
        std::span<const ValueType> want = label_types(*f);
        std::span<const ValueType> tag_params;
        if (c.kind == CatchKind::Catch || c.kind == CatchKind::CatchRef) {
          if (!cx_.module->tag_live(c.tag)) return fail(r, d, "unknown tag " + std::to_string(c.tag.id));
          tag_params = cx_.module->func_type(cx_.module->tag(c.tag).type).params;
        }
        bool with_ref = c.kind == CatchKind::CatchRef || c.kind == CatchKind::CatchAllRef;
        // A clause delivers the tag's parameters, then the exception reference for the two ref
        // kinds. For a tag with parameters i32 and i64, catch needs a label of two types and
        // catch_ref one of three. For catch_all, tag_params stays empty, so the label must take
        // nothing. The size test also guarantees that want.back() exists when with_ref is set.
        bool ok = want.size() == tag_params.size() + (with_ref ? 1 : 0);
        for (size_t i = 0; ok && i < tag_params.size(); ++i) ok = subtype(tag_params[i], want[i]);
        if (ok && with_ref) ok = subtype(exnref_nonnull(), want.back());
        if (!ok) return fail(r, d, "type mismatch: catch clause does not match its label");
      }
      return push_frame(r, d, Op::TryTable, imm.block);
    }

    case Op::BrTable: {
      if (!pop(r, d, ValueType::i32())) return false;
      Frame* def = nullptr;
      if (!label(r, d, imm.labels.back(), def)) return false;
      // The last label is the default. Its arity binds the other targets, but their types may
      // differ, since each target is checked against the operands separately.
      size_t arity = label_types(*def).size();
      for (size_t i = 0; i + 1 < imm.labels.size(); ++i) {
        Frame* f = nullptr;
        if (!label(r, d, imm.labels[i], f)) return false;
        std::span<const ValueType> types = label_types(*f);
        if (types.size() != arity) return fail(r, d, "type mismatch: br_table targets have different arities");
        // Pop with the target's types, then put back what was there.
        popped_.clear();
        // Pushing back the target's own types would lose precision for the next target. With a
        // structref on the stack and targets that take anyref and then structref, pushing back
        // anyref would make the second check fail. popped_ holds the top operand first, so the
        // loop below walks it backwards to restore the order.
        for (size_t k = types.size(); k-- > 0;) {
          ValueType actual;
          if (!pop_actual(r, d, types[k], actual)) return false;
          popped_.push_back(actual);
        }
        for (size_t k = popped_.size(); k-- > 0;) push(popped_[k]);
      }
      // The default target comes last and puts nothing back, as the code after br_table is
      // unreachable.
      if (!pop_values(r, d, label_types(*def))) return false;
      set_unreachable();
      return true;
    }

    case Op::CallRef:
    case Op::ReturnCallRef: {
      FuncTypeView ft;
      if (!func_sig(r, d, TypeHandle(imm.index), ft)) return false;
      // The callee lies above the arguments, so it is popped before call handles them. The
      // expected type is nullable, which also admits a non-null reference as its subtype.
      if (!pop(r, d, ValueType::ref(HeapType(TypeHandle(imm.index)), true))) return false;
      return call(r, d, ft, d.op == Op::ReturnCallRef);
    }

    case Op::SelectT: {
      if (d.select_arity != 1) return fail(r, d, "invalid result arity");
      if (!valid_value_type(r, d, imm.type)) return false;
      // Both operands may be subtypes of the annotated type. The result is the annotation, not the
      // more precise type of either operand.
      if (!pop(r, d, ValueType::i32()) || !pop(r, d, imm.type) || !pop(r, d, imm.type)) return false;
      push(imm.type);
      return true;
    }

    case Op::TableGet:
    case Op::TableSet:
    case Op::TableSize:
    case Op::TableGrow:
    case Op::TableFill: {
      const Table* table = nullptr;
      if (!table_of(r, d, imm.index, table)) return false;
      // Indices, sizes and counts of a 64-bit table are i64. table.set pops its value before the
      // index, table.grow its count before the fill value, and table.fill its count, value and
      // start index in that order.
      ValueType at = table->limits.is64 ? ValueType::i64() : ValueType::i32();
      switch (d.op) {
        case Op::TableGet:
          if (!pop(r, d, at)) return false;
          push(table->elem);
          return true;
        case Op::TableSet:
          return pop(r, d, table->elem) && pop(r, d, at);
        case Op::TableSize:
          push(at);
          return true;
        case Op::TableGrow:
          if (!pop(r, d, at) || !pop(r, d, table->elem)) return false;
          push(at);
          return true;
        default:
          return pop(r, d, at) && pop(r, d, table->elem) && pop(r, d, at);
      }
    }

    case Op::TableInit: {
      const Table* table = nullptr;
      // Here index is the element segment and index2 the table, while in table.copy below index is
      // the destination table and index2 the source.
      if (!table_of(r, d, imm.index2, table)) return false;
      if (!cx_.module->elem_live(ElemHandle(imm.index)))
        return fail(r, d, "unknown element segment " + std::to_string(imm.index));
      if (!subtype(cx_.module->elem(ElemHandle(imm.index)).type, table->elem))
        return fail(r, d, "type mismatch: element segment does not fit the table");
      // The length and the offset into the segment are i32 even for a 64-bit table. Just the table
      // offset, the deepest operand, follows the table's address type.
      return pop(r, d, ValueType::i32()) && pop(r, d, ValueType::i32()) &&
             pop(r, d, table->limits.is64 ? ValueType::i64() : ValueType::i32());
    }

    case Op::TableCopy: {
      const Table* dst = nullptr;
      const Table* src = nullptr;
      if (!table_of(r, d, imm.index, dst) || !table_of(r, d, imm.index2, src)) return false;
      if (!subtype(src->elem, dst->elem)) return fail(r, d, "type mismatch: source table does not fit the destination");
      ValueType a1 = dst->limits.is64 ? ValueType::i64() : ValueType::i32();
      ValueType a2 = src->limits.is64 ? ValueType::i64() : ValueType::i32();
      // The length is i64 when both tables are 64-bit, since a copy cannot be longer than the
      // smaller address space allows. From a 32-bit table to a 64-bit one, the pops are i32 for
      // the length, i32 for the source offset and i64 for the destination offset.
      ValueType n = (dst->limits.is64 && src->limits.is64) ? ValueType::i64() : ValueType::i32();
      return pop(r, d, n) && pop(r, d, a2) && pop(r, d, a1);
    }

    case Op::MemoryCopy: {
      for (uint32_t m : {imm.index, imm.index2})
        if (!cx_.module->memory_live(MemoryHandle(m))) return fail(r, d, "unknown memory " + std::to_string(m));
      // Same address rule as table.copy: each offset follows its own memory, and the length is i64
      // when both memories are 64-bit.
      bool d64 = cx_.module->memory(MemoryHandle(imm.index)).limits.is64;
      bool s64 = cx_.module->memory(MemoryHandle(imm.index2)).limits.is64;
      ValueType n = (d64 && s64) ? ValueType::i64() : ValueType::i32();
      return pop(r, d, n) && pop(r, d, s64 ? ValueType::i64() : ValueType::i32()) &&
             pop(r, d, d64 ? ValueType::i64() : ValueType::i32());
    }

    case Op::RefNull:
      if (!valid_value_type(r, d, imm.type)) return false;
      push(imm.type);
      return true;

    case Op::RefIsNull: {
      ValueType t;
      if (!pop_ref(r, d, t)) return false;
      push(ValueType::i32());
      return true;
    }

    case Op::RefAsNonNull: {
      ValueType t;
      if (!pop_ref(r, d, t)) return false;
      push(t.as_nullable(false));
      return true;
    }

    case Op::RefFunc: {
      FuncHandle f(imm.index);
      if (!cx_.module->function_live(f)) return fail(r, d, "unknown function " + std::to_string(imm.index));
      // A reference inside a constant expression itself declares the function, so it is exempt. In
      // a body being read, a missing refs list, or one too short for the index, counts as
      // undeclared.
      if (!in_const_ && !cx_.after_read && (!cx_.refs || imm.index >= cx_.refs->size() || !(*cx_.refs)[imm.index]))
        return fail(r, d, "undeclared function reference " + std::to_string(imm.index));
      // facts_ is null in a constant expression, where validate_const reports the function through
      // its callback instead.
      if (facts_) {
        facts_->has_ref_func = true;
        if (facts_->func_refs) facts_->func_refs->push_back(pack_func_ref(Op::RefFunc, imm.index));
      }
      // A reference to a function of the module, or to one imported with an
      // exact type, is exact.
      const Function& fn = cx_.module->function(f);
      // An import without an exact type may be supplied with a function of a subtype, so its
      // reference is typed inexact.
      bool exact = cx_.features.has(Feature::CustomDescriptors) && (fn.exact_import() || !cx_.module->is_imported(f));
      push(ValueType::ref(HeapType(fn.type, exact), false));
      return true;
    }

    case Op::BrOnNull:
    case Op::BrOnNonNull: {
      ValueType t;
      if (!pop_ref(r, d, t)) return false;
      Frame* f = nullptr;
      if (!label(r, d, imm.index, f)) return false;
      std::span<const ValueType> types = label_types(*f);
      if (d.op == Op::BrOnNull) {
        // When the branch is taken the null is dropped, so the label's types must lie beneath the
        // reference. On fall-through they stay, with the reference above them now known to be
        // non-null.
        if (!pop_values(r, d, types)) return false;
        push_values(types);
        push(t.as_nullable(false));
        return true;
      }
      // Here the branch carries the reference, as the label's last type, and falling through drops
      // it. With a label taking i32 and anyref, and an i32 below a structref on the stack, the
      // non-null struct reference fits anyref and the i32 remains afterwards.
      if (types.empty()) return fail(r, d, "type mismatch: the label takes no reference");
      ValueType nonnull = t.as_nullable(false);
      if (!subtype(nonnull, types.back())) return mismatch(r, d, types.back(), nonnull);
      std::span<const ValueType> rest = types.first(types.size() - 1);
      if (!pop_values(r, d, rest)) return false;
      push_values(rest);
      return true;
    }

    case Op::BrOnCast:
    case Op::BrOnCastFail:
    case Op::BrOnCastDescEq:
    case Op::BrOnCastDescEqFail:
      return br_on_cast(r, d);

    default:
      // Structs, arrays, i31, casts and conversions.
      if (has_immediate_types(d.op)) return typed_by_immediates(r, d);
      return fail(r, d, "unexpected instruction");
  }
}

// The caller must pass an invalid handle in out: an abstract or dead target leaves it untouched,
// and its validity is what tells whether a descriptor was found.
bool CodeValidator::descriptor_of(ByteReader& r, const DecodedInstr& d, HeapType target, TypeHandle& out) {
  if (target.concrete() && cx_.module->type_live(target.type())) out = cx_.module->descriptor(target.type());
  if (!target.concrete() || !out.valid()) return fail(r, d, "type " + to_string(target.as_exact(false)) + " does not have a descriptor");
  return true;
}

bool CodeValidator::select_references(ByteReader& r, const DecodedInstr& d, ValueType a, ValueType b) {
  if (cx_.reference_selects) {
    // Expects both operands to be popped already. Bottom yields to the other operand's type,
    // otherwise the wider of the two is taken: structref and anyref give anyref. No common
    // supertype is searched for, so structref and arrayref end in a mismatch although both are
    // subtypes of eqref.
    ValueType t = a.kind() == ValKind::Bottom ? b : b.kind() == ValKind::Bottom ? a : subtype(a, b) ? b : a;
    if (!subtype(a, t) || !subtype(b, t)) return mismatch(r, d, b, a);
    cx_.reference_selects->emplace_back(d.offset, t);
    push(t);
    return true;
  }
  return fail(r, d, "type mismatch: select without a type needs numeric operands");
}

bool CodeValidator::br_on_cast(ByteReader& r, const DecodedInstr& d) {
  ValueType from = d.imm.type, to = d.imm.type2;
  if (!valid_value_type(r, d, from) || !valid_value_type(r, d, to)) return false;
  bool on_fail = d.op == Op::BrOnCastFail || d.op == Op::BrOnCastDescEqFail;
  bool desc = d.op == Op::BrOnCastDescEq || d.op == Op::BrOnCastDescEqFail;
  // A cast names a subtype of its source type; a descriptor cast any type
  // of the source's hierarchy.
  ValueType bound = desc ? ValueType::ref(top_heap(*cx_.module, from.heap()), true) : from;
  if (!subtype(to, bound)) return fail(r, d, "type mismatch: " + to_string(to) + " is not a subtype of " + to_string(bound));
  if (desc) {
    TypeHandle described_by;
    if (!descriptor_of(r, d, to.heap(), described_by)) return false;
    // The descriptor lies above the reference being cast, so it is popped first. It must be exact
    // when the target type is exact, and may be null.
    if (!pop(r, d, ValueType::ref(HeapType(described_by, to.heap().exact()), true))) return false;
  }
  if (!pop(r, d, from)) return false;
  Frame* f = nullptr;
  if (!label(r, d, d.imm.index, f)) return false;
  std::span<const ValueType> types = label_types(*f);
  if (types.empty()) return fail(r, d, "type mismatch: the label takes no reference");
  // What fails the cast: the source type without null when the target
  // takes null.
  ValueType rest = from.as_nullable(from.nullable() && !to.nullable());
  // The branch and the fall-through share the two outcomes: br_on_cast branches with the target
  // type and continues with the rest, and the fail forms swap them. The types below the reference
  // are the same on both paths.
  ValueType branch = on_fail ? rest : to;
  if (!subtype(branch, types.back())) return mismatch(r, d, types.back(), branch);
  std::span<const ValueType> others = types.first(types.size() - 1);
  if (!pop_values(r, d, others)) return false;
  push_values(others);
  push(on_fail ? to : rest);
  return true;
}

bool CodeValidator::typed_by_immediates(ByteReader& r, const DecodedInstr& d) {
  // Fills immediate_types_ with the operands, as runs of a type and a count, and the results. The
  // member is reused for each such instruction, so params below is good until the next call.
  std::optional<InstrTypeError> e = immediate_types(*cx_.module, d.op, d.imm, cx_.features, cx_.data_count,
                                                    cx_.after_read, immediate_types_);
  if (e) {
    if (e->malformed)
      return r.fail_at(WasmErrorKind::Malformed, d.offset, std::string(mnemonic(d.op)) + ": " + e->what);
    return fail(r, d, e->what);
  }
  const std::vector<TypeRun>& params = immediate_types_.params;
  ValueType bottom_operand;  // the operand at the bottom, as it was on the stack
  // Runs are popped from the last to the first. Each run of one overwrites bottom_operand, so when
  // the first run is a single operand the variable ends up holding that one, which the results
  // below depend on.
  for (size_t i = params.size(); i-- > 0;) {
    if (params[i].count != 1) {
      if (!pop_repeated(r, d, params[i].type, params[i].count)) return false;
    } else if (!pop_actual(r, d, params[i].type, bottom_operand)) {
      return false;
    }
  }
  // Results that follow the operand: a conversion keeps its nullability,
  // the descriptor of an exact reference is exact.
  for (ValueType result : immediate_types_.results) {
    if (d.op == Op::AnyConvertExtern || d.op == Op::ExternConvertAny) {
      // A bottom operand, from unreachable code, gives the non-null result, which fits wherever a
      // nullable one would.
      result = result.as_nullable(bottom_operand.kind() != ValKind::Bottom && bottom_operand.nullable());
    } else if (d.op == Op::RefGetDesc) {
      // The test type is nullable, so a nullable operand can still count as exact. The descriptor
      // itself comes out non-null either way.
      ValueType exact_operand = ValueType::ref(params[0].type.heap().as_exact(true), true);
      result = ValueType::ref(result.heap().as_exact(subtype(bottom_operand, exact_operand)), false);
    }
    push(result);
  }
  return true;
}

namespace {

// The instructions a constant expression may hold.
bool constant_instr(Op op) {
  // Judges the opcode alone; const_instr adds the limits on global.get. End is absent because
  // validate_const stops at it before asking, and no control instruction is listed, so the frame
  // from begin_const remains the only one.
  switch (op) {
    case Op::I32Const:
    case Op::I64Const:
    case Op::F32Const:
    case Op::F64Const:
    case Op::V128Const:
    case Op::I32Add:
    case Op::I32Sub:
    case Op::I32Mul:
    case Op::I64Add:
    case Op::I64Sub:
    case Op::I64Mul:
    case Op::GlobalGet:
    case Op::RefNull:
    case Op::RefFunc:
    case Op::RefI31:
    case Op::StructNew:
    case Op::StructNewDefault:
    case Op::StructNewDesc:
    case Op::StructNewDefaultDesc:
    case Op::ArrayNew:
    case Op::ArrayNewDefault:
    case Op::ArrayNewFixed:
    case Op::AnyConvertExtern:
    case Op::ExternConvertAny:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Clears what an earlier body left in the shared members. With cached_ off, signatures are asked
// of the module directly, and with facts_ null nothing is recorded into a body's facts.
void CodeValidator::begin_const() {
  vals_.clear();
  ctrls_.clear();
  init_stack_.clear();
  local_init_.clear();
  init_flags_ = nullptr;
  locals_ = {};
  facts_ = nullptr;
  func_refs_ = nullptr;
  memory0_noted_ = true;
  in_const_ = true;
  cached_ = false;
  height_ = 0;
  // The rules reach for the innermost frame, so one must exist even here. It starts at height 0
  // and reachable, so a missing operand is an error. It has no result type, as validate_const
  // checks the one value left itself.
  ctrls_.push_back(Frame{Op::Nop, BlockType(), ValueType(), 0, 0, false});
}

bool CodeValidator::const_instr(ByteReader& r, DecodedInstr& d, uint32_t global_limit) {
  if (!constant_instr(d.op)) return fail(r, d, "constant expression required");
  // With a global_limit of 2, globals 0 and 1 may be read and global 2 is reported as unknown,
  // even if it exists.
  if (d.op == Op::GlobalGet) {
    // Only imported and earlier globals, and only immutable ones.
    if (d.imm.index >= global_limit || !cx_.module->global_live(GlobalHandle(d.imm.index)))
      return fail(r, d, "unknown global " + std::to_string(d.imm.index));
    if (cx_.module->global(GlobalHandle(d.imm.index)).is_mutable) return fail(r, d, "constant expression required");
  }
  // Required by instruction but not read afterwards: End is refused above, so the frame is not
  // closed here.
  bool done = false;
  return instruction(r, d, done);
}

}  // namespace zarvane::wasm
