// Validation of function bodies and constant expressions: the stack
// primitives, the instruction loop, and the typing rules of the control
// instructions, calls, locals, globals and every instruction whose typing
// is a signature of the instruction table. The rules of the others are in
// code_validator_rules.cpp.
#include "code_validator.h"

#include <array>
#include <bit>
#include <cstring>
#include <string>

namespace zarvane::wasm {

// The rules, in the order of the instruction loop's jump table.
#define ZARVANE_VALIDATOR_RULES(X)                                                                         \
  X(Other)                                                                                                 \
  /* A signature of the table, no immediates and one result, by the number of operands (so that         \
     comparing them needs no second dispatch); Plain for the others. */                                   \
  X(Plain0) X(Plain1) X(Plain2) X(Plain3) X(Plain)                                                         \
  /* A signature of the table and a memory argument: loads (one operand, one result), stores (two      \
     operands, none), others. */                                                                           \
  X(Load) X(Store) X(MemAccess)                                                                            \
  /* Signatures of the table with a constant. */                                                          \
  X(ConstI32) X(ConstI64) X(ConstF32) X(ConstF64) X(ConstV128)                                             \
  X(Lane)    /* a signature of the table with a lane index */                                              \
  X(Shuffle) /* a signature of the table with 16 lane indices */                                           \
  X(Unreachable) X(Block) X(Loop) X(If) X(Else) X(End) X(Br) X(BrIf) X(Return)                             \
  X(Call)         /* and return_call */                                                                    \
  X(CallIndirect) /* and return_call_indirect */                                                           \
  X(Drop) X(Select) X(LocalGet) X(LocalSet) X(LocalTee) X(GlobalGet) X(GlobalSet)

// How the validator treats each instruction. The instructions of the
// common rules are typed in the instruction loop itself, and on the direct
// path their immediates are read there; the others are decoded by the
// decoder and typed by CodeValidator::other_instruction.
enum class ValidatorRule : uint8_t {
#define ZARVANE_RULE_NAME(name) name,
  ZARVANE_VALIDATOR_RULES(ZARVANE_RULE_NAME)
#undef ZARVANE_RULE_NAME
  // Not an instruction's rule: an opcode byte that is a prefix or no
  // instruction, for the loop to read further or leave to the decoder.
  Escape,
};

namespace {

using Rule = ValidatorRule;

std::string type_name(ValueType t) { return t.kind() == ValKind::Bottom ? "unknown" : to_string(t); }

// The rule of an instruction, from its entry in the instruction table.
constexpr Rule rule_of(Op op, const OpInfo& info) {
  if (info.sig != Sig::Special) {
    switch (info.imm) {
      case ImmKind::None:
        if (kSigInfo[static_cast<size_t>(info.sig)].result_count != 1) return Rule::Plain;
        switch (kSigInfo[static_cast<size_t>(info.sig)].param_count) {
          case 0: return Rule::Plain0;
          case 1: return Rule::Plain1;
          case 2: return Rule::Plain2;
          case 3: return Rule::Plain3;
          default: return Rule::Plain;
        }
      case ImmKind::MemArg:
      case ImmKind::AtomicMemArg: {
        const SigInfo& sig = kSigInfo[static_cast<size_t>(info.sig)];
        if (sig.param_count == 1 && sig.result_count == 1) return Rule::Load;
        if (sig.param_count == 2 && sig.result_count == 0) return Rule::Store;
        return Rule::MemAccess;
      }
      case ImmKind::I32: return Rule::ConstI32;
      case ImmKind::I64: return Rule::ConstI64;
      case ImmKind::F32: return Rule::ConstF32;
      case ImmKind::F64: return Rule::ConstF64;
      case ImmKind::V128: return Rule::ConstV128;
      case ImmKind::Lane: return Rule::Lane;
      case ImmKind::Shuffle: return Rule::Shuffle;
      default: return Rule::Other;
    }
  }
  switch (op) {
    case Op::Unreachable: return Rule::Unreachable;
    case Op::Block: return Rule::Block;
    case Op::Loop: return Rule::Loop;
    case Op::If: return Rule::If;
    case Op::Else: return Rule::Else;
    case Op::End: return Rule::End;
    case Op::Br: return Rule::Br;
    case Op::BrIf: return Rule::BrIf;
    case Op::Return: return Rule::Return;
    case Op::Call:
    case Op::ReturnCall: return Rule::Call;
    case Op::CallIndirect:
    case Op::ReturnCallIndirect: return Rule::CallIndirect;
    case Op::Drop: return Rule::Drop;
    case Op::Select: return Rule::Select;
    case Op::LocalGet: return Rule::LocalGet;
    case Op::LocalSet: return Rule::LocalSet;
    case Op::LocalTee: return Rule::LocalTee;
    case Op::GlobalGet: return Rule::GlobalGet;
    case Op::GlobalSet: return Rule::GlobalSet;
    default: return Rule::Other;
  }
}

}  // namespace

// What the instruction loop needs to know of an instruction, in one load:
// its rule and, for a signature of the table, its operand and result types
// (value type bits, `a` read as i32, the address type of the common
// memory).
struct ValidatorOpRule {
  uint16_t op;
  Rule rule;
  Sig sig;
  ImmKind imm;
  uint8_t arg;  // the table's arg: natural alignment of memory accesses
  uint8_t params;
  uint8_t results;
  bool has_addr;
  uint8_t param[4];
  uint8_t result[2];
};

namespace {

constexpr uint16_t kNoOp = UINT16_MAX;

constexpr uint8_t sig_bits(SigType s) {
  switch (s) {
    case SigType::I32:
    case SigType::Addr: return static_cast<uint8_t>(ValueType::i32().bits());
    case SigType::I64: return static_cast<uint8_t>(ValueType::i64().bits());
    case SigType::F32: return static_cast<uint8_t>(ValueType::f32().bits());
    case SigType::F64: return static_cast<uint8_t>(ValueType::f64().bits());
    case SigType::V128: return static_cast<uint8_t>(ValueType::v128().bits());
    case SigType::None: break;
  }
  return static_cast<uint8_t>(ValueType::bottom().bits());
}
static_assert(ValueType::bottom().bits() < 256 && ValueType::v128().bits() < 256);

constexpr ValidatorOpRule op_rule(uint32_t i) {
  const OpInfo& info = kOpInfo[i];
  const SigInfo& sig = kSigInfo[static_cast<size_t>(info.sig)];
  ValidatorOpRule e{static_cast<uint16_t>(i), rule_of(static_cast<Op>(i), info), info.sig, info.imm, info.arg,
                    sig.param_count, sig.result_count, false, {}, {}};
  for (int k = 0; k < 4; ++k) {
    e.param[k] = sig_bits(sig.params[k]);
    e.has_addr |= k < sig.param_count && sig.params[k] == SigType::Addr;
  }
  for (int k = 0; k < 2; ++k) {
    e.result[k] = sig_bits(sig.results[k]);
    e.has_addr |= k < sig.result_count && sig.results[k] == SigType::Addr;
  }
  return e;
}

// Prefixed opcodes: codes below this (every prefix has fewer).
constexpr uint32_t kPrefixedCodes = 0x120;

struct Tables {
  ValidatorOpRule ops[kOpCount];
  ValidatorOpRule single[256];  // by opcode byte; op is kNoOp for prefixes and illegal bytes
  uint16_t prefixed[4][kPrefixedCodes];  // by prefix (0xFB to 0xFE) and code: the Op, or kNoOp
  constexpr Tables() : ops(), single(), prefixed() {
    for (auto& codes : prefixed)
      for (uint16_t& op : codes) op = kNoOp;
    for (ValidatorOpRule& e : single)
      e = ValidatorOpRule{kNoOp, Rule::Escape, Sig::Special, ImmKind::None, 0, 0, 0, false, {}, {}};
    for (uint32_t i = 0; i < kOpCount; ++i) {
      ops[i] = op_rule(i);
      if (kOpInfo[i].prefix == 0) single[kOpInfo[i].code] = ops[i];
      if (kOpInfo[i].prefix >= 0xfb) prefixed[kOpInfo[i].prefix - 0xfb][kOpInfo[i].code] = static_cast<uint16_t>(i);
    }
  }
};

constexpr Tables kTables;

static_assert(kTables.ops[static_cast<size_t>(Op::I32Add)].params == 2);

// The loop types constants and shuffles with the numbers of operands and
// results fixed.
constexpr bool fixed_signatures_hold() {
  for (const ValidatorOpRule& e : kTables.ops) {
    const bool constant = e.rule == Rule::ConstI32 || e.rule == Rule::ConstI64 || e.rule == Rule::ConstF32 ||
                          e.rule == Rule::ConstF64 || e.rule == Rule::ConstV128;
    if (constant && (e.params != 0 || e.results != 1)) return false;
    if (e.rule == Rule::Shuffle && (e.params != 2 || e.results != 1)) return false;
  }
  return true;
}
static_assert(fixed_signatures_hold());
static_assert(kTables.prefixed[0xfd - 0xfb][0x0d] == static_cast<uint16_t>(Op::I8x16Shuffle));

// One-byte block types: none, or a number or vector type.
ZARVANE_VALIDATOR_INLINE bool short_block_type(uint8_t code, BlockType& out) {
  switch (code) {
    case 0x40: out = BlockType(); return true;
    case 0x7f: out = BlockType(ValueType::i32()); return true;
    case 0x7e: out = BlockType(ValueType::i64()); return true;
    case 0x7d: out = BlockType(ValueType::f32()); return true;
    case 0x7c: out = BlockType(ValueType::f64()); return true;
    case 0x7b: out = BlockType(ValueType::v128()); return true;
    default: return false;
  }
}

// An unsigned LEB128 of three or four bytes in its shortest form: the
// position after it, or null for the reader to read (and report).
[[gnu::noinline]] const uint8_t* longer_unsigned(const uint8_t* p, const uint8_t* end, uint64_t& out) {
  uint64_t value = 0;
  for (int shift = 0; shift < 28; shift += 7) {
    if (p == end) return nullptr;
    const uint8_t b = *p++;
    value |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) {
      if (b == 0) return nullptr;
      out = value;
      return p;
    }
  }
  return nullptr;
}

// A signed LEB128 of `bits` bits, shorter than its longest form (so that
// every value fits) and in its shortest form (its last byte is not just the
// sign of the one before): the position after it, or null for the reader.
[[gnu::noinline]] const uint8_t* longer_signed(const uint8_t* p, const uint8_t* end, int bits) {
  const int max_inline = (bits + 6) / 7 - 1;
  if constexpr (std::endian::native == std::endian::little) {
    // Eight bytes at once: the first without a continuation bit ends it.
    if (end - p >= 8) {
      uint64_t word;
      std::memcpy(&word, p, sizeof word);
      if (const uint64_t stops = ~word & 0x8080808080808080u) {
        const int length = std::countr_zero(stops) / 8 + 1;
        if (length > max_inline) return nullptr;
        const uint8_t last = p[length - 1], before = p[length - 2];  // two bytes at least here
        if ((last == 0 && !(before & 0x40)) || (last == 0x7f && (before & 0x40))) return nullptr;
        return p + length;
      }
    }
  }
  for (int i = 0; i < max_inline && p != end; ++i) {
    const uint8_t b = *p++;
    if (!(b & 0x80)) {
      if (i > 0 && ((b == 0 && !(p[-2] & 0x40)) || (b == 0x7f && (p[-2] & 0x40)))) return nullptr;
      return p;
    }
  }
  return nullptr;
}

// The instruction of a prefixed opcode at `start` whose code has its
// shortest form of one or two bytes, and the position after it; kNoOp for
// anything else (and every error), which is the decoder's.
ZARVANE_VALIDATOR_INLINE uint16_t prefixed_op(const uint8_t* start, const uint8_t* end, const uint8_t*& after) {
  const uint8_t b = *start;
  const uint8_t* q = start + 1;
  uint32_t code = UINT32_MAX;
  if (q < end && *q < 0x80) {
    code = *q++;
  } else if (end - q >= 2 && q[1] < 0x80 && q[1] != 0) {
    code = (q[0] & 0x7fu) | (static_cast<uint32_t>(q[1]) << 7);
    q += 2;
  }
  if (b < 0xfb || b > 0xfe || code >= kPrefixedCodes) return kNoOp;
  after = q;
  return kTables.prefixed[b - 0xfb][code];
}

}  // namespace

