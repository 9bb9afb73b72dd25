// The body printer: walks the tree in code order with an explicit stack (no
// recursion, so deeply nested bodies print too) and formats each
// instruction's immediates from the instruction table.
#include "zarvane/wasm/printer.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <vector>

#include "encoder.h"
#include "zarvane/wasm/index_space.h"
#include "zarvane/wasm/module.h"
#include "zarvane/wasm/walk.h"

namespace zarvane::wasm {

namespace {

// Lines nested deeper than this share one indentation of 200 spaces, which keeps the output for
// very deep bodies from growing with the square of the depth.
constexpr uint32_t kMaxIndent = 100;
// Stands in for a level when a sequence is not on the stack of open ones.
constexpr uint32_t kNotOpen = UINT32_MAX;

void append_uint(std::string& out, uint64_t v) {
  // The longest results are 20 characters, for UINT64_MAX here and for INT64_MIN in append_int, so
  // to_chars cannot run out of room and its error code needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_int(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_hex(std::string& out, uint64_t v, int min_digits) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
  out += "0x";
  // Pads with zeros after the prefix: 0x2a with min_digits 8 gives 0x0000002a. With min_digits 0
  // the digits stand as they are.
  for (int n = static_cast<int>(r.ptr - buf); n < min_digits; ++n) out += '0';
  out.append(buf, r.ptr);
}

void append_item(std::string& out, const char* prefix, uint32_t id) {
  out += ' ';
  out += prefix;
  append_uint(out, id);
}

// NaN and infinity by their bits; everything else in the shortest decimal
// form that parses back to the same value.
template <class Float, class Bits>
void append_float(std::string& out, Bits bits, int mantissa_bits) {
  // All ones without the sign bit, cut down to the bits above the mantissa. For a float with 23
  // mantissa bits that is 0x7fffffff & 0xff800000 = 0x7f800000.
  const Bits exponent_mask = static_cast<Bits>(~Bits{0} >> 1) & static_cast<Bits>(~Bits{0} << mantissa_bits);
  const Bits mantissa_mask = static_cast<Bits>((Bits{1} << mantissa_bits) - 1);
  const Bits sign = static_cast<Bits>(Bits{1} << (sizeof(Bits) * 8 - 1));
  if ((bits & exponent_mask) == exponent_mask) {
    if (bits & sign) out += '-';
    // The payload tells the special values apart. For a float, 0xff800000 has payload 0 and prints
    // -inf, 0x7fc00000 has just the top mantissa bit and prints nan, and 0x7fa00000 prints
    // nan:0x200000 so that its bits are not lost.
    Bits payload = bits & mantissa_mask;
    if (payload == 0) {
      out += "inf";
    } else if (payload == Bits{1} << (mantissa_bits - 1)) {
      out += "nan";
    } else {
      out += "nan:";
      append_hex(out, payload, 0);
    }
    return;
  }
  // NaNs were handled above from the integer bits, so none passes through a floating-point
  // variable, where its payload might not survive. Negative zero does come here and prints as -0.
  Float f;
  std::memcpy(&f, &bits, sizeof f);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  out.append(buf, r.ptr);
}

void append_heap(std::string& out, HeapType h) {
  if (h.concrete()) {
    if (h.exact()) out += "(exact ";
    out += "$t";
    append_uint(out, h.type().id);
    if (h.exact()) out += ')';
  } else {
    out += to_string(h);
  }
}

void append_type(std::string& out, ValueType t) {
  // Nullable references to abstract heap types go to to_string below. The others are spelled out
  // here, so that a concrete type shows its $t id: type 3 gives (ref null $t3), or (ref (exact
  // $t3)) when it is exact and not nullable.
  if (t.is_ref() && (t.heap().concrete() || !t.nullable())) {
    out += t.nullable() ? "(ref null " : "(ref ";
    append_heap(out, t.heap());
    out += ')';
    return;
  }
  out += to_string(t);
}

void append_block_type(std::string& out, BlockType b) {
  // A block type that is neither a value nor a function type adds nothing to the line.
  if (b.is_value()) {
    out += " (result ";
    append_type(out, b.value());
    out += ')';
  } else if (b.is_func()) {
    // append_item supplies the leading space, so the prefix carries the parenthesis, as in " (type
    // $t5)".
    append_item(out, "(type $t", b.func_type().id);
    out += ')';
  }
}

// How labels and locals are named: as depths and function indices within a
// function, as handles without one.
class Naming {
 public:
  virtual ~Naming() = default;
  // Both naming methods write their own leading space, so callers append them straight after the
  // mnemonic or the previous operand.
  virtual void label(std::string& out, SeqHandle target) = 0;
  virtual void local(std::string& out, LocalHandle l) = 0;
  // Whether the instruction's line shows the sequences it owns and the
  // legacy try's clauses, which print_function shows as lines of their own.
  virtual bool inline_structure() const { return false; }
  void owned(std::string& out, SeqHandle s) {
    if (!inline_structure()) return;
    out += " ;; seq";
    append_uint(out, s.id);
  }
};

// Needs no walk and no enclosing function, which lets a single instruction be printed alone. A
// branch to sequence 7 reads seq7, whatever its depth.
class HandleNaming : public Naming {
 public:
  void label(std::string& out, SeqHandle target) override {
    out += " seq";
    append_uint(out, target.id);
  }
  void local(std::string& out, LocalHandle l) override { append_item(out, "$l", l.id); }
  bool inline_structure() const override { return true; }
};

// An index of a module-level space in the text form ($f3, $t1, ...); a
// field as its number.
void append_index(std::string& out, IndexSpace space, uint32_t id) {
  switch (space) {
    case IndexSpace::Func: append_item(out, "$f", id); return;
    case IndexSpace::Table: append_item(out, "$tab", id); return;
    case IndexSpace::Memory: append_item(out, "$m", id); return;
    case IndexSpace::Global: append_item(out, "$g", id); return;
    case IndexSpace::Type: append_item(out, "$t", id); return;
    case IndexSpace::Tag: append_item(out, "$tag", id); return;
    case IndexSpace::Data: append_item(out, "$d", id); return;
    case IndexSpace::Elem: append_item(out, "$e", id); return;
    case IndexSpace::Local:
    case IndexSpace::Label:
    case IndexSpace::Field:
      out += ' ';
      append_uint(out, id);
      return;
  }
}

void append_memarg(std::string& out, const OpInfo& info, const Immediates& imm) {
  // Parts equal to their default are left out: memory 0, offset 0, and the alignment that the
  // instruction table gives for this opcode.
  if (imm.index != 0) append_item(out, "$m", imm.index);
  if (imm.value != 0) {
    out += " offset=";
    append_uint(out, imm.value);
  }
  if (imm.align != info.arg) {
    out += " align=";
    // The alignment is held as a power of two, so 3 prints align=8. The mask keeps the shift
    // defined for a malformed exponent of 64 or more.
    append_uint(out, uint64_t{1} << (imm.align & 63));
  }
}

// The instruction line without indentation. For try and try_table the
// clauses that are not sequences of their own are part of the line.
void format_instr(std::string& out, const Body& body, const Instr& in, Naming& naming) {
  const OpInfo& info = op_info(in.op);
  out += info.mnemonic;
  Immediates imm = body.unpack(in);
  // The meaning of the index fields depends on the immediate kind: index is a sequence for blocks
  // and branches, a type for an indirect call and a segment for the init instructions.
  switch (info.imm) {
    case ImmKind::None:
    case ImmKind::Zero:
      break;
    case ImmKind::Block:
      append_block_type(out, imm.block);
      if (in.op == Op::Try) {
        // Leaves the whole switch, because print_function shows the clauses through marker once
        // the walk reaches them.
        if (!naming.inline_structure()) break;
        naming.owned(out, SeqHandle(imm.index));
        for (const CatchClause& c : imm.catches) {
          if (c.kind == CatchKind::Delegate) {
            out += " (delegate";
          } else if (c.kind == CatchKind::Catch) {
            out += " (catch";
            append_item(out, "$tag", c.tag.id);
          } else {
            out += " (catch_all";
          }
          naming.label(out, c.label);
          out += ')';
        }
      } else {
        naming.owned(out, SeqHandle(imm.index));
        // The first owned sequence of an if comes from imm.index; the else arm has to be fetched
        // separately.
        if (in.op == Op::If) naming.owned(out, Body::if_arms(in).else_arm);
      }
      break;
    case ImmKind::TryTable: {
      append_block_type(out, imm.block);
      for (const CatchClause& c : imm.catches) {
        switch (c.kind) {
          case CatchKind::Catch: out += " (catch"; break;
          case CatchKind::CatchRef: out += " (catch_ref"; break;
          case CatchKind::CatchAll: out += " (catch_all"; break;
          case CatchKind::CatchAllRef: out += " (catch_all_ref"; break;
          case CatchKind::Delegate: out += " (delegate"; break;
        }
        // The catch-all kinds and delegate carry no tag to show.
        if (c.kind == CatchKind::Catch || c.kind == CatchKind::CatchRef) append_item(out, "$tag", c.tag.id);
        naming.label(out, c.label);
        out += ')';
      }
      naming.owned(out, SeqHandle(imm.index));
      break;
    }
    case ImmKind::Label:
      naming.label(out, SeqHandle(imm.index));
      break;
    case ImmKind::BrTable:
      for (uint32_t l : imm.labels) naming.label(out, SeqHandle(l));
      break;
    case ImmKind::CallIndirect:
      // The table is in index2 but is printed before the type in index. The table init case below
      // swaps its two indices in the same way.
      append_item(out, "$tab", imm.index2);
      append_item(out, "(type $t", imm.index);
      out += ')';
      break;
    case ImmKind::Local:
      naming.local(out, LocalHandle(imm.index));
      break;
    case ImmKind::TableInit:
      append_item(out, "$tab", imm.index2);
      append_item(out, "$e", imm.index);
      break;
    case ImmKind::Memory:
      if (imm.index != 0) append_item(out, "$m", imm.index);
      break;
    case ImmKind::MemoryInit:
      // Memory 0 is implied and left out, while the data segment is always named.
      if (imm.index2 != 0) append_item(out, "$m", imm.index2);
      append_item(out, "$d", imm.index);
      break;
    case ImmKind::MemoryCopy:
      // Both memories are shown as soon as one is not 0, since a single index would not tell which
      // of the two it names. Indices 0 and 1 print $m0 $m1.
      if (imm.index != 0 || imm.index2 != 0) {
        append_item(out, "$m", imm.index);
        append_item(out, "$m", imm.index2);
      }
      break;
    case ImmKind::MemArg:
    case ImmKind::AtomicMemArg:
      append_memarg(out, info, imm);
      break;
    case ImmKind::MemArgLane:
      append_memarg(out, info, imm);
      out += ' ';
      append_uint(out, imm.lane);
      break;
    case ImmKind::I32:
      out += ' ';
      // Cut to 32 bits first, then read as signed, so that 0xffffffff prints -1 whatever the upper
      // half of the value holds.
      append_int(out, static_cast<int32_t>(static_cast<uint32_t>(imm.value)));
      break;
    case ImmKind::I64:
      out += ' ';
      append_int(out, static_cast<int64_t>(imm.value));
      break;
    case ImmKind::F32:
      out += ' ';
      append_float<float>(out, static_cast<uint32_t>(imm.value), 23);
      break;
    case ImmKind::F64:
      out += ' ';
      append_float<double>(out, imm.value, 52);
      break;
    case ImmKind::V128:
      out += " i32x4";
      for (int i = 0; i < 4; ++i) {
        uint32_t lane;
        // Copied out because the byte array need not be aligned for a 32-bit read. Each lane is
        // padded to 8 digits, so a lane of 1 shows as 0x00000001.
        std::memcpy(&lane, imm.bytes + 4 * i, 4);
        out += ' ';
        append_hex(out, lane, 8);
      }
      break;
    case ImmKind::Lane:
      out += ' ';
      append_uint(out, imm.lane);
      break;
    case ImmKind::Shuffle:
      for (uint8_t lane : imm.bytes) {
        out += ' ';
        append_uint(out, lane);
      }
      break;
    case ImmKind::SelectT:
      out += " (result ";
      append_type(out, imm.type);
      out += ')';
      break;
    case ImmKind::HeapType:
      out += ' ';
      append_heap(out, imm.type.heap());
      break;
    case ImmKind::CastType:
      out += ' ';
      append_type(out, imm.type);
      break;
    case ImmKind::Func:
    case ImmKind::Type:
    case ImmKind::Global:
    case ImmKind::Table:
    case ImmKind::TableCopy:
    case ImmKind::Elem:
    case ImmKind::Data:
    case ImmKind::Tag:
    case ImmKind::TypeField:
    case ImmKind::TypeData:
    case ImmKind::TypeElem:
    case ImmKind::TypeType:
      // Indices in encoding order, each named by its space.
      for_each_index(in.op, imm, [&](IndexSpace space, uint32_t id) { append_index(out, space, id); });
      break;
    case ImmKind::TypeCount:
      append_item(out, "$t", imm.index);
      out += ' ';
      append_uint(out, imm.index2);
      break;
    case ImmKind::BrOnCast:
      // The target label comes first, then the two types in their stored order.
      naming.label(out, SeqHandle(imm.index));
      out += ' ';
      append_type(out, imm.type);
      out += ' ';
      append_type(out, imm.type2);
      break;
  }
}

// Labels as depths over the stack of open sequences, locals by the writer's
// numbering.
class FunctionNaming : public Naming {
 public:
  FunctionNaming(const WasmModule& m, FuncHandle f, const Body& body) : depth_of_(body.seq_count(), kNotOpen) {
    // Sized by the function, as the writer numbers its locals.
    locals_.begin(m.encoded_local(f, 0).id, m.encoded_local_count(f));
    // Numbers run from 0 in the order of the function's local list. A handle that occurs twice
    // keeps its first number and uses up no second one.
    for (LocalHandle l : m.locals(f))
      if (!locals_.known(l)) locals_.set(l, next_++);
  }

