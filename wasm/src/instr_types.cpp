// Typing of structs, arrays, i31, casts and conversions from their
// immediates.
#include "zarvane/wasm/instr_types.h"

#include "zarvane/wasm/subtyping.h"

namespace zarvane::wasm {

namespace {

// Works out the operand and result types of reference, struct, array and cast instructions from
// their immediates, and checks those immediates against the module. immediate_types makes one
// Typing per call; its helpers append to the caller's InstrTypes or record an error. Operands are
// listed from the bottom of the stack to the top. A failed case can leave the lists partly filled,
// so they count only when no error is returned.
class Typing {
 public:
  Typing(const WasmModule& m, FeatureSet features, InstrTypes& out) : m_(m), features_(features), out_(out) {
    out_.params.clear();
    out_.results.clear();
  }

  // Holds the outcome of the call. A second failure would replace the first, so cases stop or
  // branch around further checks.
  std::optional<InstrTypeError> error;

  // Returns false so that a check can record its message and leave in one statement. The false
  // flag in the error marks it as no binary-level rule, unlike the missing data count section.
  bool fail(std::string what) {
    error = InstrTypeError{std::move(what), false};
    return false;
  }
  // A run of equal operands is one entry with a count, so array.new_fixed with 1000 elements adds
  // one entry, not 1000.
  void param(ValueType t, uint32_t count = 1) { out_.params.push_back({t, count}); }
  void result(ValueType t) { out_.results.push_back(t); }

  // Asks for the kind only once the type is known to be live. t is written even on failure, so use
  // it only after true is returned.
  bool type_of_kind(uint32_t index, TypeKind kind, TypeHandle& t) {
    t = TypeHandle(index);
    if (!m_.type_live(t)) return fail("unknown type " + std::to_string(index));
    if (m_.type_kind(t) != kind)
      return fail("type " + std::to_string(index) + (kind == TypeKind::Struct ? " is not a struct type" : " is not an array type"));
    return true;
  }
  // Only a reference to a concrete type can name a dead type; numeric types and abstract heaps
  // pass.
  bool valid(ValueType t) {
    if (t.is_ref() && t.heap().concrete() && !m_.type_live(t.heap().type()))
      return fail("unknown type " + std::to_string(t.heap().type().id));
    return true;
  }
  // Pass a fresh handle: for a dead target out is not assigned, and its validity alone then
  // decides the result.
  bool descriptor_of(HeapType target, TypeHandle& out) {
    if (target.concrete() && m_.type_live(target.type())) out = m_.descriptor(target.type());
    if (!target.concrete() || !out.valid())
      return fail("type " + to_string(target.as_exact(false)) + " does not have a descriptor");
    return true;
  }
  // An allocation gives an exact reference under custom descriptors.
  ValueType allocated(TypeHandle t) const {
    // The reference is non-null. For type 3 it is (ref 3) without the feature and (ref (exact 3))
    // with it.
    return ValueType::ref(HeapType(t, features_.has(Feature::CustomDescriptors)), false);
  }

