// Value types, heap types, field types and block types of WebAssembly 3.0
// (garbage collection included) and of the custom-descriptors proposal
// (exact references). Value and heap types are packed into 32 bits so that
// they compare and copy as integers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zarvane/wasm/handles.h"

namespace zarvane::wasm {

// Abstract heap types. The first six are the ones of the reference-types
// and exception proposals; the rest come with garbage collection. `Bot` is
// the unknown reference of an unreachable operand stack (a subtype of every
// heap type); it never occurs in a module.
enum class AbsHeap : uint8_t { Func, Extern, Exn, NoFunc, NoExtern, NoExn, Any, Eq, I31, Struct, Array, None, Bot };

// A heap type: abstract, or a concrete type given by its handle, which may
// be exact (only that type, no subtype of it).
class HeapType {
 public:
  constexpr HeapType() = default;
  constexpr HeapType(AbsHeap abs) : bits_(static_cast<uint32_t>(abs)) {}
  constexpr explicit HeapType(TypeHandle type, bool exact = false)
      : bits_((type.id + kConcreteBase) | (exact ? kExact : 0)) {}

  static constexpr HeapType from_bits(uint32_t bits) {
    HeapType h;
    h.bits_ = bits;
    return h;
  }
  constexpr uint32_t bits() const { return bits_; }

  constexpr bool concrete() const { return (bits_ & kCodeMask) >= kConcreteBase; }
  constexpr bool exact() const { return (bits_ & kExact) != 0; }
  constexpr TypeHandle type() const { return TypeHandle((bits_ & kCodeMask) - kConcreteBase); }
  constexpr AbsHeap abs() const { return static_cast<AbsHeap>(bits_ & kCodeMask); }
  constexpr bool is(AbsHeap a) const { return bits_ == static_cast<uint32_t>(a); }
  constexpr HeapType as_exact(bool exact) const { return from_bits(exact ? bits_ | kExact : bits_ & ~kExact); }

  friend constexpr bool operator==(HeapType a, HeapType b) { return a.bits_ == b.bits_; }
  friend constexpr bool operator!=(HeapType a, HeapType b) { return a.bits_ != b.bits_; }

  // Concrete type ids must stay below this bound to be representable.
  static constexpr uint32_t kMaxTypeId = (1u << 24) - 0x11;

 private:
  // Abstract heap types are the small AbsHeap codes; concrete types follow.
  // Bit 24 marks exact types; a heap type takes 25 bits.
  static constexpr uint32_t kConcreteBase = 0x10;
  static constexpr uint32_t kCodeMask = (1u << 24) - 1;
  static constexpr uint32_t kExact = 1u << 24;
  uint32_t bits_ = 0;
};

enum class ValKind : uint8_t { I32, I64, F32, F64, V128, Ref, Bottom };

class ValueType {
 public:
  constexpr ValueType() = default;

  static constexpr ValueType i32() { return ValueType(ValKind::I32); }
  static constexpr ValueType i64() { return ValueType(ValKind::I64); }
  static constexpr ValueType f32() { return ValueType(ValKind::F32); }
  static constexpr ValueType f64() { return ValueType(ValKind::F64); }
  static constexpr ValueType v128() { return ValueType(ValKind::V128); }
  // The unknown type of an unreachable operand stack; never in a module.
  static constexpr ValueType bottom() { return ValueType(ValKind::Bottom); }
  static constexpr ValueType ref(HeapType heap, bool nullable) {
    ValueType v(ValKind::Ref);
    v.bits_ |= (nullable ? kNullable : 0) | (heap.bits() << kHeapShift);
    return v;
  }
  static constexpr ValueType funcref() { return ref(AbsHeap::Func, true); }
  static constexpr ValueType externref() { return ref(AbsHeap::Extern, true); }
  static constexpr ValueType exnref() { return ref(AbsHeap::Exn, true); }
  static constexpr ValueType anyref() { return ref(AbsHeap::Any, true); }
  static constexpr ValueType eqref() { return ref(AbsHeap::Eq, true); }
  // The unknown reference of an unreachable stack, once an instruction
  // has required it to be one.
  static constexpr ValueType bottom_ref() { return ref(AbsHeap::Bot, false); }

  static constexpr ValueType from_bits(uint32_t bits) {
    ValueType v;
    v.bits_ = bits;
    return v;
  }
  constexpr uint32_t bits() const { return bits_; }