CodeValidator::CodeValidator(const CodeContext& context) : cx_(context), decoder_(context.features) {}

CodeValidator::~CodeValidator() = default;

void CodeValidator::locate(DecodedInstr& d) const {
  if (!direct_start_) return;
  const uint8_t* start = *direct_start_;
  d.offset = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(start) - direct_origin_);
  // A prefixed instruction's op is in `d` already.
  if (kTables.single[*start].op != kNoOp) d.op = static_cast<Op>(kTables.single[*start].op);
}

bool CodeValidator::fail(ByteReader& r, const DecodedInstr& d, std::string what) {
  DecodedInstr here = d;
  locate(here);
  std::string text(mnemonic(here.op));
  text += ": ";
  text += what;
  return r.fail_at(WasmErrorKind::Invalid, here.offset, std::move(text));
}

bool CodeValidator::mismatch(ByteReader& r, const DecodedInstr& d, ValueType expected, ValueType found) {
  return fail(r, d, "type mismatch: expected " + type_name(expected) + ", found " + type_name(found));
}

bool CodeValidator::underflow(ByteReader& r, const DecodedInstr& d, ValueType expected) {
  return fail(r, d, "type mismatch: expected " + type_name(expected) + ", found nothing");
}

bool CodeValidator::pop_general(ByteReader& r, const DecodedInstr& d, ValueType expected) {
  const Frame& f = ctrls_.back();
  if (vals_.size() == f.height) {
    if (f.unreachable) return true;
    return underflow(r, d, expected);
  }
  ValueType t = vals_.back();
  vals_.pop_back();
  if (t != expected && !is_subtype(*cx_.module, t, expected)) return mismatch(r, d, expected, t);
  return true;
}