  // The stack: the number of open levels, and the level of each open
  // sequence.
  uint32_t levels = 0;
  // The id is not checked here or in close, so it must belong to a sequence of this body. level_of
  // does check, because a branch target in a broken tree may be out of range.
  void open(SeqHandle s, uint32_t level) { depth_of_[s.id] = level; }
  void close(SeqHandle s) { depth_of_[s.id] = kNotOpen; }
  uint32_t level_of(SeqHandle s) const { return s.id < depth_of_.size() ? depth_of_[s.id] : kNotOpen; }

  // try_table catch labels count from outside the try_table, which is not
  // open yet when its line is printed; delegate counts from outside the
  // try, whose body has closed when it is printed.
  void label(std::string& out, SeqHandle target) override { depth(out, target, levels); }

  void local(std::string& out, LocalHandle l) override {
    out += ' ';
    append_uint(out, locals_.get_or_add(l, next_, unlisted_));
  }

 private:
  void depth(std::string& out, SeqHandle target, uint32_t open_levels) {
    uint32_t level = level_of(target);
    out += ' ';
    // The second test also keeps the subtraction below from wrapping around.
    if (level == kNotOpen || level >= open_levels) {
      // Not an enclosing label: the tree is broken; show what it names.
      out += "?seq";
      append_uint(out, target.id);
      return;
    }
    // With 3 open levels, the innermost sequence is at level 2 and gets depth 0, and the outermost
    // at level 0 gets depth 2.
    append_uint(out, open_levels - 1 - level);
  }

