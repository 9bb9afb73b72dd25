// Op: one enumerator per row of instructions.def, and the static facts the
// table gives about each instruction.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zarvane::wasm {

// How an instruction's immediates are encoded in the binary format.
enum class ImmKind : uint8_t {
  None,
  Block,         // block type
  TryTable,      // block type, then catch clauses
  Label,         // label index
  BrTable,       // label indices, then the default label
  Func,          // function index
  CallIndirect,  // type index, table index
  Type,          // type index
  Local,         // local index
  Global,        // global index
  Table,         // table index
  TableInit,     // element segment index, table index
  TableCopy,     // destination table index, source table index
  Elem,          // element segment index
  Memory,        // memory index
  MemoryInit,    // data segment index, memory index
  MemoryCopy,    // destination memory index, source memory index
  Data,          // data segment index
  MemArg,        // alignment (with a memory-index flag), [memory index], offset
  AtomicMemArg,  // as MemArg; the alignment must equal the natural one
  MemArgLane,    // MemArg, then a lane index
  I32,           // signed LEB128, 32 bits
  I64,           // signed LEB128, 64 bits
  F32,           // 4 bytes
  F64,           // 8 bytes
  V128,          // 16 bytes
  Lane,          // one lane index byte
  Shuffle,       // 16 lane index bytes
  SelectT,       // list of value types
  HeapType,      // heap type (of ref.null: the type is the nullable reference)
  CastType,      // heap type; the reference type is nullable when `arg` is 1
  Tag,           // tag index
  Zero,          // one reserved zero byte
  TypeField,     // type index, field index
  TypeCount,     // type index, number of operands
  TypeData,      // type index, data segment index
  TypeElem,      // type index, element segment index
  TypeType,      // destination type index, source type index
  BrOnCast,      // cast flags, label index, two heap types
};

// Immediates that are one index (of a label, function, type, local, global,
// table, element segment, memory, data segment or tag).
constexpr bool is_single_index(ImmKind kind) {
  switch (kind) {
    case ImmKind::Label:
    case ImmKind::Func:
    case ImmKind::Type:
    case ImmKind::Local:
    case ImmKind::Global:
    case ImmKind::Table:
    case ImmKind::Elem:
    case ImmKind::Memory:
    case ImmKind::Data:
    case ImmKind::Tag:
      return true;
    default:
      return false;
  }
}

// Immediates that are two indices.
constexpr bool is_index_pair(ImmKind kind) {
  return kind == ImmKind::CallIndirect || kind == ImmKind::TableInit || kind == ImmKind::TableCopy ||
         kind == ImmKind::MemoryInit || kind == ImmKind::MemoryCopy || kind == ImmKind::TypeField ||
         kind == ImmKind::TypeCount || kind == ImmKind::TypeData || kind == ImmKind::TypeElem ||
         kind == ImmKind::TypeType;
}

enum class Sig : uint8_t {
  Special,
#define WASM_SIG(name, ...) name,
#include "zarvane/wasm/signatures.def"
#undef WASM_SIG
};

enum class Feature : uint8_t {
  Mvp,
  SignExt,
  SatConv,
  BulkMemory,
  RefTypes,
  Simd,
  RelaxedSimd,
  Exceptions,
  LegacyExceptions,
  TailCall,
  FuncRefs,
  Gc,
  Threads,
  WideArithmetic,
  CustomPageSizes,
  CustomDescriptors,
};

inline constexpr uint32_t kFeatureCount = static_cast<uint32_t>(Feature::CustomDescriptors) + 1;

// A set of features; the reader accepts only what is in it.
class FeatureSet {
 public:
  constexpr FeatureSet() = default;
  static constexpr FeatureSet all() {
    FeatureSet s;
    s.bits_ = (1u << kFeatureCount) - 1;
    return s;
  }
  // WebAssembly 3.0 alone: no threads, no legacy exceptions, no proposals.
  static constexpr FeatureSet standard() {
    return all().without(Feature::Threads).without(Feature::LegacyExceptions).without(Feature::WideArithmetic)
        .without(Feature::CustomPageSizes).without(Feature::CustomDescriptors);
  }
  constexpr bool has(Feature f) const { return (bits_ >> static_cast<uint32_t>(f)) & 1; }
  constexpr bool has_all() const { return bits_ == all().bits_; }
  constexpr FeatureSet with(Feature f) const { return from_bits(bits_ | (1u << static_cast<uint32_t>(f))); }
  constexpr FeatureSet without(Feature f) const { return from_bits(bits_ & ~(1u << static_cast<uint32_t>(f))); }
  friend constexpr bool operator==(FeatureSet a, FeatureSet b) { return a.bits_ == b.bits_; }

 private:
  static constexpr FeatureSet from_bits(uint32_t bits) {
    FeatureSet s;
    s.bits_ = bits;
    return s;
  }
  uint32_t bits_ = 0;
};

// The name of a feature in messages ("garbage collection").
std::string_view feature_name(Feature feature);

enum class Op : uint16_t {
#define WASM_INSTR(name, ...) name,
#include "zarvane/wasm/instructions.def"
#undef WASM_INSTR
};

inline constexpr uint32_t kOpCount = 0
#define WASM_INSTR(...) +1
#include "zarvane/wasm/instructions.def"
#undef WASM_INSTR
    ;

struct OpInfo {
  std::string_view mnemonic;
  uint8_t prefix;  // 0 for one-byte opcodes
  uint32_t code;
  ImmKind imm;
  uint8_t arg;
  Sig sig;
  Feature feature;
};

inline constexpr OpInfo kOpInfo[] = {
#define WASM_INSTR(name, mnemonic, prefix, code, imm, arg, sig, feature) \
  {mnemonic, prefix, code, ImmKind::imm, arg, Sig::sig, Feature::feature},
#include "zarvane/wasm/instructions.def"
#undef WASM_INSTR
};

constexpr const OpInfo& op_info(Op op) { return kOpInfo[static_cast<uint16_t>(op)]; }
constexpr std::string_view mnemonic(Op op) { return op_info(op).mnemonic; }

// Operand kinds of fixed signatures.
enum class SigType : uint8_t { None, I32, I64, F32, F64, V128, Addr };

struct SigInfo {
  uint8_t param_count;
  SigType params[4];
  uint8_t result_count;
  SigType results[2];
};

inline constexpr SigInfo kSigInfo[] = {
    {0, {SigType::None, SigType::None, SigType::None, SigType::None}, 0, {SigType::None, SigType::None}},  // Special
#define WASM_SIG(name, np, p0, p1, p2, p3, nr, r0, r1) \
  {np, {SigType::p0, SigType::p1, SigType::p2, SigType::p3}, nr, {SigType::r0, SigType::r1}},
#include "zarvane/wasm/signatures.def"
#undef WASM_SIG
};

constexpr const SigInfo& sig_info(Sig sig) { return kSigInfo[static_cast<uint8_t>(sig)]; }

// Decoding: the Op of a one-byte opcode or of a prefixed one. Empty for codes
// that name no instruction in scope.
std::optional<Op> op_from_byte(uint8_t code);
std::optional<Op> op_from_prefixed(uint8_t prefix, uint32_t code);

}  // namespace zarvane::wasm