bool CodeValidator::pop_actual(ByteReader& r, const DecodedInstr& d, ValueType expected, ValueType& actual) {
  actual = vals_.size() == height_ ? ValueType::bottom() : vals_.back();
  return pop(r, d, expected);
}

bool CodeValidator::pop_any_general(ByteReader& r, const DecodedInstr& d, ValueType& out) {
  const Frame& f = ctrls_.back();
  if (vals_.size() == f.height) {
    if (f.unreachable) {
      out = ValueType::bottom();
      return true;
    }
    return fail(r, d, "type mismatch: expected a value, found nothing");
  }
  out = vals_.back();
  vals_.pop_back();
  return true;
}

bool CodeValidator::pop_values_general(ByteReader& r, const DecodedInstr& d, std::span<const ValueType> types) {
  for (size_t i = types.size(); i-- > 0;)
    if (!pop(r, d, types[i])) return false;
  return true;
}

bool CodeValidator::pop_repeated(ByteReader& r, const DecodedInstr& d, ValueType type, uint32_t count) {
  // Below the frame's operands an unreachable stack gives whatever is asked.
  size_t above = vals_.size() - height_;
  uint32_t n = count <= above ? count : static_cast<uint32_t>(above);
  for (uint32_t i = 0; i < n; ++i)
    if (!pop(r, d, type)) return false;
  return n == count || pop(r, d, type);
}

bool CodeValidator::pop_ref(ByteReader& r, const DecodedInstr& d, ValueType& out) {
  if (!pop_any(r, d, out)) return false;
  if (out.kind() == ValKind::Bottom) {
    out = ValueType::bottom_ref();
    return true;
  }
  if (!out.is_ref()) return fail(r, d, "type mismatch: expected a reference, found " + to_string(out));
  return true;
}

ValueType CodeValidator::sig_type(SigType s, ValueType addr) const {
  switch (s) {
    case SigType::I32: return ValueType::i32();
    case SigType::I64: return ValueType::i64();
    case SigType::F32: return ValueType::f32();
    case SigType::F64: return ValueType::f64();
    case SigType::V128: return ValueType::v128();
    case SigType::Addr: return addr;
    case SigType::None: break;
  }
  return ValueType::bottom();
}

bool CodeValidator::signature_general(ByteReader& r, const DecodedInstr& d, Sig sig, ValueType addr) {
  const SigInfo& s = sig_info(sig);
  for (int i = s.param_count; i-- > 0;)
    if (!pop(r, d, sig_type(s.params[i], addr))) return false;
  for (int i = 0; i < s.result_count; ++i) push(sig_type(s.results[i], addr));
  return true;
}

bool CodeValidator::valid_value_type(ByteReader& r, const DecodedInstr& d, ValueType t) {
  if (t.is_ref() && t.heap().concrete() && !cx_.module->type_live(t.heap().type()))
    return fail(r, d, "unknown type " + std::to_string(t.heap().type().id));
  return true;
}

bool CodeValidator::check_block_type_general(ByteReader& r, const DecodedInstr& d, BlockType bt) {
  if (bt.is_func()) {
    if (!cx_.module->type_live(bt.func_type()))
      return fail(r, d, "unknown type " + std::to_string(bt.func_type().id));
    if (!cx_.module->is_func_type(bt.func_type()))
      return fail(r, d, "type " + std::to_string(bt.func_type().id) + " is not a function type");
    return true;
  }
  if (bt.is_value()) return valid_value_type(r, d, bt.value());
  return true;
}

bool CodeValidator::end_frame_values(ByteReader& r, const DecodedInstr& d) {
  if (!pop_values(r, d, results_of(ctrls_.back()))) return false;
  if (vals_.size() != height_) {
    size_t extra = vals_.size() - height_;
    return fail(r, d, "type mismatch: " + std::to_string(extra) + (extra == 1 ? " value" : " values") +
                          " remaining at the end of the block");
  }
  return true;
}

bool CodeValidator::memory_access_general(ByteReader& r, const DecodedInstr& d, Op op, ValueType& addr) {
  const OpInfo& info = op_info(op);
  uint32_t mem = info.imm == ImmKind::MemoryInit ? d.imm.index2 : d.imm.index;
  if (!cx_.module->memory_live(MemoryHandle(mem))) return fail(r, d, "unknown memory " + std::to_string(mem));
  const Limits& limits = cx_.module->memory(MemoryHandle(mem)).limits;
  addr = limits.is64 ? ValueType::i64() : ValueType::i32();
  switch (info.imm) {
    case ImmKind::MemArg:
    case ImmKind::MemArgLane:
      if (d.imm.align > info.arg) return fail(r, d, "alignment must not be larger than natural");
      break;
    case ImmKind::AtomicMemArg:
      if (d.imm.align != info.arg) return fail(r, d, "alignment must be equal to natural for atomic accesses");
      break;
    default:
      return true;
  }
  if (!limits.is64 && d.imm.value > UINT32_MAX) return fail(r, d, "offset out of range");
  if (info.imm == ImmKind::MemArgLane && d.imm.lane >= (16u >> info.arg)) return fail(r, d, "invalid lane index");
  return true;
}

