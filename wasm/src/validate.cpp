// Validation of changed functions: the body is encoded with handle ids as
// indices and checked by the same validator the reader uses.
#include "zarvane/wasm/validate.h"

#include <algorithm>
#include <optional>

#include "code_validator.h"
#include "encoder.h"
#include "zarvane/wasm/reader.h"

namespace zarvane::wasm {

namespace {

struct Encoded {
  ByteWriter bytes;
  std::vector<EncodedPosition> positions;
  std::vector<ValueType> local_types;
  std::vector<LocalHandle> listed;  // the listed locals, in the order numbered
  bool params_first = true;         // the parameters are locals 0 .. n-1
};

// The body with handle ids as indices and locals numbered as the writer
// numbers them, into `out` (whose storage is reused); with the position of
// every instruction when `positions` (needed only to report an error or
// retype selects, so a valid body is encoded again to find them).
void encode_for_validation(const WasmModule& m, FuncHandle f, Encoded& out, bool positions) {
  out.bytes.bytes().clear();
  out.positions.clear();
  out.local_types.clear();
  out.listed.clear();
  // One numbering per thread, reused; its storage is sized by the function.
  thread_local LocalNumbering numbering;
  thread_local std::vector<LocalHandle> extra;
  numbering.begin(m.encoded_local(f, 0).id, m.encoded_local_count(f));
  uint32_t next = 0;
  uint32_t listed = 0;
  const uint32_t params = m.param_count(f);
  out.params_first = true;
  m.for_each_local(f, [&](LocalHandle l) {
    const bool param = listed++ < params;
    if (numbering.known(l)) {
      out.params_first &= !param;
      return;
    }
    numbering.set(l, next++);
    out.local_types.push_back(m.local_type(l));
    out.listed.push_back(l);
  });
  numbering.seal();
  if (const Body* tree = m.tree_if_made(f)) {
    extra.clear();
    encode_tree(*tree, EncodeMaps{}, numbering, next, extra, out.bytes, positions ? &out.positions : nullptr);
    for (LocalHandle l : extra) out.local_types.push_back(m.local_type(l));
  } else {
    // An encoded body is as it was validated, but the module around it may
    // have changed since.
    ByteReader r(m.encoded_body(f), m.encoded_body_offset(f));
    InstrDecoder decoder;
    DecodedInstr d;
    while (!r.at_end() && decoder.next(r, d)) {
      if (positions) out.positions.push_back({static_cast<uint32_t>(out.bytes.size()), d.offset, SeqHandle(), 0});
      if (d.op == Op::LocalGet || d.op == Op::LocalSet || d.op == Op::LocalTee)
        d.imm.index = numbering.get(m.encoded_local(f, d.imm.index));
      encode_instr(out.bytes, d.op, d.imm, EncodeMaps{});
    }
  }
}

// One per thread, reused from one function to the next.
Encoded& encoded_scratch() {
  thread_local Encoded e;
  return e;
}

// The position of the instruction that starts at or before `offset`.
const EncodedPosition* position_of(const std::vector<EncodedPosition>& positions, uint32_t offset) {
  auto it = std::upper_bound(positions.begin(), positions.end(), offset,
                             [](uint32_t at, const EncodedPosition& p) { return at < p.encoded; });
  return it == positions.begin() ? nullptr : &*std::prev(it);
}

// Validates a body against the module as it is now, noting its facts.
bool validate_now(const WasmModule& m, FuncHandle f, std::span<const ValueType> locals, CodeContext cx,
                  ByteReader& r, BodyFacts& facts) {
  cx.module = &m;
  cx.after_read = true;
  cx.data_count = m.data_slots();
  if (!cx.features.has_all()) {
    CodeValidator validator(cx);
    return validator.validate_body(r, f.id, m.function(f).type, locals, facts);
  }
  // One validator per thread, reused: after reading it caches nothing about
  // the module, and its context is set afresh for each call.
  thread_local CodeContext context;
  thread_local CodeValidator validator(context);
  context = cx;
  return validator.validate_body(r, f.id, m.function(f).type, locals, facts);
}

bool validate_now(const WasmModule& m, FuncHandle f, std::span<const ValueType> locals, CodeContext cx,
                  ByteReader& r) {
  BodyFacts facts;
  return validate_now(m, f, locals, cx, r, facts);
}

bool run(const WasmModule& m, FuncHandle f, const Encoded& e, const CodeContext& cx, ByteReader& r) {
  return validate_now(m, f, e.local_types, cx, r);
}

// The error with the offset of the offending instruction, or of the nearest
// one before it that was read from the input.
WasmError located(const Encoded& e, const WasmError& error, FuncHandle f) {
  std::optional<uint32_t> input;
  if (error.offset()) {
    for (const EncodedPosition* p = position_of(e.positions, *error.offset()); p; --p) {
      if (p->input != kNoOffset) {
        input = p->input;
        break;
      }
      if (p == e.positions.data()) break;
    }
  }
  return WasmError(error.kind(), error.what(), input, f.id);
}

}  // namespace

Result<void, WasmError> validate_function(const WasmModule& m, FuncHandle f) {
  if (!m.function_live(f) || !m.is_local(f))
    return fail(WasmError(WasmErrorKind::Invalid, "not a local function", std::nullopt, f.id));
  Encoded& e = encoded_scratch();
  encode_for_validation(m, f, e, false);
  CodeContext cx;
  ByteReader r(e.bytes.bytes(), 0);
  if (run(m, f, e, cx, r)) return {};
  WasmError error = r.error(f.id);
  encode_for_validation(m, f, e, true);
  return fail(located(e, error, f));
}

// An encoded body whose locals are as read is validated as it stands, with
// no encoding. True when it is valid (its reference selects noted), false
// when the caller must take the general way (which also finds the error
// and its offset as for any body).
static bool check_as_read(const WasmModule& m, FuncHandle f, FunctionCheck& check) {
  if (m.tree_if_made(f) || !m.locals_as_read(f)) return false;
  thread_local std::vector<ValueType> local_types;
  local_types.clear();
  for (uint32_t i = 0; i < m.encoded_local_count(f); ++i) local_types.push_back(m.local_type(m.encoded_local(f, i)));
  thread_local std::vector<std::pair<uint32_t, ValueType>> selects;
  selects.clear();
  CodeContext cx;
  cx.reference_selects = &selects;
  ByteReader r(m.encoded_body(f), m.encoded_body_offset(f));
  if (!validate_now(m, f, local_types, cx, r)) return false;
  // A select to retype needs the tree.
  check.needs_tree = !selects.empty();
  return true;
}

FunctionCheck check_function(const WasmModule& m, FuncHandle f) {
  FunctionCheck check;
  if (!m.function_live(f) || !m.is_local(f)) return check;
  if (check_as_read(m, f, check)) return check;
  Encoded& e = encoded_scratch();
  encode_for_validation(m, f, e, false);
  thread_local std::vector<std::pair<uint32_t, ValueType>> selects;
  selects.clear();
  CodeContext cx;
  cx.reference_selects = &selects;
  ByteReader r(e.bytes.bytes(), 0);
  const bool valid = run(m, f, e, cx, r);
  if (valid && selects.empty()) return check;
  std::optional<WasmError> error;
  if (!valid) error = r.error(f.id);
  encode_for_validation(m, f, e, true);
  if (error) check.error = located(e, *error, f);
  for (const auto& [offset, type] : selects) {
    const EncodedPosition* p = position_of(e.positions, offset);
    if (!p) continue;
    if (!p->seq.valid()) {
      // An untyped select over references in an encoded body: it needs the
      // tree to be retyped.
      check.needs_tree = true;
      continue;
    }
    check.selects.push_back({p->seq, p->index, type});
  }
  return check;
}

bool settle_tree(const WasmModule& m, FuncHandle f, SettledBody& out) {
  if (!m.function_live(f) || !m.is_local(f) || !m.tree_if_made(f)) return false;
  Encoded& e = encoded_scratch();
  encode_for_validation(m, f, e, false);
  // The settled locals are declared as numbered: the parameters must come
  // first, and a function may have only so many.
  if (!e.params_first || e.local_types.size() > ReaderLimits::kMaxFunctionLocals) return false;
  thread_local std::vector<uint32_t> uses;
  thread_local std::vector<std::pair<uint32_t, ValueType>> selects;
  out.facts.clear();
  uses.clear();
  selects.clear();
  BodyFacts facts;
  facts.func_refs = &out.facts;
  facts.uses = &uses;
  CodeContext cx;
  cx.reference_selects = &selects;
  ByteReader r(e.bytes.bytes(), 0);
  // An invalid body keeps its tree, for the error to be found and placed
  // as for any other; so does one with a select to retype.
  if (!validate_now(m, f, e.local_types, cx, r, facts) || !selects.empty()) return false;
  out.code.assign(e.bytes.bytes().begin(), e.bytes.bytes().end());
  out.locals.assign(e.local_types.begin(), e.local_types.end());
  out.listed.assign(e.listed.begin(), e.listed.end());
  out.func_refs = static_cast<uint32_t>(out.facts.size());
  out.facts.insert(out.facts.end(), uses.begin(), uses.end());
  out.has_ref_func = facts.has_ref_func;
  return true;
}

// Gives the noted untyped selects of a tree their type.
static void retype_selects(WasmModule& m, FuncHandle f, const std::vector<FunctionCheck::Select>& selects) {
  if (selects.empty()) return;
  Body& body = m.body(f);
  for (const FunctionCheck::Select& s : selects) {
    Instr& in = body.instrs(s.seq)[s.index];
    if (in.op != Op::Select) continue;
    Immediates imm;
    imm.type = s.type;
    in = body.make(Op::SelectT, imm);
  }
}

Result<void, WasmError> apply_check(WasmModule& m, FuncHandle f, FunctionCheck check) {
  if (check.needs_tree) {
    m.body(f);
    check = check_function(m, f);
  }
  retype_selects(m, f, check.selects);
  if (check.error) return fail(std::move(*check.error));
  return {};
}

uint32_t type_reference_selects(WasmModule& m, FuncHandle f) {
  if (!m.function_live(f) || !m.is_local(f)) return 0;
  m.body(f);
  const FunctionCheck check = check_function(m, f);
  retype_selects(m, f, check.selects);
  return static_cast<uint32_t>(check.selects.size());
}

}  // namespace zarvane::wasm
