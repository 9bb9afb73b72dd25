// Validation of function bodies and constant expressions in one forward pass
// over their encoding, with an operand stack and a control stack (the
// algorithm of the WebAssembly specification's appendix). Used by the module
// reader for every body, and for bodies changed after reading (encoded again
// with handle ids as indices).
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "zarvane/wasm/decoder.h"
#include "zarvane/wasm/index_space.h"
#include "zarvane/wasm/instr_types.h"
#include "zarvane/wasm/module.h"
#include "zarvane/wasm/subtyping.h"

namespace zarvane::wasm {

struct CodeContext {
  const WasmModule* module = nullptr;
  // Functions that ref.func may name (declared outside function bodies), by
  // handle id.
  const std::vector<bool>* refs = nullptr;
  // The data count section's value, when the module has one.
  std::optional<uint32_t> data_count;
  // Validating a function after reading: every function counts as declared
  // for ref.func (the writer declares what code names), and data segments
  // must be live items of the module.
  bool after_read = false;
  // When set, an untyped select over references is accepted, typed with
  // its operands' type, and noted here (instruction offset, type), so that
  // the caller can give it that type explicitly.
  std::vector<std::pair<uint32_t, ValueType>>* reference_selects = nullptr;
  // What the code may use.
  FeatureSet features = FeatureSet::all();
  // Whether the validator reads the immediates of the common instructions
  // itself, straight from the bytes. Without, every instruction is decoded
  // by InstrDecoder first. The typing rules are the same either way, and so
  // must be every verdict, message and offset (checked by the conformance
  // suite and the fuzzer through ReadOptions).
  bool direct_decoding = true;
};

// What the validator learnt about a body besides its validity.
struct BodyFacts {
  bool has_ref_func = false;
  bool canonical = false;        // every LEB128 value has its shortest form
  // When set, every call, return_call and ref.func is appended in code
  // order, packed by pack_func_ref (module.h), so that later stages learn
  // which functions a body names without decoding it again.
  FactList* func_refs = nullptr;
  // When set, every table, memory, global, type, tag, element and data
  // segment the body names is appended once, packed by pack_use (module.h),
  // so that unused-item removal needs no decoding either.
  std::vector<uint32_t>* uses = nullptr;
};

// The operand stack: a plain growable array whose push checks its capacity
// inline (std::vector's growth path is not inlined into the hot loop).
class ValueStack {
 public:
  ValueStack() { grow(256); }
  ValueStack(const ValueStack&) = delete;
  ValueStack& operator=(const ValueStack&) = delete;

  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  // One past the last operand the capacity holds.
  ValueType* limit() const { return limit_; }
  ValueType* data() { return data_; }
  void reserve(size_t n) {
    if (n > capacity_) grow(n);
  }
  bool empty() const { return size_ == 0; }
  ValueType back() const { return data_[size_ - 1]; }
  ValueType& operator[](size_t i) { return data_[i]; }
  ValueType operator[](size_t i) const { return data_[i]; }
#if defined(__GNUC__)
  __attribute__((always_inline))
#endif
  void push_back(ValueType t) {
    if (size_ == capacity_) [[unlikely]]
      grow(capacity_ * 2);
    data_[size_++] = t;
  }
  void pop_back() { --size_; }
  void clear() { size_ = 0; }
  // Only ever shrinks, or grows into values that are set right after.
  void resize(size_t n) {
    if (n > capacity_) grow(n * 2);
    size_ = n;
  }

 private:
#if defined(__GNUC__)
  __attribute__((noinline))
#endif
  void grow(size_t capacity) {
    buffer_.resize(capacity);
    data_ = buffer_.data();
    capacity_ = capacity;
    limit_ = data_ + capacity;
  }

  std::vector<ValueType> buffer_;
  ValueType* data_ = nullptr;
  ValueType* limit_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

#if defined(__GNUC__)
#define ZARVANE_VALIDATOR_INLINE inline __attribute__((always_inline))
#define ZARVANE_VALIDATOR_COLD __attribute__((noinline, cold))
#else
#define ZARVANE_VALIDATOR_INLINE inline
#define ZARVANE_VALIDATOR_COLD
#endif

// The rule of an instruction, taken from the instruction table
// (code_validator.cpp).
struct ValidatorOpRule;
enum class ValidatorRule : uint8_t;

class CodeValidator {
 public:
  explicit CodeValidator(const CodeContext& context);
  ~CodeValidator();
  CodeValidator(const CodeValidator&) = delete;
  CodeValidator& operator=(const CodeValidator&) = delete;