bool CodeValidator::table_of(ByteReader& r, const DecodedInstr& d, uint32_t index, const Table*& out) {
  if (!cx_.module->table_live(TableHandle(index))) return fail(r, d, "unknown table " + std::to_string(index));
  out = &cx_.module->table(TableHandle(index));
  return true;
}

bool CodeValidator::func_sig(ByteReader& r, const DecodedInstr& d, TypeHandle t, FuncTypeView& out) {
  if (!cx_.module->type_live(t)) return fail(r, d, "unknown type " + std::to_string(t.id));
  if (!cx_.module->is_func_type(t)) return fail(r, d, "type " + std::to_string(t.id) + " is not a function type");
  out = func_type(t);
  return true;
}

bool CodeValidator::tail_results(ByteReader& r, const DecodedInstr& d, FuncTypeView callee) {
  // A tail call returns the callee's results from the caller.
  bool ok = callee.results.size() == func_.results.size();
  for (size_t i = 0; ok && i < callee.results.size(); ++i) ok = subtype(callee.results[i], func_.results[i]);
  if (!ok) return fail(r, d, "type mismatch: the callee's results do not match the caller's");
  return true;
}

ZARVANE_VALIDATOR_INLINE TypeHandle CodeValidator::callee_type(uint32_t index) const {
  if (cached_) {
    if (index < func_types_.size() && func_types_[index] != kDead) return TypeHandle(func_types_[index]);
    return TypeHandle();
  }
  if (!cx_.module->function_live(FuncHandle(index))) return TypeHandle();
  return cx_.module->function_type(FuncHandle(index));
}

ZARVANE_VALIDATOR_INLINE CodeValidator::GlobalFacts CodeValidator::global_facts(uint32_t index) const {
  if (cached_) return index < globals_.size() ? globals_[index] : GlobalFacts{};
  if (!cx_.module->global_live(GlobalHandle(index))) return GlobalFacts{};
  const Global& g = cx_.module->global(GlobalHandle(index));
  return GlobalFacts{g.type, true, g.is_mutable};
}

bool CodeValidator::data_segment(ByteReader& r, const DecodedInstr& d, uint32_t index) {
  if (std::optional<InstrTypeError> e = check_data_segment(*cx_.module, index, cx_.data_count, cx_.after_read)) {
    if (e->malformed) {
      DecodedInstr here = d;
      locate(here);
      return r.fail_at(WasmErrorKind::Malformed, here.offset, std::string(mnemonic(here.op)) + ": " + e->what);
    }
    return fail(r, d, e->what);
  }
  return true;
}

bool CodeValidator::elem_segment(ByteReader& r, const DecodedInstr& d, uint32_t index) {
  if (!cx_.module->elem_live(ElemHandle(index))) return fail(r, d, "unknown element segment " + std::to_string(index));
  return true;
}

void CodeValidator::begin_uses() {
  memory0_noted_ = !facts_->uses;
  if (!facts_->uses) return;
  if (++use_generation_ == 0) {
    // The stamps wrapped around: start them again.
    for (std::vector<uint32_t>& stamps : use_stamps_) stamps.assign(stamps.size(), 0);
    use_generation_ = 1;
  }
}

void CodeValidator::note_new_use(IndexSpace space, uint32_t id) {
  std::vector<uint32_t>& stamps = use_stamps_[static_cast<uint32_t>(space)];
  if (id >= stamps.size()) stamps.resize(id + 1, 0);
  stamps[id] = use_generation_;
  facts_->uses->push_back(pack_use(space, id));
  if (space == IndexSpace::Memory && id == 0) memory0_noted_ = true;
}

void CodeValidator::note_uses(const DecodedInstr& d) {
  if (!facts_ || !facts_->uses || op_info(d.op).imm == ImmKind::None) return;
  for_each_index(d.op, d.imm, [&](IndexSpace space, uint32_t id) {
    switch (space) {
      case IndexSpace::Func:  // in func_refs
      case IndexSpace::Local:
      case IndexSpace::Label:
      case IndexSpace::Field: return;
      default: note_use(space, id);
    }
  });
}

bool CodeValidator::validate_body(ByteReader& r, uint32_t function, TypeHandle type,
                                  std::span<const ValueType> locals, BodyFacts& facts) {
  function_ = function;
  facts_ = &facts;
  func_refs_ = facts.func_refs;
  in_const_ = false;
  begin_uses();
  locals_ = locals;
  vals_.clear();
  ctrls_.clear();
  init_stack_.clear();
  local_init_.clear();
  init_flags_ = nullptr;
  mem0_32_ = cx_.module->memory_live(MemoryHandle(0)) && !cx_.module->memory(MemoryHandle(0)).limits.is64;

  // Facts about the module's functions, globals and types, read once per module
  // (while reading, they cannot change between bodies).
  cached_ = !cx_.after_read;
  if (cached_ && func_types_.size() != cx_.module->function_slots()) {
    func_types_.resize(cx_.module->function_slots());
    for (uint32_t i = 0; i < func_types_.size(); ++i)
      func_types_[i] = cx_.module->function_live(FuncHandle(i)) ? cx_.module->function_type(FuncHandle(i)).id : kDead;
  }
  if (cached_ && globals_.size() != cx_.module->global_slots()) {
    globals_.resize(cx_.module->global_slots());
    for (uint32_t i = 0; i < globals_.size(); ++i) {
      GlobalHandle g(i);
      bool live = cx_.module->global_live(g);
      globals_[i] = {live ? cx_.module->global(g).type : ValueType::bottom(), live,
                     live && cx_.module->global(g).is_mutable};
    }
  }
  if (cached_ && func_views_.size() != cx_.module->type_count()) {
    func_views_.resize(cx_.module->type_count());
    for (uint32_t i = 0; i < func_views_.size(); ++i) {
      TypeHandle t(i);
      func_views_[i] = cx_.module->type_live(t) && cx_.module->is_func_type(t) ? cx_.module->func_type(t) : FuncTypeView{};
    }
  }
  func_ = func_type(type);
  for (size_t i = func_.params.size(); i < locals.size(); ++i) {
    if (!locals[i].defaultable()) {
      local_init_.assign(locals.size(), 1);
      for (size_t j = func_.params.size(); j < locals.size(); ++j) local_init_[j] = locals[j].defaultable();
      init_flags_ = local_init_.data();
      break;
    }
  }

  ctrls_.push_back(Frame{Op::Nop, BlockType(type), ValueType(), 0, 0, false});
  height_ = 0;
  // The direct path reads what the decoder would accept with every feature;
  // with fewer, the decoder checks each instruction.
  bool ok = cx_.direct_decoding && cx_.features.has_all() ? body_loop<true>(r) : body_loop<false>(r);
  if (!ok) return false;
  if (!r.at_end()) return r.malformed("operators remaining after the end of the function");
  facts.canonical = !r.noncanonical();
  return true;
}