  const WasmModule& m_;
  FeatureSet features_;
  InstrTypes& out_;
};

// Accesses accept a nullable reference, because a null traps at run time and is no typing error.
ValueType ref_null(TypeHandle t) { return ValueType::ref(HeapType(t), true); }

}  // namespace

// In a binary the data section follows the code, so a body can be checked against the declared
// count alone; live_segments adds the check of the segment itself.
std::optional<InstrTypeError> check_data_segment(const WasmModule& m, uint32_t index,
                                                 std::optional<uint32_t> data_count, bool live_segments) {
  // A binary-level rule: code that names data segments needs the data count
  // section.
  if (!data_count) return InstrTypeError{"data count section required", true};
  // With a count of 2, indices 0 and 1 pass and 2 fails. The range is tested first, so liveness is
  // asked only for indices within the count.
  if (index >= *data_count || (live_segments && !m.data_live(DataHandle(index))))
    return InstrTypeError{"unknown data segment " + std::to_string(index), false};
  return std::nullopt;
}

// Keep this list equal to the cases of immediate_types: an opcode listed here without a case there
// ends in "unexpected instruction".
bool has_immediate_types(Op op) {
  switch (op) {
    case Op::RefEq:
    case Op::RefI31:
    case Op::I31GetS:
    case Op::I31GetU:
    case Op::AnyConvertExtern:
    case Op::ExternConvertAny:
    case Op::StructNew:
    case Op::StructNewDefault:
    case Op::StructNewDesc:
    case Op::StructNewDefaultDesc:
    case Op::StructGet:
    case Op::StructGetS:
    case Op::StructGetU:
    case Op::StructSet:
    case Op::ArrayNew:
    case Op::ArrayNewDefault:
    case Op::ArrayNewFixed:
    case Op::ArrayNewData:
    case Op::ArrayNewElem:
    case Op::ArrayGet:
    case Op::ArrayGetS:
    case Op::ArrayGetU:
    case Op::ArrayLen:
    case Op::ArraySet:
    case Op::ArrayFill:
    case Op::ArrayCopy:
    case Op::ArrayInitData:
    case Op::ArrayInitElem:
    case Op::RefGetDesc:
    case Op::RefTest:
    case Op::RefTestNull:
    case Op::RefCast:
    case Op::RefCastNull:
    case Op::RefCastDescEq:
    case Op::RefCastDescEqNull:
      return true;
    default:
      return false;
  }
}

std::optional<InstrTypeError> immediate_types(const WasmModule& m, Op op, const Immediates& imm, FeatureSet features,
                                              std::optional<uint32_t> data_count, bool live_segments,
                                              InstrTypes& out) {
  Typing k(m, features, out);
  const ValueType i32 = ValueType::i32();
  auto data = [&](uint32_t index) {
    // Assigns the whole outcome, so a success would wipe an earlier error. Call it only while no
    // check has failed.
    k.error = check_data_segment(m, index, data_count, live_segments);
    return !k.error;
  };
  auto elem_fits = [&](uint32_t index, ValueType element) {
    if (!m.elem_live(ElemHandle(index))) return k.fail("unknown element segment " + std::to_string(index));
    // The segment's elements end up in the array, so their type must be a subtype of the array's
    // element type.
    if (!is_subtype(m, m.elem(ElemHandle(index)).type, element))
      return k.fail("type mismatch: element segment does not fit the array");
    return true;
  };
  TypeHandle t;
  switch (op) {
    case Op::RefEq:
      k.param(ValueType::eqref());
      k.param(ValueType::eqref());
      k.result(i32);
      break;

    case Op::RefI31:
      k.param(i32);
      k.result(ValueType::ref(AbsHeap::I31, false));
      break;

    case Op::I31GetS:
    case Op::I31GetU:
      k.param(ValueType::ref(AbsHeap::I31, true));
      k.result(i32);
      break;

    case Op::AnyConvertExtern:
      k.param(ValueType::externref());
      k.result(ValueType::anyref());
      break;

    case Op::ExternConvertAny:
      k.param(ValueType::anyref());
      k.result(ValueType::externref());
      break;

    case Op::StructNew:
    case Op::StructNewDefault:
    case Op::StructNewDesc:
    case Op::StructNewDefaultDesc: {
      if (!k.type_of_kind(imm.index, TypeKind::Struct, t)) break;
      bool with_desc = op == Op::StructNewDesc || op == Op::StructNewDefaultDesc;
      TypeHandle desc = m.descriptor(t);
      // The instruction and the type must agree both ways: a type with a descriptor is allocated
      // only by the descriptor forms, and those forms take no other type.
      if (desc.valid() && !with_desc) {
        k.fail("type with descriptor requires descriptor allocation");
        break;
      }
      if (!desc.valid() && with_desc) {
        k.fail("type without descriptor requires non-descriptor allocation");
        break;
      }
      std::span<const FieldType> fields = m.struct_fields(t);
      if (op == Op::StructNew || op == Op::StructNewDesc) {
        for (const FieldType& f : fields) k.param(f.type());
      } else {
        for (const FieldType& f : fields)
          if (!f.type().defaultable()) {
            // The break leaves only the loop; the test of k.error after it leaves the case.
            k.fail("field type " + to_string(f.type()) + " is not defaultable");
            break;
          }
        if (k.error) break;
      }
      // The descriptor goes on top of the fields.
      if (with_desc) k.param(ValueType::ref(HeapType(desc, true), true));
      k.result(k.allocated(t));
      break;
    }

    case Op::StructGet:
    case Op::StructGetS:
    case Op::StructGetU:
    case Op::StructSet: {
      if (!k.type_of_kind(imm.index, TypeKind::Struct, t)) break;
      std::span<const FieldType> fields = m.struct_fields(t);
      // Must come before fields is indexed: a struct of two fields accepts 0 and 1.
      if (imm.index2 >= fields.size()) {
        k.fail("unknown field " + std::to_string(imm.index2));
        break;
      }
      const FieldType& f = fields[imm.index2];
      k.param(ref_null(t));
      if (op == Op::StructSet) {
        if (!f.is_mutable()) {
          k.fail("immutable field");
          break;
        }
        k.param(f.type());
        break;
      }
      // Both sides must agree. struct.get on an unpacked field compares true with true and passes;
      // struct.get on a packed one compares true with false and fails, as does struct.get_s on an
      // unpacked one.
      if ((op == Op::StructGet) != (f.packed() == Packed::None)) {
        k.fail(f.packed() == Packed::None ? "field is not packed" : "field is packed: use struct.get_s or struct.get_u");
        break;
      }
      k.result(f.type());
      break;
    }

    case Op::ArrayNew:
    case Op::ArrayNewDefault:
    case Op::ArrayNewFixed:
    case Op::ArrayNewData:
    case Op::ArrayNewElem: {
      if (!k.type_of_kind(imm.index, TypeKind::Array, t)) break;
      const FieldType& f = m.array_field(t);
      switch (op) {
        case Op::ArrayNew:
          k.param(f.type());
          k.param(i32);
          break;
        case Op::ArrayNewDefault:
          // There is no break here: operands and result are still added, but the recorded error is
          // what the caller gets.
          if (!f.type().defaultable()) k.fail("array type " + to_string(f.type()) + " is not defaultable");
          k.param(i32);
          break;
        case Op::ArrayNewFixed:
          k.param(f.type(), imm.index2);
          break;
        case Op::ArrayNewData:
          // References have no byte form to read from a segment. The else matters, since data()
          // would overwrite this error.
          if (f.type().is_ref()) k.fail("type mismatch: array of references cannot be made from data");
          else data(imm.index2);
          // The offset in the segment and the number of elements.
          k.param(i32, 2);
          break;
        default:
          elem_fits(imm.index2, f.type());
          k.param(i32, 2);
          break;
      }
      k.result(k.allocated(t));
      break;
    }

    case Op::ArrayGet:
    case Op::ArrayGetS:
    case Op::ArrayGetU: {
      if (!k.type_of_kind(imm.index, TypeKind::Array, t)) break;
      const FieldType& f = m.array_field(t);
      if ((op == Op::ArrayGet) != (f.packed() == Packed::None)) {
        k.fail(f.packed() == Packed::None ? "array is not packed" : "array is packed: use array.get_s or array.get_u");
        break;
      }
      k.param(ref_null(t));
      k.param(i32);
      k.result(f.type());
      break;
    }

    case Op::ArrayLen:
      // Takes the abstract array type, so one instruction serves arrays of any element type and
      // needs no type immediate.
      k.param(ValueType::ref(AbsHeap::Array, true));
      k.result(i32);
      break;

    case Op::ArraySet:
    case Op::ArrayFill:
    case Op::ArrayCopy:
    case Op::ArrayInitData:
    case Op::ArrayInitElem: {
      if (!k.type_of_kind(imm.index, TypeKind::Array, t)) break;
      const FieldType& f = m.array_field(t);
      // All five instructions write to this array. For array.copy it is the destination; the
      // source may be immutable.
      if (!f.is_mutable()) {
        k.fail("immutable array");
        break;
      }
      k.param(ref_null(t));
      k.param(i32);
      switch (op) {
        case Op::ArraySet:
          k.param(f.type());
          break;
        case Op::ArrayFill:
          k.param(f.type());
          k.param(i32);
          break;
        case Op::ArrayCopy: {
          TypeHandle src;
          // This break leaves the inner switch only; the one after it ends the case, and the error
          // is returned.
          if (!k.type_of_kind(imm.index2, TypeKind::Array, src)) break;
          const FieldType& g = m.array_field(src);
          // Packing must be equal, not just compatible: an i8 array copies into another i8 array
          // but not into an i16 or i32 one.
          if (g.packed() != f.packed() || !is_subtype(m, g.type(), f.type())) {
            k.fail("array types do not match");
            break;
          }
          k.param(ref_null(src));
          // Source index and length, giving destination, its index, source, its index, length in
          // all.
          k.param(i32, 2);
          break;
        }
        case Op::ArrayInitData:
          if (f.type().is_ref()) k.fail("type mismatch: array of references cannot be filled from data");
          else data(imm.index2);
          k.param(i32, 2);
          break;
        default:
          elem_fits(imm.index2, f.type());
          k.param(i32, 2);
          break;
      }
      break;
    }

    case Op::RefGetDesc: {
      if (!k.type_of_kind(imm.index, TypeKind::Struct, t)) break;
      TypeHandle desc = m.descriptor(t);
      // Tested before the result is built, so that no reference type is made from an invalid
      // handle.
      if (!desc.valid()) {
        k.fail("type without descriptor");
        break;
      }
      k.param(ref_null(t));
      k.result(ValueType::ref(HeapType(desc), false));
      break;
    }

    case Op::RefTest:
    case Op::RefTestNull:
    case Op::RefCast:
    case Op::RefCastNull:
    case Op::RefCastDescEq:
    case Op::RefCastDescEqNull: {
      // The operand may be of any type of the target's hierarchy.
      ValueType target = imm.type;
      // Must precede top_heap, which is given the target's heap type and the module to look it up
      // in.
      if (!k.valid(target)) break;
      // A struct target gives an anyref operand, a function type target a funcref one.
      k.param(ValueType::ref(top_heap(m, target.heap()), true));
      if (op == Op::RefCastDescEq || op == Op::RefCastDescEqNull) {
        TypeHandle desc;
        if (!k.descriptor_of(target.heap(), desc)) break;
        // The descriptor lies on top of the reference and is as exact as the target: a cast to an
        // exact type needs an exact descriptor.
        k.param(ValueType::ref(HeapType(desc, target.heap().exact()), true));
      }
      // Tests leave an i32; casts leave the target type itself, including its nullability.
      k.result(op == Op::RefTest || op == Op::RefTestNull ? i32 : target);
      break;
    }

    default:
      k.fail("unexpected instruction");
      break;
  }
  return k.error;
}

}  // namespace zarvane::wasm