  constexpr ValKind kind() const { return static_cast<ValKind>(bits_ & kKindMask); }
  constexpr bool is_ref() const { return kind() == ValKind::Ref; }
  constexpr bool is_num() const { return kind() <= ValKind::F64; }
  constexpr bool nullable() const { return (bits_ & kNullable) != 0; }
  constexpr HeapType heap() const { return HeapType::from_bits(bits_ >> kHeapShift); }
  // Values of the type have a default value (so locals of it need no
  // initialisation): everything but non-nullable references.
  constexpr bool defaultable() const { return !is_ref() || nullable(); }

  constexpr ValueType as_nullable(bool nullable) const {
    return from_bits(nullable ? bits_ | kNullable : bits_ & ~kNullable);
  }

  friend constexpr bool operator==(ValueType a, ValueType b) { return a.bits_ == b.bits_; }
  friend constexpr bool operator!=(ValueType a, ValueType b) { return a.bits_ != b.bits_; }

 private:
  static constexpr uint32_t kKindMask = 0x7;
  static constexpr uint32_t kNullable = 0x8;
  static constexpr uint32_t kHeapShift = 4;
  constexpr explicit ValueType(ValKind kind) : bits_(static_cast<uint32_t>(kind)) {}

  uint32_t bits_ = 0;
};

// The storage type of a struct or array field: a value type, or one of the
// packed integer types (read as i32).
enum class Packed : uint8_t { None, I8, I16 };

// A field: its storage type and mutability, in 32 bits (the value type
// leaves the top three bits free), as struct types may have thousands.
class FieldType {
 public:
  constexpr FieldType() = default;
  constexpr FieldType(ValueType type, Packed packed, bool is_mutable)
      : bits_(type.bits() | (static_cast<uint32_t>(packed) << kPackedShift) | (is_mutable ? kMutable : 0)) {}

  // The type the field is read as: i32 for packed fields.
  constexpr ValueType type() const { return ValueType::from_bits(bits_ & kTypeMask); }
  constexpr Packed packed() const { return static_cast<Packed>((bits_ >> kPackedShift) & 3); }
  constexpr bool is_mutable() const { return (bits_ & kMutable) != 0; }

  friend constexpr bool operator==(FieldType a, FieldType b) { return a.bits_ == b.bits_; }
  friend constexpr bool operator!=(FieldType a, FieldType b) { return a.bits_ != b.bits_; }

 private:
  static constexpr uint32_t kTypeMask = (1u << 29) - 1;
  static constexpr uint32_t kPackedShift = 29;
  static constexpr uint32_t kMutable = 1u << 31;
  uint32_t bits_ = ValueType::i32().bits();
};

// The type of a block, loop, if, try or try_table: no values, one result, or
// the parameters and results of a function type.
class BlockType {
 public:
  constexpr BlockType() = default;
  constexpr BlockType(ValueType result) : bits_(result.bits()), form_(Form::Value) {}
  constexpr explicit BlockType(TypeHandle func_type) : bits_(func_type.id), form_(Form::Func) {}

  constexpr bool empty() const { return form_ == Form::Empty; }
  constexpr bool is_value() const { return form_ == Form::Value; }
  constexpr bool is_func() const { return form_ == Form::Func; }
  constexpr ValueType value() const { return ValueType::from_bits(bits_); }
  constexpr TypeHandle func_type() const { return TypeHandle(bits_); }

  friend constexpr bool operator==(BlockType a, BlockType b) {
    return a.form_ == b.form_ && a.bits_ == b.bits_;
  }
  friend constexpr bool operator!=(BlockType a, BlockType b) { return !(a == b); }

 private:
  enum class Form : uint8_t { Empty, Value, Func };
  uint32_t bits_ = 0;
  Form form_ = Form::Empty;
};

// The standard text name: "i32", "externref", "(ref null 3)", "(ref func)",
// "(ref (exact 2))"; fields as "i8", "(mut i32)".
std::string to_string(ValueType type);
std::string to_string(HeapType heap);
std::string to_string(const FieldType& field);

// Debugging form for log fields: the text name, and lists as "[i32, externref]".
void trace_debug(std::string& out, ValueType type);
void trace_debug(std::string& out, std::span<const ValueType> types);
void trace_debug(std::string& out, const std::vector<ValueType>& types);

}  // namespace zarvane::wasm