  // Indexed by sequence id, with kNotOpen for sequences that are not on the stack.
  std::vector<uint32_t> depth_of_;
  LocalNumbering locals_;
  std::vector<LocalHandle> unlisted_;
  // The next free local number. After the constructor it equals the count of distinct listed
  // locals, and local passes it on for handles that were not listed.
  uint32_t next_ = 0;
};


void indent(std::string& out, uint32_t level) { out.append(2 * std::min(level, kMaxIndent), ' '); }

void append_offset(std::string& out, uint32_t offset) {
  out += " ;; @";
  // An instruction without a recorded offset shows a dash instead of the sentinel's number.
  if (offset == kNoOffset)
    out += '-';
  else
    append_uint(out, offset);
}

}  // namespace

// Returns one line without indentation or newline, with labels and locals given as handle ids
// because no function is known here.
std::string print_instr(const Body& body, const Instr& instr) {
  std::string out;
  HandleNaming naming;
  format_instr(out, body, instr, naming);
  return out;
}

std::string print_function(const WasmModule& module, FuncHandle function, const PrintOptions& options) {
  // Making the tree changes no observable part of the module.
  const Body& body = const_cast<WasmModule&>(module).body(function);
  // Receives the callbacks of walk_structured, which decides the order. The printer just keeps the
  // open levels current and appends lines to out.
  struct Printer {
    const Body& body;
    const PrintOptions& options;
    FunctionNaming naming;
    std::string out;

    void enter(SeqHandle s, uint32_t level) {
      naming.open(s, level);
      // Set from the given level rather than counted up, so that a sequence at level 0 leaves one
      // level open while its instructions are printed.
      naming.levels = level + 1;
    }
    void leave(SeqHandle s) {
      naming.close(s);
      --naming.levels;
    }
    void visit(SeqHandle seq, uint32_t index, const Instr& in) {
      // An instruction belongs to the innermost open sequence, so with one level open it is not
      // indented. At least one sequence must be open, or the subtraction wraps.
      indent(out, naming.levels - 1);
      format_instr(out, body, in, naming);
      // The offsets of a sequence run parallel to its instructions and share their index.
      if (options.offsets) append_offset(out, body.offsets(seq)[index]);
      out += '\n';
    }
    void marker(Marker m, const Instr&, const CatchClause* clause, uint32_t level) {
      // Uses the level the walk passes in instead of naming.levels, since the sequence before the
      // marker may already be closed.
      indent(out, level);
      switch (m) {
        case Marker::Else: out += "else"; break;
        case Marker::Catch:
          out += "catch";
          // The clause is dereferenced for Catch and Delegate alone, so the walk must pass one for
          // these two; the other markers leave the pointer untouched.
          append_item(out, "$tag", clause->tag.id);
          break;
        case Marker::CatchAll: out += "catch_all"; break;
        case Marker::Delegate:
          // Counted from outside the try, whose body has just closed.
          out += "delegate";
          naming.label(out, clause->label);
          break;
        case Marker::End: out += "end"; break;
      }
      out += '\n';
    }
  };
  // The initializers follow the order in which the fields are declared, with an empty string for
  // out.
  Printer printer{body, options, FunctionNaming(module, function, body), {}};
  walk_structured(body, printer);
  // A member of a local object is not moved implicitly on return, so without std::move the whole
  // text would be copied.
  return std::move(printer.out);
}

}  // namespace zarvane::wasm