  // Validates the instructions of a body (from after its local declarations
  // to its final end, which must be the reader's last byte). `locals` are
  // the types of the parameters and declared locals, in index order.
  // `function` is the function's index, for messages.
  bool validate_body(ByteReader& r, uint32_t function, TypeHandle type, std::span<const ValueType> locals,
                     BodyFacts& facts);

  // Validates a constant expression up to and including its end, which must
  // leave one value of a subtype of `expected`. Globals with ids below
  // `global_limit` may be read (they must be immutable). Calls
  // on_ref_func(FuncHandle) for each ref.func.
  template <class OnRefFunc>
  bool validate_const(ByteReader& r, ValueType expected, uint32_t global_limit, ConstExpr& out,
                      OnRefFunc&& on_ref_func);

  // The error of the last failure (the reader's error).
  WasmError error(const ByteReader& r) const { return r.error(function_); }

 private:
  struct Frame {
    Op op;            // Block, Loop, If, Else, Try, Catch, CatchAll, TryTable, or Nop for the function
    BlockType type;
    ValueType single;  // the result of a one-value block type
    uint32_t height;   // operand stack height at entry (after the parameters were popped)
    uint32_t init_height;
    bool unreachable;
  };

  // The instruction loop. With `kDirect` the common instructions are read
  // straight from the bytes, the others decoded by the decoder; without,
  // the decoder decodes every instruction.
  template <bool kDirect>
  bool body_loop(ByteReader& r);
  // The state the instruction loop keeps in registers: the read position
  // and the operand stack. Its primitives do the common cases; for the
  // others they hand the state back to the members and call the general
  // primitives below.
  struct Hot;
  // Types one instruction: the rules of every instruction, once. With
  // `kDirect` the opcode has been read and the rule reads the immediates;
  // without, `d` holds the decoded instruction. `start` is the opcode's
  // first byte. `which` is the rule's rule: the instruction loop gives it
  // as a constant, so that each of its copies of this is one rule alone.
  // False stops the loop: at an error, or when the function's end closed
  // its frame (then closed_ is set).
  template <bool kDirect>
  ZARVANE_VALIDATOR_INLINE bool step(Hot& h, DecodedInstr& d, const ValidatorOpRule& rule, const uint8_t* start,
                                     ValidatorRule which);
  // Types a decoded instruction (the decoder's path, constant expressions,
  // and what the direct path leaves to the decoder).
  bool instruction(ByteReader& r, DecodedInstr& d, bool& done);
  // The rules of the less common instructions, on a decoded instruction.
  bool other_instruction(ByteReader& r, DecodedInstr& d);

  // Checks that an instruction may stand in a constant expression, then
  // types it like any other.
  bool const_instr(ByteReader& r, DecodedInstr& d, uint32_t global_limit);
  void begin_const();

  // Block type views; spans into a frame are valid until ctrls_ changes.
  std::span<const ValueType> params_of(BlockType bt) const {
    return bt.is_func() ? func_type(bt.func_type()).params : std::span<const ValueType>();
  }
  std::span<const ValueType> results_of(const Frame& f) const {
    if (f.type.is_func()) return func_type(f.type.func_type()).results;
    if (f.type.is_value()) return {&f.single, 1};
    return {};
  }
  std::span<const ValueType> label_types(const Frame& f) const {
    return f.op == Op::Loop ? params_of(f.type) : results_of(f);
  }

  // Sets the opcode and offset of the instruction the direct loop is at
  // (which it does not keep in `d`); without the loop, `d` has them.
  void locate(DecodedInstr& d) const;
  ZARVANE_VALIDATOR_COLD bool fail(ByteReader& r, const DecodedInstr& d, std::string what);
  ZARVANE_VALIDATOR_COLD bool mismatch(ByteReader& r, const DecodedInstr& d, ValueType expected, ValueType found);
  ZARVANE_VALIDATOR_COLD bool underflow(ByteReader& r, const DecodedInstr& d, ValueType expected);