struct CodeValidator::Hot {
  CodeValidator& v;
  ByteReader& r;
  const uint8_t* p;
  const uint8_t* const end;
  // The operand stack as pointers into the members' buffer: one past the
  // top operand and the innermost frame's base. (The end of the capacity
  // is read from the buffer: one register fewer.)
  ValueType* top;
  ValueType* base;

  ZARVANE_VALIDATOR_INLINE Hot(CodeValidator& validator, ByteReader& reader)
      : v(validator), r(reader), p(reader.position()), end(reader.end()) {
    take_stack();
  }

  // Hands the state to the members, and takes it back after they changed it.
  ZARVANE_VALIDATOR_INLINE void flush() {
    v.vals_.resize(size());
    v.height_ = static_cast<size_t>(base - v.vals_.data());
    r.seek(p);
  }
  ZARVANE_VALIDATOR_INLINE void reload() {
    take_stack();
    p = r.position();
  }

  // Immediates, read as the decoder reads them (the same reads in the same
  // order give the same errors): short well-formed encodings here, the rest
  // by the reader.
  ZARVANE_VALIDATOR_INLINE bool u32(uint32_t& out) {
    uint64_t value;
    if (short_unsigned(value)) [[likely]] {
      out = static_cast<uint32_t>(value);
      return true;
    }
    r.seek(p);
    bool ok = r.u32(out);
    p = r.position();
    return ok;
  }
  ZARVANE_VALIDATOR_INLINE bool u64(uint64_t& out) {
    if (short_unsigned(out)) [[likely]] return true;
    r.seek(p);
    bool ok = r.u64(out);
    p = r.position();
    return ok;
  }
  // An unsigned LEB128 of up to four bytes in its shortest form (which
  // fits any width); false leaves the rest to the reader.
  ZARVANE_VALIDATOR_INLINE bool short_unsigned(uint64_t& out) {
    if (p != end && *p < 0x80) [[likely]] {
      out = *p++;
      return true;
    }
    if (end - p >= 2 && p[1] < 0x80 && p[1] != 0) {
      out = (p[0] & 0x7fu) | (static_cast<uint32_t>(p[1]) << 7);
      p += 2;
      return true;
    }
    const uint8_t* q = longer_unsigned(p, end, out);
    if (!q) return false;
    p = q;
    return true;
  }
  // Signed LEB128 constants: only their form matters here.
  template <int kBits>
  ZARVANE_VALIDATOR_INLINE bool signed_leb() {
    if (p != end && *p < 0x80) [[likely]] {
      ++p;
      return true;
    }
    // Two bytes, the second more than the sign of the first.
    if (end - p >= 2 && p[1] < 0x80 && p[1] != ((p[0] & 0x40) ? 0x7f : 0)) {
      p += 2;
      return true;
    }
    if (const uint8_t* q = longer_signed(p, end, kBits)) {
      p = q;
      return true;
    }
    r.seek(p);
    bool ok;
    if constexpr (kBits == 32) {
      int32_t value;
      ok = r.s32(value);
    } else {
      int64_t value;
      ok = r.s64(value);
    }
    p = r.position();
    return ok;
  }
  ZARVANE_VALIDATOR_INLINE bool u8(uint8_t& out) {
    if (p != end) [[likely]] {
      out = *p++;
      return true;
    }
    r.seek(p);
    return r.malformed("unexpected end");
  }
  ZARVANE_VALIDATOR_INLINE bool bytes(uint8_t* out, size_t n) {
    if (static_cast<size_t>(end - p) < n) [[unlikely]] {
      r.seek(p);
      return r.malformed("unexpected end");
    }
    std::memcpy(out, p, n);
    p += n;
    return true;
  }
  ZARVANE_VALIDATOR_INLINE bool skip(size_t n) {
    if (static_cast<size_t>(end - p) >= n) [[likely]] {
      p += n;
      return true;
    }
    r.seek(p);
    return r.malformed("unexpected end");
  }
  ZARVANE_VALIDATOR_INLINE bool memarg(Immediates& imm) {
    uint32_t flags = 0;
    if (!u32(flags)) return false;
    if (flags >= 0x80) [[unlikely]] {
      r.seek(p);
      return r.malformed("malformed memop flags");
    }
    imm.index = 0;
    if (flags & 0x40) {
      if (!u32(imm.index)) return false;
      flags &= ~0x40u;
    }
    imm.align = static_cast<uint8_t>(flags);
    return u64(imm.value);
  }
  ZARVANE_VALIDATOR_INLINE bool block_type(BlockType& out) {
    if (p != end && short_block_type(*p, out)) [[likely]] {
      ++p;
      return true;
    }
    r.seek(p);
    bool ok = read_block_type(r, out);
    p = r.position();
    return ok;
  }

