// Validation of function bodies and constant expressions.
#include "code_validator.h"

#include "zarvane/wasm/instr_types.h"

#include <algorithm>
#include <string>

#if defined(__GNUC__)
#define ZARVANE_ALWAYS_INLINE __attribute__((always_inline))
#else
#define ZARVANE_ALWAYS_INLINE
#endif

namespace zarvane::wasm {

namespace {

std::string type_name(ValueType t) { return t.kind() == ValKind::Bottom ? "unknown" : to_string(t); }

ValueType exnref_nonnull() { return ValueType::ref(AbsHeap::Exn, false); }


}  // namespace

CodeValidator::~CodeValidator() = default;

bool CodeValidator::fail(ByteReader& r, const DecodedInstr& d, std::string what) {
  std::string text(mnemonic(d.op));
  text += ": ";
  text += what;
  return r.fail_at(WasmErrorKind::Invalid, d.offset, std::move(text));
}

bool CodeValidator::mismatch(ByteReader& r, const DecodedInstr& d, ValueType expected, ValueType found) {
  return fail(r, d, "type mismatch: expected " + type_name(expected) + ", found " + type_name(found));
}

bool CodeValidator::underflow(ByteReader& r, const DecodedInstr& d, ValueType expected) {
  return fail(r, d, "type mismatch: expected " + type_name(expected) + ", found nothing");
}

bool CodeValidator::pop(ByteReader& r, const DecodedInstr& d, ValueType expected) {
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
  const Frame& f = ctrls_.back();
  actual = vals_.size() == f.height ? ValueType::bottom() : vals_.back();
  return pop(r, d, expected);
}

bool CodeValidator::pop_any(ByteReader& r, const DecodedInstr& d, ValueType& out) {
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

bool CodeValidator::pop_values(ByteReader& r, const DecodedInstr& d, std::span<const ValueType> types) {
  for (size_t i = types.size(); i-- > 0;)
    if (!pop(r, d, types[i])) return false;
  return true;
}

bool CodeValidator::pop_repeated(ByteReader& r, const DecodedInstr& d, ValueType type, uint32_t count) {
  // Below the frame's operands an unreachable stack gives whatever is asked.
  size_t above = vals_.size() - ctrls_.back().height;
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

bool CodeValidator::valid_value_type(ByteReader& r, const DecodedInstr& d, ValueType t) {
  if (t.is_ref() && t.heap().concrete() && !cx_.module->type_live(t.heap().type()))
    return fail(r, d, "unknown type " + std::to_string(t.heap().type().id));
  return true;
}

bool CodeValidator::data_segment(ByteReader& r, const DecodedInstr& d, uint32_t index) {
  if (std::optional<InstrTypeError> e = check_data_segment(*cx_.module, index, cx_.data_count, cx_.after_read)) {
    if (e->malformed) return r.fail_at(WasmErrorKind::Malformed, d.offset, std::string(mnemonic(d.op)) + ": " + e->what);
    return fail(r, d, e->what);
  }
  return true;
}

bool CodeValidator::elem_segment(ByteReader& r, const DecodedInstr& d, uint32_t index) {
  if (!cx_.module->elem_live(ElemHandle(index))) return fail(r, d, "unknown element segment " + std::to_string(index));
  return true;
}

bool CodeValidator::descriptor_of(ByteReader& r, const DecodedInstr& d, HeapType target, TypeHandle& out) {
  if (target.concrete() && cx_.module->type_live(target.type())) out = cx_.module->descriptor(target.type());
  if (!target.concrete() || !out.valid()) return fail(r, d, "type " + to_string(target.as_exact(false)) + " does not have a descriptor");
  return true;
}

bool CodeValidator::check_block_type(ByteReader& r, const DecodedInstr& d, BlockType bt) {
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

bool CodeValidator::push_frame(ByteReader& r, const DecodedInstr& d, Op op, BlockType bt) {
  std::span<const ValueType> params = params_of(bt);
  if (!pop_values(r, d, params)) return false;
  Frame f{op, bt, bt.is_value() ? bt.value() : ValueType(), static_cast<uint32_t>(vals_.size()),
          static_cast<uint32_t>(init_stack_.size()), false};
  ctrls_.push_back(f);
  push_values(params);
  return true;
}

bool CodeValidator::end_frame_values(ByteReader& r, const DecodedInstr& d) {
  const Frame& f = ctrls_.back();
  std::span<const ValueType> results = results_of(f);
  if (!pop_values(r, d, results)) return false;
  if (vals_.size() != ctrls_.back().height)
  {
    size_t extra = vals_.size() - ctrls_.back().height;
    return fail(r, d, "type mismatch: " + std::to_string(extra) + (extra == 1 ? " value" : " values") +
                          " remaining at the end of the block");
  }
  return true;
}

bool CodeValidator::label(ByteReader& r, const DecodedInstr& d, uint32_t depth, Frame*& out) {
  if (depth >= ctrls_.size()) return fail(r, d, "unknown label " + std::to_string(depth));
  out = &ctrls_[ctrls_.size() - 1 - depth];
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

bool CodeValidator::memory_access(ByteReader& r, const DecodedInstr& d, ValueType& addr) {
  const OpInfo& info = op_info(d.op);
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
  out = cx_.module->func_type(t);
  return true;
}

bool CodeValidator::call(ByteReader& r, const DecodedInstr& d, FuncTypeView callee, bool tail) {
  if (tail) {
    // A tail call returns the callee's results from the caller.
    bool ok = callee.results.size() == func_.results.size();
    for (size_t i = 0; ok && i < callee.results.size(); ++i) ok = subtype(callee.results[i], func_.results[i]);
    if (!ok) return fail(r, d, "type mismatch: the callee's results do not match the caller's");
  }
  if (!pop_values(r, d, callee.params)) return false;
  if (tail)
    set_unreachable();
  else
    push_values(callee.results);
  return true;
}

namespace {

ValueType sig_value(SigType s) {
  switch (s) {
    case SigType::I32:
    case SigType::Addr: return ValueType::i32();
    case SigType::I64: return ValueType::i64();
    case SigType::F32: return ValueType::f32();
    case SigType::F64: return ValueType::f64();
    case SigType::V128: return ValueType::v128();
    case SigType::None: break;
  }
  return ValueType::bottom();
}

// What the fast path knows about each one-byte opcode.
struct FastOp {
  enum Kind : uint8_t { Slow, Plain, Load, Const, Lane, LoadLane, Shuffle } kind = Slow;
  uint8_t params = 0;
  uint8_t results = 0;
  uint8_t natural = 0;  // loads and stores: natural alignment
  uint8_t const_bytes = 0;  // Const: 0 for LEB128 (i32, i64), else fixed size
  bool const_s64 = false;
  ValueType param[3] = {};
  ValueType result;
};

struct FastOps {
  FastOp ops[256];   // one-byte opcodes
  FastOp simd[0x120];  // 0xFD-prefixed ones, by their code
  // Only instructions of enabled features have a fast path.
  explicit FastOps(FeatureSet features) {
    for (uint32_t i = 0; i < kOpCount; ++i) {
      const OpInfo& info = kOpInfo[i];
      if (info.sig == Sig::Special || !features.has(info.feature)) continue;
      if (info.prefix != 0 && info.prefix != 0xfd) continue;
      FastOp& f = info.prefix == 0 ? ops[info.code] : simd[info.code];
      const SigInfo& sig = sig_info(info.sig);
      f.params = sig.param_count;
      f.results = sig.result_count;
      for (int k = 0; k < 3; ++k) f.param[k] = sig_value(sig.params[k]);
      f.result = sig_value(sig.results[0]);
      switch (info.imm) {
        case ImmKind::None: f.kind = FastOp::Plain; break;
        case ImmKind::MemArg:
          f.kind = FastOp::Load;
          f.natural = info.arg;
          break;
        case ImmKind::I32: f.kind = FastOp::Const; break;
        case ImmKind::I64:
          f.kind = FastOp::Const;
          f.const_s64 = true;
          break;
        case ImmKind::F32:
          f.kind = FastOp::Const;
          f.const_bytes = 4;
          break;
        case ImmKind::F64:
          f.kind = FastOp::Const;
          f.const_bytes = 8;
          break;
        case ImmKind::V128:
          f.kind = FastOp::Const;
          f.const_bytes = 16;
          break;
        case ImmKind::Shuffle: f.kind = FastOp::Shuffle; break;
        case ImmKind::Lane:
          f.kind = FastOp::Lane;
          f.natural = info.arg;  // the number of lanes
          break;
        case ImmKind::MemArgLane:
          f.kind = FastOp::LoadLane;
          f.natural = info.arg;
          break;
        default: break;
      }
    }
  }
};

// One dispatch on the opcode byte reaches every fast path.
enum class Dispatch : uint8_t {
  Slow, LocalGet, LocalSet, LocalTee, GlobalGet, GlobalSet, End, Else, Block, Loop, If, BrIf, Br, Return,
  Unreachable, Call, Drop, Select, Plain, ConstLeb32, ConstLeb64, ConstFixed, Load, Simd,
};

}  // namespace

struct CodeValidator::FastTables {
  FastOps fast;
  Dispatch by_byte[256] = {};
  explicit FastTables(FeatureSet features) : fast(features) {
    for (int b = 0; b < 256; ++b) {
      const FastOp& f = fast.ops[b];
      switch (f.kind) {
        case FastOp::Plain: by_byte[b] = Dispatch::Plain; break;
        case FastOp::Load: by_byte[b] = Dispatch::Load; break;
        case FastOp::Const:
          by_byte[b] = f.const_bytes ? Dispatch::ConstFixed : f.const_s64 ? Dispatch::ConstLeb64 : Dispatch::ConstLeb32;
          break;
        default: break;
      }
    }
    by_byte[0x20] = Dispatch::LocalGet;
    by_byte[0x21] = Dispatch::LocalSet;
    by_byte[0x22] = Dispatch::LocalTee;
    by_byte[0x23] = Dispatch::GlobalGet;
    by_byte[0x24] = Dispatch::GlobalSet;
    by_byte[0x0b] = Dispatch::End;
    by_byte[0x05] = Dispatch::Else;
    by_byte[0x02] = Dispatch::Block;
    by_byte[0x03] = Dispatch::Loop;
    by_byte[0x04] = Dispatch::If;
    by_byte[0x0d] = Dispatch::BrIf;
    by_byte[0x0c] = Dispatch::Br;
    by_byte[0x0f] = Dispatch::Return;
    by_byte[0x00] = Dispatch::Unreachable;
    by_byte[0x10] = Dispatch::Call;
    by_byte[0x1a] = Dispatch::Drop;
    by_byte[0x1b] = Dispatch::Select;
    by_byte[0xfd] = Dispatch::Simd;
  }
};

const CodeValidator::FastTables& CodeValidator::all_features_tables() {
  static const FastTables tables(FeatureSet::all());
  return tables;
}

CodeValidator::CodeValidator(const CodeContext& context) : cx_(context), decoder_(context.features) {
  if (!context.fast_paths) {
    // Every instruction through the general rules.
    own_tables_ = std::make_unique<FastTables>(context.features);
    std::fill(std::begin(own_tables_->by_byte), std::end(own_tables_->by_byte), Dispatch::Slow);
    tables_ = own_tables_.get();
  } else if (context.features.has_all()) {
    tables_ = &all_features_tables();
  } else {
    own_tables_ = std::make_unique<FastTables>(context.features);
    tables_ = own_tables_.get();
  }
}


namespace {

// Unsigned LEB128 of at most 32 bits; false when the encoding needs the
// general path (too long, too large, or cut off). Notes encodings longer
// than necessary.
inline bool fast_u32(const uint8_t*& q, const uint8_t* end, uint32_t& v, bool& noncanonical) {
  if (q < end && *q < 0x80) {
    v = *q++;
    return true;
  }
  uint32_t result = 0;
  const uint8_t* p = q;
  for (int shift = 0; shift < 35; shift += 7) {
    if (p == end) return false;
    uint8_t b = *p++;
    if (shift == 28 && (b & 0xf0) != 0) return false;
    result |= static_cast<uint32_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) {
      if (b == 0) noncanonical = true;
      v = result;
      q = p;
      return true;
    }
  }
  return false;
}

inline bool fast_u64_skip(const uint8_t*& q, const uint8_t* end, uint64_t& v, bool& noncanonical) {
  uint64_t result = 0;
  const uint8_t* p = q;
  for (int shift = 0; shift < 70; shift += 7) {
    if (p == end) return false;
    uint8_t b = *p++;
    if (shift == 63 && (b & 0x7e) != 0) return false;
    result |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) {
      if (b == 0 && shift != 0) noncanonical = true;
      v = result;
      q = p;
      return true;
    }
  }
  return false;
}

// Skips a signed LEB128 of `bits` bits, checking its form.
inline bool fast_skip_signed(const uint8_t*& q, const uint8_t* end, int bits, bool& noncanonical) {
  int max_bytes = (bits + 6) / 7;
  const uint8_t* p = q;
  for (int i = 0; i < max_bytes; ++i) {
    if (p == end) return false;
    uint8_t b = *p++;
    if (!(b & 0x80)) {
      if (i == max_bytes - 1) {
        int used = bits - 7 * (max_bytes - 1);
        int sign = (b >> (used - 1)) & 1;
        uint8_t rest = static_cast<uint8_t>((b & 0x7f) >> used);
        if (rest != (sign ? static_cast<uint8_t>(0x7f >> used) : 0)) return false;
      }
      if (i > 0) {
        uint8_t prev = p[-2];
        if ((b == 0 && !(prev & 0x40)) || (b == 0x7f && (prev & 0x40))) noncanonical = true;
      }
      q = p;
      return true;
    }
  }
  return false;
}

}  // namespace

bool CodeValidator::validate_body(ByteReader& r, uint32_t function, TypeHandle type,
                                  std::span<const ValueType> locals, BodyFacts& facts) {
  function_ = function;
  facts_ = &facts;
  begin_uses();
  locals_ = locals;
  func_ = cx_.module->func_type(type);
  vals_.clear();
  ctrls_.clear();
  init_stack_.clear();
  local_init_.clear();
  for (size_t i = func_.params.size(); i < locals.size(); ++i) {
    if (!locals[i].defaultable()) {
      local_init_.assign(locals.size(), 1);
      for (size_t j = func_.params.size(); j < locals.size(); ++j) local_init_[j] = locals[j].defaultable();
      break;
    }
  }
  const bool tracks_init = !local_init_.empty();
  const FastOps& fast = tables_->fast;
  const Dispatch* const by_byte = tables_->by_byte;
  const bool mem0_32 = cx_.module->memory_live(MemoryHandle(0)) && !cx_.module->memory(MemoryHandle(0)).limits.is64;
  const uint32_t nlocals = static_cast<uint32_t>(locals.size());
  const ValueType* local_types = locals.data();
  bool noncanonical = false;

  // Facts about the module's functions and globals, read once per module
  // (while reading, they cannot change between bodies).
  if (!cx_.after_read && func_types_.size() != cx_.module->function_slots()) {
    func_types_.resize(cx_.module->function_slots());
    for (uint32_t i = 0; i < func_types_.size(); ++i)
      func_types_[i] = cx_.module->function_live(FuncHandle(i)) ? cx_.module->function_type(FuncHandle(i)).id : kDead;
  }
  if (!cx_.after_read && globals_.size() != cx_.module->global_slots()) {
    globals_.resize(cx_.module->global_slots());
    for (uint32_t i = 0; i < globals_.size(); ++i) {
      GlobalHandle g(i);
      bool live = cx_.module->global_live(g);
      globals_[i] = {live ? cx_.module->global(g).type : ValueType::bottom(), live,
                     live && cx_.module->global(g).is_mutable};
    }
  }
  const bool cached = !cx_.after_read;

  ctrls_.push_back(Frame{Op::Nop, BlockType(type), ValueType(), 0, 0, false});
  DecodedInstr d;
  bool done = false;
  const uint8_t* const end = r.end();
  const uint8_t* p = r.position();

  // The fast paths keep the operand stack in locals (its base, size and
  // capacity) and the innermost frame's height; the general path works on
  // the members, so they are synchronised around it.
  ValueType* st = vals_.data();
  size_t sz = vals_.size();
  size_t cap = vals_.capacity();
  size_t height = 0;
  auto push = [&](ValueType t) ZARVANE_ALWAYS_INLINE {
    if (sz == cap) [[unlikely]] {
      vals_.resize(sz);
      vals_.reserve(cap * 2);
      st = vals_.data();
      cap = vals_.capacity();
    }
    st[sz++] = t;
  };
  // An operand matches when its type is the expected one, or else, for
  // references, a subtype of it (checked only then, off the common path).
  const WasmModule& module = *cx_.module;
  auto matches = [&](ValueType actual, ValueType expected) ZARVANE_ALWAYS_INLINE {
    return actual == expected || (actual.is_ref() && is_subtype(module, actual, expected));
  };
  auto top_matches = [&](std::span<const ValueType> types, size_t skip) ZARVANE_ALWAYS_INLINE {
    if (sz - height < types.size() + skip) return false;
    const ValueType* base = st + sz - skip - types.size();
    bool same = true;
    for (size_t k = 0; k < types.size(); ++k) same &= base[k] == types[k];
    if (same) return true;
    for (size_t k = 0; k < types.size(); ++k)
      if (!matches(base[k], types[k])) return false;
    return true;
  };

  // A fixed signature: pops the parameters if they are on top, pushes the
  // result.
  auto apply = [&](const FastOp& f) ZARVANE_ALWAYS_INLINE {
    size_t n = f.params;
    if (sz - height < n) return false;
    const ValueType* base = st + sz - n;
    bool same = true;
    switch (n) {
      case 3: same &= base[2] == f.param[2]; [[fallthrough]];
      case 2: same &= base[1] == f.param[1]; [[fallthrough]];
      case 1: same &= base[0] == f.param[0]; [[fallthrough]];
      default: break;
    }
    if (!same) return false;
    sz -= n;
    if (f.results) push(f.result);
    return true;
  };
  // A memory argument of memory 0 with 32-bit addresses, alignment at most
  // natural (other memories go the general way).
  auto memarg = [&](const uint8_t*& q, const FastOp& f) ZARVANE_ALWAYS_INLINE {
    if (!mem0_32 || q == end || *q > f.natural) return false;
    ++q;
    if (q < end && !(*q & 0x80)) {
      ++q;
      return true;
    }
    uint64_t offset;
    return fast_u64_skip(q, end, offset, noncanonical) && offset <= UINT32_MAX;
  };

  while (!done) {
    if (p == end) {
      r.seek(p);
      return r.malformed("unexpected end of function body: END opcode expected");
    }
    // Fast paths for the frequent instructions, for the case that they are
    // well-formed and well-typed; otherwise the general path below decodes
    // the instruction again and reports what is wrong.
    const uint8_t* q = p + 1;
    const size_t avail = sz - height;
    const uint8_t op = *p;
    switch (by_byte[op]) {
      case Dispatch::LocalGet: {
        uint32_t i;
        if (!fast_u32(q, end, i, noncanonical) || i >= nlocals || (tracks_init && !local_init_[i])) break;
        push(local_types[i]);
        p = q;
        continue;
      }
      case Dispatch::LocalSet:
      case Dispatch::LocalTee: {
        uint32_t i;
        if (!fast_u32(q, end, i, noncanonical) || i >= nlocals || avail == 0 || !matches(st[sz - 1], local_types[i]))
          break;
        // local.tee leaves the local's type.
        st[sz - 1] = local_types[i];
        if (op == 0x21) --sz;
        if (tracks_init) mark_init(i);
        p = q;
        continue;
      }
      case Dispatch::GlobalGet: {
        uint32_t i;
        if (!cached || !fast_u32(q, end, i, noncanonical) || i >= globals_.size() || !globals_[i].live) break;
        push(globals_[i].type);
        note_use(IndexSpace::Global, i);
        p = q;
        continue;
      }
      case Dispatch::GlobalSet: {
        uint32_t i;
        if (!cached || !fast_u32(q, end, i, noncanonical) || i >= globals_.size() || avail == 0) break;
        const GlobalFacts& g = globals_[i];
        if (!g.is_mutable || !matches(st[sz - 1], g.type)) break;
        --sz;
        note_use(IndexSpace::Global, i);
        p = q;
        continue;
      }
      case Dispatch::End: {
        const Frame& f = ctrls_.back();
        std::span<const ValueType> results = results_of(f);
        if (f.unreachable) {
          // Nothing left above the frame: the unreachable stack gives the
          // results.
          if (avail != 0 || f.op == Op::If) break;
          uint32_t init_height = f.init_height;
          ctrls_.pop_back();
          if (tracks_init) reset_inits(init_height);
          p = q;
          if (ctrls_.empty()) {
            done = true;
          } else {
            height = ctrls_.back().height;
            for (ValueType t : results) push(t);
          }
          continue;
        }
        // An if without else passes its parameters through: fine when it has
        // neither.
        if (f.op == Op::If && (!results.empty() || !params_of(f.type).empty())) break;
        if (avail != results.size() || !top_matches(results, 0)) break;
        // The block gives its result types, not those of the operands.
        std::copy(results.begin(), results.end(), st + sz - results.size());
        uint32_t init_height = f.init_height;
        ctrls_.pop_back();
        if (tracks_init) reset_inits(init_height);
        p = q;
        if (ctrls_.empty())
          done = true;
        else
          height = ctrls_.back().height;
        continue;
      }
      case Dispatch::Else: {
        Frame& f = ctrls_.back();
        if (f.op != Op::If || f.unreachable || !params_of(f.type).empty()) break;
        std::span<const ValueType> results = results_of(f);
        if (avail != results.size() || !top_matches(results, 0)) break;
        if (tracks_init) reset_inits(f.init_height);
        f.op = Op::Else;
        sz = height;
        p = q;
        continue;
      }
      case Dispatch::Block:
      case Dispatch::Loop:
      case Dispatch::If: {
        if (q == end) break;
        uint8_t bt = *q;
        BlockType block;
        if (bt == 0x40)
          block = BlockType();
        else if (bt >= 0x7b && bt <= 0x7f)
          block = BlockType(ValueType::from_bits(static_cast<uint32_t>(0x7f - bt)));
        else
          break;
        if (op == 0x04) {
          if (avail == 0 || st[sz - 1] != ValueType::i32()) break;
          --sz;
        }
        ++q;
        ctrls_.push_back(Frame{op == 0x02 ? Op::Block : op == 0x03 ? Op::Loop : Op::If, block,
                               block.is_value() ? block.value() : ValueType(), static_cast<uint32_t>(sz),
                               static_cast<uint32_t>(init_stack_.size()), false});
        height = sz;
        p = q;
        continue;
      }
      case Dispatch::BrIf: {
        uint32_t depth;
        if (!fast_u32(q, end, depth, noncanonical) || depth >= ctrls_.size() || avail == 0 ||
            st[sz - 1] != ValueType::i32())
          break;
        std::span<const ValueType> types = label_types(ctrls_[ctrls_.size() - 1 - depth]);
        if (!top_matches(types, 1)) break;
        // The values go on as of the label's types.
        --sz;
        std::copy(types.begin(), types.end(), st + sz - types.size());
        p = q;
        continue;
      }
      case Dispatch::Br: {
        uint32_t depth;
        if (!fast_u32(q, end, depth, noncanonical) || depth >= ctrls_.size()) break;
        if (!top_matches(label_types(ctrls_[ctrls_.size() - 1 - depth]), 0)) break;
        sz = height;
        ctrls_.back().unreachable = true;
        p = q;
        continue;
      }
      case Dispatch::Return:
        if (!top_matches(func_.results, 0)) break;
        sz = height;
        ctrls_.back().unreachable = true;
        p = q;
        continue;
      case Dispatch::Unreachable:
        sz = height;
        ctrls_.back().unreachable = true;
        p = q;
        continue;
      case Dispatch::Call: {
        uint32_t fi;
        if (!cached || !fast_u32(q, end, fi, noncanonical) || fi >= func_types_.size() || func_types_[fi] == kDead)
          break;
        FuncTypeView ft = cx_.module->func_type(TypeHandle(func_types_[fi]));
        if (!top_matches(ft.params, 0)) break;
        sz -= ft.params.size();
        for (ValueType t : ft.results) push(t);
        if (facts_->func_refs) facts_->func_refs->push_back(pack_func_ref(Op::Call, fi));
        p = q;
        continue;
      }
      case Dispatch::Drop:
        if (avail == 0) break;
        --sz;
        p = q;
        continue;
      case Dispatch::Select: {
        if (avail < 3 || st[sz - 1] != ValueType::i32()) break;
        ValueType a = st[sz - 2];
        if (a != st[sz - 3] || a.is_ref() || a.kind() == ValKind::Bottom) break;
        sz -= 2;
        p = q;
        continue;
      }
      case Dispatch::Plain:
        if (apply(fast.ops[op])) {
          p = q;
          continue;
        }
        break;
      case Dispatch::ConstLeb32:
      case Dispatch::ConstLeb64:
        if (q < end && !(*q & 0x80)) {
          ++q;  // one byte is always a valid and shortest form
        } else if (!fast_skip_signed(q, end, by_byte[op] == Dispatch::ConstLeb64 ? 64 : 32, noncanonical)) {
          break;
        }
        push(fast.ops[op].result);
        p = q;
        continue;
      case Dispatch::ConstFixed:
        if (static_cast<size_t>(end - q) < fast.ops[op].const_bytes) break;
        q += fast.ops[op].const_bytes;
        push(fast.ops[op].result);
        p = q;
        continue;
      case Dispatch::Load:
        if (memarg(q, fast.ops[op]) && apply(fast.ops[op])) {
          note_use(IndexSpace::Memory, 0);
          p = q;
          continue;
        }
        break;
      case Dispatch::Simd: {
        uint32_t code;
        if (!fast_u32(q, end, code, noncanonical) || code >= std::size(fast.simd)) break;
        const FastOp& f = fast.simd[code];
        bool ok = true;
        switch (f.kind) {
          case FastOp::Slow:
            ok = false;
            break;
          case FastOp::Plain:
            break;
          case FastOp::Const:
            if (static_cast<size_t>(end - q) < f.const_bytes) ok = false;
            q += f.const_bytes;
            break;
          case FastOp::Load:
            ok = memarg(q, f);
            break;
          case FastOp::LoadLane:
            ok = memarg(q, f) && q < end && *q < (16u >> f.natural);
            ++q;
            break;
          case FastOp::Lane:
            if (q == end || *q >= f.natural) ok = false;
            ++q;
            break;
          case FastOp::Shuffle:
            if (end - q < 16) {
              ok = false;
              break;
            }
            for (int k = 0; k < 16; ++k) ok &= q[k] < 32;
            q += 16;
            break;
        }
        if (ok && apply(f)) {
          if (f.kind == FastOp::Load || f.kind == FastOp::LoadLane) note_use(IndexSpace::Memory, 0);
          p = q;
          continue;
        }
        break;
      }
      case Dispatch::Slow:
        break;
    }
    vals_.resize(sz);
    r.seek(p);
    if (!decoder_.next(r, d)) return false;
    if (!instruction(r, d, done)) return false;
    note_uses(d);
    p = r.position();
    st = vals_.data();
    sz = vals_.size();
    cap = vals_.capacity();
    if (!done) height = ctrls_.back().height;
  }
  vals_.resize(sz);
  r.seek(p);
  if (!r.at_end()) return r.malformed("operators remaining after the end of the function");
  facts.canonical = !noncanonical && !r.noncanonical();
  return true;
}

void CodeValidator::begin_uses() {
  if (!facts_->uses) return;
  if (++use_generation_ == 0) {
    // The stamps wrapped around: start them again.
    for (std::vector<uint32_t>& stamps : use_stamps_) stamps.assign(stamps.size(), 0);
    use_generation_ = 1;
  }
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

bool CodeValidator::instruction(ByteReader& r, DecodedInstr& d, bool& done) {
  const OpInfo& info = op_info(d.op);
  const Immediates& imm = d.imm;
  if (info.sig != Sig::Special) {
    ValueType addr = ValueType::i32();
    switch (info.imm) {
      case ImmKind::MemArg:
      case ImmKind::AtomicMemArg:
      case ImmKind::MemArgLane:
      case ImmKind::Memory:
        if (!memory_access(r, d, addr)) return false;
        break;
      case ImmKind::MemoryInit:
        if (!memory_access(r, d, addr)) return false;
        [[fallthrough]];
      case ImmKind::Data:
        if (!data_segment(r, d, imm.index)) return false;
        break;
      case ImmKind::Elem:
        if (!elem_segment(r, d, imm.index)) return false;
        break;
      case ImmKind::Lane:
        if (imm.lane >= info.arg) return fail(r, d, "invalid lane index");
        break;
      case ImmKind::Shuffle:
        for (uint8_t lane : imm.bytes)
          if (lane >= 32) return fail(r, d, "invalid lane index");
        break;
      default:
        break;
    }
    const SigInfo& sig = sig_info(info.sig);
    for (int i = sig.param_count; i-- > 0;)
      if (!pop(r, d, sig_type(sig.params[i], addr))) return false;
    for (int i = 0; i < sig.result_count; ++i) push(sig_type(sig.results[i], addr));
    return true;
  }

  switch (d.op) {
    case Op::Unreachable:
      set_unreachable();
      return true;

    case Op::Block:
    case Op::Loop:
    case Op::Try:
      return check_block_type(r, d, imm.block) && push_frame(r, d, d.op, imm.block);

    case Op::If:
      return pop(r, d, ValueType::i32()) && check_block_type(r, d, imm.block) && push_frame(r, d, Op::If, imm.block);

    case Op::Else: {
      if (ctrls_.back().op != Op::If) return fail(r, d, "else without a matching if");
      if (!end_frame_values(r, d)) return false;
      Frame& f = ctrls_.back();
      reset_inits(f.init_height);
      f.op = Op::Else;
      f.unreachable = false;
      vals_.resize(f.height);
      push_values(params_of(f.type));
      return true;
    }

    case Op::End: {
      if (!end_frame_values(r, d)) return false;
      Frame& f = ctrls_.back();
      if (f.op == Op::If) {
        // An if without else passes its parameters through to its results;
        // that arm starts reachable whatever the then arm did.
        f.unreachable = false;
        push_values(params_of(f.type));
        if (!pop_values(r, d, results_of(f)) || vals_.size() != f.height)
          return fail(r, d, "type mismatch: if without else must produce its parameters");
      }
      Frame closed = f;
      ctrls_.pop_back();
      reset_inits(closed.init_height);
      if (ctrls_.empty()) {
        done = true;
        return true;
      }
      push_values(results_of(closed));
      return true;
    }

    case Op::Catch: {
      Op kind = ctrls_.back().op;
      if (kind != Op::Try && kind != Op::Catch) return fail(r, d, "catch without a matching try");
      if (!cx_.module->tag_live(TagHandle(imm.index))) return fail(r, d, "unknown tag " + std::to_string(imm.index));
      if (!end_frame_values(r, d)) return false;
      Frame& f = ctrls_.back();
      reset_inits(f.init_height);
      f.op = Op::Catch;
      f.unreachable = false;
      vals_.resize(f.height);
      push_values(cx_.module->func_type(cx_.module->tag(TagHandle(imm.index)).type).params);
      return true;
    }

    case Op::CatchAll: {
      Op kind = ctrls_.back().op;
      if (kind != Op::Try && kind != Op::Catch) return fail(r, d, "catch_all without a matching try");
      if (!end_frame_values(r, d)) return false;
      Frame& f = ctrls_.back();
      reset_inits(f.init_height);
      f.op = Op::CatchAll;
      f.unreachable = false;
      vals_.resize(f.height);
      return true;
    }

    case Op::Delegate: {
      if (ctrls_.back().op != Op::Try) return fail(r, d, "delegate without a matching try");
      if (!end_frame_values(r, d)) return false;
      Frame closed = ctrls_.back();
      ctrls_.pop_back();
      reset_inits(closed.init_height);
      if (ctrls_.empty() || imm.index >= ctrls_.size())
        return fail(r, d, "unknown label " + std::to_string(imm.index));
      push_values(results_of(closed));
      return true;
    }

    case Op::Rethrow: {
      Frame* f = nullptr;
      if (!label(r, d, imm.index, f)) return false;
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
        bool ok = want.size() == tag_params.size() + (with_ref ? 1 : 0);
        for (size_t i = 0; ok && i < tag_params.size(); ++i) ok = subtype(tag_params[i], want[i]);
        if (ok && with_ref) ok = subtype(exnref_nonnull(), want.back());
        if (!ok) return fail(r, d, "type mismatch: catch clause does not match its label");
      }
      return push_frame(r, d, Op::TryTable, imm.block);
    }

    case Op::Br: {
      Frame* f = nullptr;
      if (!label(r, d, imm.index, f)) return false;
      if (!pop_values(r, d, label_types(*f))) return false;
      set_unreachable();
      return true;
    }

    case Op::BrIf: {
      Frame* f = nullptr;
      if (!pop(r, d, ValueType::i32()) || !label(r, d, imm.index, f)) return false;
      std::span<const ValueType> types = label_types(*f);
      if (!pop_values(r, d, types)) return false;
      push_values(types);
      return true;
    }

    case Op::BrTable: {
      if (!pop(r, d, ValueType::i32())) return false;
      Frame* def = nullptr;
      if (!label(r, d, imm.labels.back(), def)) return false;
      size_t arity = label_types(*def).size();
      for (size_t i = 0; i + 1 < imm.labels.size(); ++i) {
        Frame* f = nullptr;
        if (!label(r, d, imm.labels[i], f)) return false;
        std::span<const ValueType> types = label_types(*f);
        if (types.size() != arity) return fail(r, d, "type mismatch: br_table targets have different arities");
        // Pop with the target's types, then put back what was there.
        popped_.clear();
        for (size_t k = types.size(); k-- > 0;) {
          ValueType actual;
          if (!pop_actual(r, d, types[k], actual)) return false;
          popped_.push_back(actual);
        }
        for (size_t k = popped_.size(); k-- > 0;) push(popped_[k]);
      }
      if (!pop_values(r, d, label_types(*def))) return false;
      set_unreachable();
      return true;
    }

    case Op::Return:
      if (!pop_values(r, d, func_.results)) return false;
      set_unreachable();
      return true;

    case Op::Call:
    case Op::ReturnCall: {
      if (!cx_.module->function_live(FuncHandle(imm.index)))
        return fail(r, d, "unknown function " + std::to_string(imm.index));
      if (facts_ && facts_->func_refs) facts_->func_refs->push_back(pack_func_ref(d.op, imm.index));
      return call(r, d, cx_.module->func_type(cx_.module->function_type(FuncHandle(imm.index))),
                  d.op == Op::ReturnCall);
    }

    case Op::CallIndirect:
    case Op::ReturnCallIndirect: {
      const Table* table = nullptr;
      if (!table_of(r, d, imm.index2, table)) return false;
      if (!subtype(table->elem, ValueType::funcref())) return fail(r, d, "type mismatch: table is not a function table");
      FuncTypeView ft;
      if (!func_sig(r, d, TypeHandle(imm.index), ft)) return false;
      if (!pop(r, d, table->limits.is64 ? ValueType::i64() : ValueType::i32())) return false;
      return call(r, d, ft, d.op == Op::ReturnCallIndirect);
    }

    case Op::CallRef:
    case Op::ReturnCallRef: {
      FuncTypeView ft;
      if (!func_sig(r, d, TypeHandle(imm.index), ft)) return false;
      if (!pop(r, d, ValueType::ref(HeapType(TypeHandle(imm.index)), true))) return false;
      return call(r, d, ft, d.op == Op::ReturnCallRef);
    }

    case Op::Drop: {
      ValueType t;
      return pop_any(r, d, t);
    }

    case Op::Select: {
      ValueType a, b;
      if (!pop(r, d, ValueType::i32()) || !pop_any(r, d, a) || !pop_any(r, d, b)) return false;
      if ((a.is_ref() || b.is_ref()) && cx_.reference_selects) {
        ValueType t = a.kind() == ValKind::Bottom ? b : b.kind() == ValKind::Bottom ? a : subtype(a, b) ? b : a;
        if (!subtype(a, t) || !subtype(b, t)) return mismatch(r, d, b, a);
        cx_.reference_selects->emplace_back(d.offset, t);
        push(t);
        return true;
      }
      if (a.is_ref() || b.is_ref()) return fail(r, d, "type mismatch: select without a type needs numeric operands");
      if (a.kind() == ValKind::Bottom) a = b;
      else if (b.kind() != ValKind::Bottom && a != b) return mismatch(r, d, b, a);
      push(a);
      return true;
    }

    case Op::SelectT: {
      if (d.select_arity != 1) return fail(r, d, "invalid result arity");
      if (!valid_value_type(r, d, imm.type)) return false;
      if (!pop(r, d, ValueType::i32()) || !pop(r, d, imm.type) || !pop(r, d, imm.type)) return false;
      push(imm.type);
      return true;
    }

    case Op::LocalGet:
    case Op::LocalSet:
    case Op::LocalTee: {
      if (imm.index >= locals_.size()) return fail(r, d, "unknown local " + std::to_string(imm.index));
      ValueType t = locals_[imm.index];
      if (d.op == Op::LocalGet) {
        if (!local_init_.empty() && !local_init_[imm.index])
          return fail(r, d, "uninitialized local " + std::to_string(imm.index));
        push(t);
        return true;
      }
      if (!pop(r, d, t)) return false;
      mark_init(imm.index);
      if (d.op == Op::LocalTee) push(t);
      return true;
    }

    case Op::GlobalGet:
    case Op::GlobalSet: {
      if (!cx_.module->global_live(GlobalHandle(imm.index)))
        return fail(r, d, "unknown global " + std::to_string(imm.index));
      const Global& g = cx_.module->global(GlobalHandle(imm.index));
      if (d.op == Op::GlobalGet) {
        push(g.type);
        return true;
      }
      if (!g.is_mutable) return fail(r, d, "global is immutable");
      return pop(r, d, g.type);
    }

    case Op::TableGet:
    case Op::TableSet:
    case Op::TableSize:
    case Op::TableGrow:
    case Op::TableFill: {
      const Table* table = nullptr;
      if (!table_of(r, d, imm.index, table)) return false;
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
      if (!table_of(r, d, imm.index2, table)) return false;
      if (!cx_.module->elem_live(ElemHandle(imm.index)))
        return fail(r, d, "unknown element segment " + std::to_string(imm.index));
      if (!subtype(cx_.module->elem(ElemHandle(imm.index)).type, table->elem))
        return fail(r, d, "type mismatch: element segment does not fit the table");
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
      ValueType n = (dst->limits.is64 && src->limits.is64) ? ValueType::i64() : ValueType::i32();
      return pop(r, d, n) && pop(r, d, a2) && pop(r, d, a1);
    }

    case Op::MemoryCopy: {
      for (uint32_t m : {imm.index, imm.index2})
        if (!cx_.module->memory_live(MemoryHandle(m))) return fail(r, d, "unknown memory " + std::to_string(m));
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
      if (!in_const_ && !cx_.after_read && (!cx_.refs || imm.index >= cx_.refs->size() || !(*cx_.refs)[imm.index]))
        return fail(r, d, "undeclared function reference " + std::to_string(imm.index));
      if (facts_) {
        facts_->has_ref_func = true;
        if (facts_->func_refs) facts_->func_refs->push_back(pack_func_ref(Op::RefFunc, imm.index));
      }
      // A reference to a function of the module, or to one imported with an
      // exact type, is exact.
      const Function& fn = cx_.module->function(f);
      bool exact = cx_.features.has(Feature::CustomDescriptors) && (fn.exact_import || !cx_.module->is_imported(f));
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
        if (!pop_values(r, d, types)) return false;
        push_values(types);
        push(t.as_nullable(false));
        return true;
      }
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
  ValueType branch = on_fail ? rest : to;
  if (!subtype(branch, types.back())) return mismatch(r, d, types.back(), branch);
  std::span<const ValueType> others = types.first(types.size() - 1);
  if (!pop_values(r, d, others)) return false;
  push_values(others);
  push(on_fail ? to : rest);
  return true;
}

bool CodeValidator::typed_by_immediates(ByteReader& r, const DecodedInstr& d) {
  std::optional<InstrTypeError> e = immediate_types(*cx_.module, d.op, d.imm, cx_.features, cx_.data_count,
                                                    cx_.after_read, immediate_types_);
  if (e) {
    if (e->malformed)
      return r.fail_at(WasmErrorKind::Malformed, d.offset, std::string(mnemonic(d.op)) + ": " + e->what);
    return fail(r, d, e->what);
  }
  const std::vector<TypeRun>& params = immediate_types_.params;
  ValueType bottom_operand;  // the operand at the bottom, as it was on the stack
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
      result = result.as_nullable(bottom_operand.kind() != ValKind::Bottom && bottom_operand.nullable());
    } else if (d.op == Op::RefGetDesc) {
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

void CodeValidator::begin_const() {
  vals_.clear();
  ctrls_.clear();
  init_stack_.clear();
  local_init_.clear();
  locals_ = {};
  facts_ = nullptr;
  in_const_ = true;
  ctrls_.push_back(Frame{Op::Nop, BlockType(), ValueType(), 0, 0, false});
}

bool CodeValidator::const_instr(ByteReader& r, DecodedInstr& d, uint32_t global_limit) {
  if (!constant_instr(d.op)) return fail(r, d, "constant expression required");
  if (d.op == Op::GlobalGet) {
    // Only imported and earlier globals, and only immutable ones.
    if (d.imm.index >= global_limit || !cx_.module->global_live(GlobalHandle(d.imm.index)))
      return fail(r, d, "unknown global " + std::to_string(d.imm.index));
    if (cx_.module->global(GlobalHandle(d.imm.index)).is_mutable) return fail(r, d, "constant expression required");
  }
  bool done = false;
  return instruction(r, d, done);
}

}  // namespace zarvane::wasm