  // The stack primitives on the members' state (the instruction loop has
  // the same on its state in registers, see Hot). Each does the common
  // case inline (operands of exactly the expected types above the frame's
  // base) and leaves the rest to its general case out of line: an
  // unreachable stack's bottom, subtyping, and the errors.
  ZARVANE_VALIDATOR_INLINE void push(ValueType t) { vals_.push_back(t); }
  ZARVANE_VALIDATOR_INLINE bool pop(ByteReader& r, const DecodedInstr& d, ValueType expected) {
    size_t n = vals_.size();
    if (n > height_ && vals_[n - 1] == expected) [[likely]] {
      vals_.pop_back();
      return true;
    }
    return pop_general(r, d, expected);
  }
  ZARVANE_VALIDATOR_INLINE bool pop_any(ByteReader& r, const DecodedInstr& d, ValueType& out) {
    size_t n = vals_.size();
    if (n > height_) [[likely]] {
      out = vals_[n - 1];
      vals_.pop_back();
      return true;
    }
    return pop_any_general(r, d, out);
  }
  ZARVANE_VALIDATOR_INLINE bool pop_values(ByteReader& r, const DecodedInstr& d, std::span<const ValueType> types) {
    size_t n = vals_.size(), k = types.size();
    if (n - height_ >= k) [[likely]] {
      const ValueType* top = vals_.data() + (n - k);
      bool same = true;
      for (size_t i = 0; i < k; ++i) same &= top[i] == types[i];
      if (same) [[likely]] {
        vals_.resize(n - k);
        return true;
      }
    }
    return pop_values_general(r, d, types);
  }
  ZARVANE_VALIDATOR_INLINE void push_values(std::span<const ValueType> types) {
    for (ValueType t : types) vals_.push_back(t);
  }
  bool pop_general(ByteReader& r, const DecodedInstr& d, ValueType expected);
  bool pop_any_general(ByteReader& r, const DecodedInstr& d, ValueType& out);
  bool pop_values_general(ByteReader& r, const DecodedInstr& d, std::span<const ValueType> types);
  // Pops like pop() and tells what was popped (bottom below an unreachable
  // frame's base).
  bool pop_actual(ByteReader& r, const DecodedInstr& d, ValueType expected, ValueType& actual);
  // Pops `count` operands of one type (array.new_fixed), in time bounded by
  // the operands there are.
  bool pop_repeated(ByteReader& r, const DecodedInstr& d, ValueType type, uint32_t count);
  // Pops a reference (the bottom reference when the stack is unknown).
  bool pop_ref(ByteReader& r, const DecodedInstr& d, ValueType& out);
  // The operands and results of an instruction with a signature of the
  // table; `addr` stands for its memory's address type.
  bool signature_general(ByteReader& r, const DecodedInstr& d, Sig sig, ValueType addr);
  void set_unreachable() {
    vals_.resize(height_);
    ctrls_.back().unreachable = true;
  }
  ZARVANE_VALIDATOR_INLINE bool check_block_type(ByteReader& r, const DecodedInstr& d, BlockType bt) {
    if (!bt.is_func() && !(bt.is_value() && bt.value().is_ref())) return true;
    return check_block_type_general(r, d, bt);
  }
  bool check_block_type_general(ByteReader& r, const DecodedInstr& d, BlockType bt);
  ZARVANE_VALIDATOR_INLINE bool push_frame(ByteReader& r, const DecodedInstr& d, Op op, BlockType bt) {
    std::span<const ValueType> params = params_of(bt);
    if (!pop_values(r, d, params)) return false;
    height_ = vals_.size();
    ctrls_.push_back(Frame{op, bt, bt.is_value() ? bt.value() : ValueType(), static_cast<uint32_t>(height_),
                           static_cast<uint32_t>(init_stack_.size()), false});
    push_values(params);
    return true;
  }
  ZARVANE_VALIDATOR_INLINE void pop_frame() {
    ctrls_.pop_back();
    height_ = ctrls_.empty() ? 0 : ctrls_.back().height;
  }
  bool end_frame_values(ByteReader& r, const DecodedInstr& d);
  // The innermost frame, a try's, goes on with a handler of kind `op`
  // (catch or catch_all), from the try's height with nothing unreachable.
  void begin_handler(Op op) {
    Frame& f = ctrls_.back();
    reset_inits(f.init_height);
    f.op = op;
    f.unreachable = false;
    vals_.resize(f.height);
  }
  ZARVANE_VALIDATOR_INLINE bool label(ByteReader& r, const DecodedInstr& d, uint32_t depth, Frame*& out) {
    if (depth < ctrls_.size()) [[likely]] {
      out = &ctrls_[ctrls_.size() - 1 - depth];
      return true;
    }
    return fail(r, d, "unknown label " + std::to_string(depth));
  }
  // The memory an access names: its address type, after checking the
  // memory, the alignment, the offset and the lane.
  ZARVANE_VALIDATOR_INLINE bool memory_access(ByteReader& r, const DecodedInstr& d, Op op, ImmKind kind,
                                              uint8_t natural, ValueType& addr) {
    if (kind == ImmKind::MemArg && d.imm.index == 0 && mem0_32_ && d.imm.align <= natural &&
        d.imm.value <= UINT32_MAX) [[likely]] {
      addr = ValueType::i32();
      return true;
    }
    return memory_access_general(r, d, op, addr);
  }
  bool memory_access_general(ByteReader& r, const DecodedInstr& d, Op op, ValueType& addr);
  bool table_of(ByteReader& r, const DecodedInstr& d, uint32_t index, const Table*& out);
  bool func_sig(ByteReader& r, const DecodedInstr& d, TypeHandle t, FuncTypeView& out);
  // The arguments of a call (the callee operand already popped); a tail
  // call ends the block.
  ZARVANE_VALIDATOR_INLINE bool call(ByteReader& r, const DecodedInstr& d, FuncTypeView callee, bool tail) {
    if (tail && !tail_results(r, d, callee)) return false;
    if (!pop_values(r, d, callee.params)) return false;
    if (tail)
      set_unreachable();
    else
      push_values(callee.results);
    return true;
  }
  bool tail_results(ByteReader& r, const DecodedInstr& d, FuncTypeView callee);
  bool valid_value_type(ByteReader& r, const DecodedInstr& d, ValueType t);
  bool data_segment(ByteReader& r, const DecodedInstr& d, uint32_t index);
  bool elem_segment(ByteReader& r, const DecodedInstr& d, uint32_t index);
  // The type a concrete heap type of a descriptor cast has as descriptor.
  bool descriptor_of(ByteReader& r, const DecodedInstr& d, HeapType target, TypeHandle& out);
  // Structs, arrays, i31, casts and conversions: typed by instr_types.h.
  bool typed_by_immediates(ByteReader& r, const DecodedInstr& d);
  bool br_on_cast(ByteReader& r, const DecodedInstr& d);
  bool select_references(ByteReader& r, const DecodedInstr& d, ValueType a, ValueType b);
  bool subtype(ValueType a, ValueType b) const {
    return a == b || is_subtype(*cx_.module, a, b);
  }
  ValueType sig_type(SigType s, ValueType addr) const;
  // The type of a function by index; invalid when there is no such function.
  ZARVANE_VALIDATOR_INLINE TypeHandle callee_type(uint32_t index) const;