  // The operand stack.
  ZARVANE_VALIDATOR_INLINE void take_stack() {
    ValueType* data = v.vals_.data();
    top = data + v.vals_.size();
    base = data + v.height_;
  }
  // The number of operands (the members' buffer is the stack's).
  ZARVANE_VALIDATOR_INLINE size_t size() const { return static_cast<size_t>(top - v.vals_.data()); }
  ZARVANE_VALIDATOR_INLINE void push(ValueType t) {
    if (top == v.vals_.limit()) [[unlikely]]
      grow();
    *top++ = t;
  }
  ZARVANE_VALIDATOR_INLINE void grow() {
    size_t height = static_cast<size_t>(base - v.vals_.data());
    v.vals_.resize(size());
    v.vals_.reserve(v.vals_.capacity() * 2);
    v.height_ = height;
    take_stack();
  }
  ZARVANE_VALIDATOR_INLINE void push_values(std::span<const ValueType> types) {
    for (ValueType t : types) push(t);
  }
  ZARVANE_VALIDATOR_INLINE bool pop(const DecodedInstr& d, ValueType expected) {
    if (top > base && top[-1] == expected) [[likely]] {
      --top;
      return true;
    }
    flush();
    bool ok = v.pop_general(r, d, expected);
    reload();
    return ok;
  }
  ZARVANE_VALIDATOR_INLINE bool pop_any(const DecodedInstr& d, ValueType& out) {
    if (top > base) [[likely]] {
      out = *--top;
      return true;
    }
    flush();
    bool ok = v.pop_any_general(r, d, out);
    reload();
    return ok;
  }
  ZARVANE_VALIDATOR_INLINE bool pop_values(const DecodedInstr& d, std::span<const ValueType> types) {
    const size_t k = types.size();
    if (static_cast<size_t>(top - base) >= k) [[likely]] {
      // Signatures are short: a plain loop, not a vector compare.
      const ValueType* first = top - k;
      size_t i = 0;
      while (i < k && first[i] == types[i]) ++i;
      if (i == k) [[likely]] {
        top -= k;
        return true;
      }
    }
    flush();
    bool ok = v.pop_values_general(r, d, types);
    reload();
    return ok;
  }
  // The operands and results of a signature of the table; `addr` stands
  // for the accessed memory's address type.
  // `kParams` and `kResults` are the signature's numbers of operands and
  // results when known here.
  template <int kParams = -1, int kResults = -1>
  ZARVANE_VALIDATOR_INLINE bool signature(const DecodedInstr& d, const ValidatorOpRule& s, ValueType addr) {
    const size_t n = kParams >= 0 ? static_cast<size_t>(kParams) : s.params;
    if (static_cast<size_t>(top - base) >= n && (!s.has_addr || addr == ValueType::i32())) [[likely]] {
      const ValueType* first = top - n;
      bool same = true;
      if constexpr (kParams >= 0) {
        for (int k = 0; k < kParams; ++k) same &= first[k].bits() == s.param[k];
      } else {
        for (size_t k = 0; k < n; ++k) same &= first[k].bits() == s.param[k];
      }
      if (same) [[likely]] {
        top -= n;
        if constexpr (kResults >= 0 && kResults <= kParams) {
          // The results take the operands' place: no capacity to check.
          if (kResults >= 1) *top++ = ValueType::from_bits(s.result[0]);
          if (kResults == 2) *top++ = ValueType::from_bits(s.result[1]);
        } else {
          const int results = kResults >= 0 ? kResults : s.results;
          if (results >= 1) push(ValueType::from_bits(s.result[0]));
          if (results == 2) push(ValueType::from_bits(s.result[1]));
        }
        return true;
      }
    }
    flush();
    bool ok = v.signature_general(r, d, s.sig, addr);
    reload();
    return ok;
  }
  ZARVANE_VALIDATOR_INLINE void set_unreachable() {
    top = base;
    v.ctrls_.back().unreachable = true;
  }

  // The control stack.
  ZARVANE_VALIDATOR_INLINE bool push_frame(const DecodedInstr& d, Op op, BlockType bt) {
    std::span<const ValueType> params = v.params_of(bt);
    if (!pop_values(d, params)) return false;
    base = top;
    v.height_ = size();
    v.ctrls_.push_back(Frame{op, bt, bt.is_value() ? bt.value() : ValueType(), static_cast<uint32_t>(v.height_),
                             static_cast<uint32_t>(v.init_stack_.size()), false});
    push_values(params);
    return true;
  }
  ZARVANE_VALIDATOR_INLINE void pop_frame() {
    v.pop_frame();
    base = v.vals_.data() + v.height_;
  }
  // The results of the innermost frame, and nothing else above its base.
  ZARVANE_VALIDATOR_INLINE bool end_frame_values(const DecodedInstr& d) {
    if (!pop_values(d, v.results_of(v.ctrls_.back()))) return false;
    if (top != base) [[unlikely]] {
      size_t extra = static_cast<size_t>(top - base);
      return v.fail(r, d, "type mismatch: " + std::to_string(extra) + (extra == 1 ? " value" : " values") +
                              " remaining at the end of the block");
    }
    return true;
  }
  // The arguments of a call (the callee operand already popped); a tail
  // call ends the block.
  ZARVANE_VALIDATOR_INLINE bool call(const DecodedInstr& d, FuncTypeView callee, bool tail) {
    if (tail && !v.tail_results(r, d, callee)) return false;
    if (!pop_values(d, callee.params)) return false;
    if (tail)
      set_unreachable();
    else
      push_values(callee.results);
    return true;
  }
};