  ZARVANE_VALIDATOR_INLINE void mark_init(uint32_t local) {
    if (init_flags_ && !init_flags_[local]) [[unlikely]] {
      init_flags_[local] = 1;
      init_stack_.push_back(local);
    }
  }
  void reset_inits(uint32_t height) {
    while (init_stack_.size() > height) {
      init_flags_[init_stack_.back()] = 0;
      init_stack_.pop_back();
    }
  }

  const CodeContext& cx_;
  InstrDecoder decoder_;
  ValueStack vals_;
  size_t height_ = 0;  // the innermost frame's height
  std::vector<Frame> ctrls_;
  std::span<const ValueType> locals_;
  FuncTypeView func_;
  uint32_t function_ = 0;
  BodyFacts* facts_ = nullptr;
  FactList* func_refs_ = nullptr;  // facts_->func_refs, when facts_ is set
  // While the direct loop runs: its instruction's first byte, and the
  // address of offset 0.
  const uint8_t* const* direct_start_ = nullptr;
  uintptr_t direct_origin_ = 0;
  bool in_const_ = false;  // typing a constant expression
  bool closed_ = false;    // the end of the function (or expression) was typed
  bool mem0_32_ = false;   // memory 0 exists, with 32-bit addresses
  // Initialisation of non-defaultable locals: flags (empty when the function
  // has none) and the locals set since each frame began.
  std::vector<uint8_t> local_init_;
  uint8_t* init_flags_ = nullptr;  // local_init_'s, or null when it is empty
  std::vector<uint32_t> init_stack_;
  std::vector<ValueType> popped_;
  InstrTypes immediate_types_;

  // Per-module facts about functions and globals while reading (after
  // reading, the module can change between bodies and is asked directly).
  static constexpr uint32_t kDead = UINT32_MAX;
  struct GlobalFacts {
    ValueType type;
    bool live = false;
    bool is_mutable = false;
  };
  bool cached_ = false;
  std::vector<uint32_t> func_types_;  // function handle id -> type id
  std::vector<GlobalFacts> globals_;
  std::vector<FuncTypeView> func_views_;  // type id -> its signature (empty unless a function type)
  // The signature of a function type.
  ZARVANE_VALIDATOR_INLINE FuncTypeView func_type(TypeHandle t) const {
    return cached_ ? func_views_[t.id] : cx_.module->func_type(t);
  }
  // The facts of a global by index; not live when there is no such global.
  ZARVANE_VALIDATOR_INLINE GlobalFacts global_facts(uint32_t index) const;

  // Use facts: each item noted once per body (stamped with the body's
  // generation), for the spaces pack_use knows.
  void begin_uses();
  ZARVANE_VALIDATOR_INLINE void note_use(IndexSpace space, uint32_t id) {
    if (!facts_ || !facts_->uses) return;
    const std::vector<uint32_t>& stamps = use_stamps_[static_cast<uint32_t>(space)];
    if (id < stamps.size() && stamps[id] == use_generation_) [[likely]] return;
    note_new_use(space, id);
  }
  void note_new_use(IndexSpace space, uint32_t id);
  void note_uses(const DecodedInstr& d);
  std::vector<uint32_t> use_stamps_[kIndexSpaceCount];
  uint32_t use_generation_ = 0;
  bool memory0_noted_ = true;  // memory 0 needs noting no more in this body
};

template <class OnRefFunc>
bool CodeValidator::validate_const(ByteReader& r, ValueType expected, uint32_t global_limit, ConstExpr& out,
                                   OnRefFunc&& on_ref_func) {
  begin_const();
  DecodedInstr d;
  uint32_t start = r.offset();
  while (true) {
    if (!decoder_.next(r, d)) return false;
    if (d.op == Op::End) break;
    if (!const_instr(r, d, global_limit)) return false;
    if (d.op == Op::RefFunc) on_ref_func(FuncHandle(d.imm.index));
    const ImmKind kind = op_info(d.op).imm;
    ConstInstr ci{d.op, d.imm.index, is_index_pair(kind) ? d.imm.index2 : d.imm.value, 0};
    if (d.op == Op::V128Const) {
      std::memcpy(&ci.value, d.imm.bytes, 8);
      std::memcpy(&ci.high, d.imm.bytes + 8, 8);
    } else if (d.op == Op::RefNull) {
      ci.index = d.imm.type.heap().bits();
    }
    out.push_back(ci);
  }
  in_const_ = false;
  if (vals_.size() != 1)
    return r.fail_at(WasmErrorKind::Invalid, start, "type mismatch: constant expression must produce one value");
  if (!subtype(vals_[0], expected))
    return r.fail_at(WasmErrorKind::Invalid, start,
                     "type mismatch: constant expression of type " + to_string(vals_[0]) + ", expected " +
                         to_string(expected));
  return true;
}

}  // namespace zarvane::wasm