template <bool kDirect>
bool CodeValidator::body_loop(ByteReader& r) {
  DecodedInstr d;
  Hot h(*this, r);
  closed_ = false;
  // Offsets of positions in the body, without asking the reader.
  const uintptr_t origin = reinterpret_cast<uintptr_t>(r.position()) - r.offset();
#if defined(__GNUC__)
  if constexpr (kDirect) {
    // Threaded dispatch: every rule's handler reads the next opcode and
    // jumps to its handler itself, so that each jump is predicted from the
    // rule before it rather than all from one place. A handler is the
    // rule's case of step(), alone, as the rule is a constant there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
    static const void* const kHandlers[] = {
#define ZARVANE_RULE_LABEL(name) &&rule_##name,
        ZARVANE_VALIDATOR_RULES(ZARVANE_RULE_LABEL)
#undef ZARVANE_RULE_LABEL
        &&rule_Escape,
    };
    // The handler of each opcode byte, so that the jump needs one load.
    static const std::array<const void*, 256> kByByte = [] {
      std::array<const void*, 256> handlers{};
      for (size_t b = 0; b < handlers.size(); ++b) handlers[b] = kHandlers[static_cast<uint8_t>(kTables.single[b].rule)];
      return handlers;
    }();
    const uint8_t* start;
    const ValidatorOpRule* rule;
    // The loop keeps the instruction's opcode and offset out of `d`: what
    // reports an error finds them from `start` (locate()).
    struct Located {
      CodeValidator& v;
      ~Located() { v.direct_start_ = nullptr; }
    } located{*this};
    direct_start_ = &start;
    direct_origin_ = origin;
#define ZARVANE_NEXT_INSTRUCTION()                                                 \
  do {                                                                             \
    if (h.p == h.end) [[unlikely]]                                                 \
      goto out_of_bytes;                                                           \
    start = h.p;                                                                   \
    const uint8_t b = *start;                                                      \
    rule = &kTables.single[b];                                                     \
    h.p = start + 1;                                                               \
    goto* kByByte[b];                                                              \
  } while (false)

    ZARVANE_NEXT_INSTRUCTION();
#define ZARVANE_RULE_HANDLER(name)                               \
  rule_##name : if (!step<true>(h, d, *rule, start, Rule::name)) \
                    [[unlikely]] goto stopped;                   \
  ZARVANE_NEXT_INSTRUCTION();
    ZARVANE_VALIDATOR_RULES(ZARVANE_RULE_HANDLER)
#undef ZARVANE_RULE_HANDLER
  rule_Escape : {
    const uint8_t* after;
    const uint16_t op = prefixed_op(start, h.end, after);
    if (op != kNoOp) {
      h.p = after;
      d.op = static_cast<Op>(op);
      rule = &kTables.ops[op];
      goto* kHandlers[static_cast<uint8_t>(rule->rule)];
    }
    h.p = start;  // the decoder reads the whole instruction
    h.flush();
    bool done = false;
    if (!decoder_.next(r, d) || !instruction(r, d, done)) return false;
    if (done) return true;
    h.reload();
    ZARVANE_NEXT_INSTRUCTION();
  }
#undef ZARVANE_NEXT_INSTRUCTION
#pragma GCC diagnostic pop
  out_of_bytes:
    h.flush();
    return r.malformed("unexpected end of function body: END opcode expected");
  stopped:
    // A rule gave up: the function's end, or an error.
    if (!closed_) return false;
    h.flush();
    return true;
  }
#endif
  while (true) {
    if (h.p == h.end) [[unlikely]] {
      h.flush();
      return r.malformed("unexpected end of function body: END opcode expected");
    }
    const uint8_t* start = h.p;
    if constexpr (kDirect) {
      const ValidatorOpRule* rule = &kTables.single[*start];
      d.offset = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(start) - origin);
      const uint8_t* after = start + 1;
      const uint16_t op = rule->rule == Rule::Escape ? prefixed_op(start, h.end, after) : rule->op;
      if (op != kNoOp) [[likely]] {
        h.p = after;
        d.op = static_cast<Op>(op);
        rule = &kTables.ops[op];
        if (!step<true>(h, d, *rule, start, rule->rule)) [[unlikely]]
          break;
        continue;
      }
    }
    h.flush();
    bool done = false;
    if (!decoder_.next(r, d) || !instruction(r, d, done)) return false;
    if (done) return true;
    h.reload();
  }
  // A rule gave up: the function's end, or an error.
  if (!closed_) return false;
  h.flush();
  return true;
}

bool CodeValidator::instruction(ByteReader& r, DecodedInstr& d, bool& done) {
  Hot h(*this, r);
  closed_ = false;
  const ValidatorOpRule& rule = kTables.ops[static_cast<size_t>(d.op)];
  bool ok = step<false>(h, d, rule, nullptr, rule.rule);
  h.flush();
  if (!ok && closed_) {
    done = true;
    return true;
  }
  return ok;
}

template <bool kDirect>
ZARVANE_VALIDATOR_INLINE bool CodeValidator::step(Hot& h, DecodedInstr& d, const ValidatorOpRule& rule,
                                                  const uint8_t* start, ValidatorRule which) {
  Immediates& imm = d.imm;
  ByteReader& r = h.r;
  switch (which) {
    case Rule::Plain0: return h.template signature<0, 1>(d, rule, ValueType::i32());
    case Rule::Plain1: return h.template signature<1, 1>(d, rule, ValueType::i32());
    case Rule::Plain2: return h.template signature<2, 1>(d, rule, ValueType::i32());
    case Rule::Plain3: return h.template signature<3, 1>(d, rule, ValueType::i32());
    case Rule::Plain: return h.signature(d, rule, ValueType::i32());

    case Rule::Load:
    case Rule::Store:
    case Rule::MemAccess: {
      if constexpr (kDirect)
        if (!h.memarg(imm)) return false;
      ValueType addr;
      if (!memory_access(r, d, static_cast<Op>(rule.op), rule.imm, rule.arg, addr)) return false;
      bool ok = which == Rule::Load    ? h.template signature<1, 1>(d, rule, addr)
                : which == Rule::Store ? h.template signature<2, 0>(d, rule, addr)
                                           : h.signature(d, rule, addr);
      if (!ok) return false;
      // Most bodies access memory 0 many times: one flag tells it is noted.
      if (imm.index != 0 || !memory0_noted_) [[unlikely]]
        note_use(IndexSpace::Memory, imm.index);
      return true;
    }

    case Rule::ConstI32:
      if constexpr (kDirect)
        if (!h.template signed_leb<32>()) return false;
      return h.template signature<0, 1>(d, rule, ValueType::i32());
    case Rule::ConstI64:
      if constexpr (kDirect)
        if (!h.template signed_leb<64>()) return false;
      return h.template signature<0, 1>(d, rule, ValueType::i32());
    case Rule::ConstF32:
      if constexpr (kDirect)
        if (!h.skip(4)) return false;
      return h.template signature<0, 1>(d, rule, ValueType::i32());
    case Rule::ConstF64:
      if constexpr (kDirect)
        if (!h.skip(8)) return false;
      return h.template signature<0, 1>(d, rule, ValueType::i32());
    case Rule::ConstV128:
      if constexpr (kDirect)
        if (!h.skip(16)) return false;
      return h.template signature<0, 1>(d, rule, ValueType::i32());

    case Rule::Lane:
      if constexpr (kDirect)
        if (!h.u8(imm.lane)) return false;
      if (imm.lane >= rule.arg) return fail(r, d, "invalid lane index");
      return h.signature(d, rule, ValueType::i32());

    case Rule::Shuffle: {
      if constexpr (kDirect)
        if (!h.bytes(imm.bytes, 16)) return false;
      bool lanes_valid = true;
      for (uint8_t lane : imm.bytes) lanes_valid &= lane < 32;
      if (!lanes_valid) return fail(r, d, "invalid lane index");
      return h.template signature<2, 1>(d, rule, ValueType::i32());
    }

    case Rule::Unreachable:
      h.set_unreachable();
      return true;

    case Rule::Block:
    case Rule::Loop:
      if constexpr (kDirect)
        if (!h.block_type(imm.block)) return false;
      if (!check_block_type(r, d, imm.block) || !h.push_frame(d, static_cast<Op>(rule.op), imm.block)) return false;
      if (imm.block.is_func() || (imm.block.is_value() && imm.block.value().is_ref())) {
        d.op = static_cast<Op>(rule.op);
        note_uses(d);
      }
      return true;

    case Rule::If:
      if constexpr (kDirect)
        if (!h.block_type(imm.block)) return false;
      if (!h.pop(d, ValueType::i32()) || !check_block_type(r, d, imm.block) || !h.push_frame(d, Op::If, imm.block))
        return false;
      if (imm.block.is_func() || (imm.block.is_value() && imm.block.value().is_ref())) {
        d.op = static_cast<Op>(rule.op);
        note_uses(d);
      }
      return true;

    case Rule::Else: {
      if (ctrls_.back().op != Op::If) return fail(r, d, "else without a matching if");
      if (!h.end_frame_values(d)) return false;
      Frame& f = ctrls_.back();
      reset_inits(f.init_height);
      f.op = Op::Else;
      f.unreachable = false;
      h.top = vals_.data() + f.height;
      h.push_values(params_of(f.type));
      return true;
    }

    case Rule::End: {
      if (!h.end_frame_values(d)) return false;
      Frame& f = ctrls_.back();
      if (f.op == Op::If) {
        // An if without else passes its parameters through to its results;
        // that arm starts reachable whatever the then arm did.
        f.unreachable = false;
        h.push_values(params_of(f.type));
        if (!h.pop_values(d, results_of(f)) || h.size() != f.height)
          return fail(r, d, "type mismatch: if without else must produce its parameters");
      }
      const Frame closed = f;
      h.pop_frame();
      reset_inits(closed.init_height);
      if (ctrls_.empty()) [[unlikely]] {
        // The function's end: the loop stops.
        closed_ = true;
        return false;
      }
      h.push_values(results_of(closed));
      return true;
    }

    case Rule::Br: {
      if constexpr (kDirect)
        if (!h.u32(imm.index)) return false;
      Frame* f = nullptr;
      if (!label(r, d, imm.index, f)) return false;
      if (!h.pop_values(d, label_types(*f))) return false;
      h.set_unreachable();
      return true;
    }

    case Rule::BrIf: {
      if constexpr (kDirect)
        if (!h.u32(imm.index)) return false;
      Frame* f = nullptr;
      if (!h.pop(d, ValueType::i32()) || !label(r, d, imm.index, f)) return false;
      std::span<const ValueType> types = label_types(*f);
      if (!h.pop_values(d, types)) return false;
      h.push_values(types);
      return true;
    }

    case Rule::Return:
      if (!h.pop_values(d, func_.results)) return false;
      h.set_unreachable();
      return true;

    case Rule::Call: {
      if constexpr (kDirect)
        if (!h.u32(imm.index)) return false;
      TypeHandle callee = callee_type(imm.index);
      if (!callee.valid()) [[unlikely]]
        return fail(r, d, "unknown function " + std::to_string(imm.index));
      const Op op = static_cast<Op>(rule.op);
      if (func_refs_) func_refs_->push_back(pack_func_ref(op, imm.index));
      return h.call(d, func_type(callee), op == Op::ReturnCall);
    }

    case Rule::CallIndirect: {
      if constexpr (kDirect)
        if (!h.u32(imm.index) || !h.u32(imm.index2)) return false;
      const Table* table = nullptr;
      if (!table_of(r, d, imm.index2, table)) return false;
      if (!subtype(table->elem, ValueType::funcref()))
        return fail(r, d, "type mismatch: table is not a function table");
      FuncTypeView ft;
      if (!func_sig(r, d, TypeHandle(imm.index), ft)) return false;
      if (!h.pop(d, table->limits.is64 ? ValueType::i64() : ValueType::i32())) return false;
      d.op = static_cast<Op>(rule.op);
      if (!h.call(d, ft, d.op == Op::ReturnCallIndirect)) return false;
      note_uses(d);
      return true;
    }

    case Rule::Drop: {
      ValueType t;
      return h.pop_any(d, t);
    }

    case Rule::Select: {
      ValueType a, b;
      if (!h.pop(d, ValueType::i32()) || !h.pop_any(d, a) || !h.pop_any(d, b)) return false;
      if (a.is_ref() || b.is_ref()) [[unlikely]] {
        h.flush();
        locate(d);
        bool ok = select_references(r, d, a, b);
        h.reload();
        return ok;
      }
      if (a.kind() == ValKind::Bottom) a = b;
      else if (b.kind() != ValKind::Bottom && a != b) return mismatch(r, d, b, a);
      h.push(a);
      return true;
    }

    case Rule::LocalGet: {
      if constexpr (kDirect)
        if (!h.u32(imm.index)) return false;
      if (imm.index >= locals_.size()) [[unlikely]]
        return fail(r, d, "unknown local " + std::to_string(imm.index));
      if (init_flags_ && !init_flags_[imm.index])
        return fail(r, d, "uninitialized local " + std::to_string(imm.index));
      h.push(locals_[imm.index]);
      return true;
    }

    case Rule::LocalSet:
    case Rule::LocalTee: {
      if constexpr (kDirect)
        if (!h.u32(imm.index)) return false;
      if (imm.index >= locals_.size()) [[unlikely]]
        return fail(r, d, "unknown local " + std::to_string(imm.index));
      ValueType t = locals_[imm.index];
      if (!h.pop(d, t)) return false;
      mark_init(imm.index);
      if (which == Rule::LocalTee) h.push(t);
      return true;
    }

    case Rule::GlobalGet:
    case Rule::GlobalSet: {
      if constexpr (kDirect)
        if (!h.u32(imm.index)) return false;
      const GlobalFacts g = global_facts(imm.index);
      if (!g.live) [[unlikely]]
        return fail(r, d, "unknown global " + std::to_string(imm.index));
      if (which == Rule::GlobalGet) {
        h.push(g.type);
      } else {
        if (!g.is_mutable) return fail(r, d, "global is immutable");
        if (!h.pop(d, g.type)) return false;
      }
      note_use(IndexSpace::Global, imm.index);
      return true;
    }

    case Rule::Escape:  // the instruction loop reads the prefixed opcode first
    case Rule::Other:
      break;
#if defined(__GNUC__)
    default:
      // Every rule is a case: no range check before the dispatch.
      __builtin_unreachable();
#endif
  }
  h.flush();
  if constexpr (kDirect) {
    r.seek(start);
    if (!decoder_.next(r, d)) return false;
  }
  if (!other_instruction(r, d)) return false;
  h.reload();
  note_uses(d);
  return true;
}

}  // namespace zarvane::wasm
