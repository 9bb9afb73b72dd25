// Validation of changed functions: the body is encoded with handle ids as
// indices and checked by the same validator the reader uses.
#include "zarvane/wasm/validate.h"

#include <algorithm>

#include "code_validator.h"
#include "encoder.h"

namespace zarvane::wasm {

Result<void, WasmError> validate_function(const WasmModule& m, FuncHandle f) {
  if (!m.function_live(f) || !m.is_local(f))
    return fail(WasmError(WasmErrorKind::Invalid, "not a local function", std::nullopt, f.id));
  const Function& fn = m.function(f);

  std::vector<LocalHandle> listed = m.locals(f);
  LocalNumbering numbering;
  numbering.begin(m.local_count());
  std::vector<LocalHandle> order;
  for (LocalHandle l : listed) {
    if (numbering.known(l)) continue;
    numbering.set(l, static_cast<uint32_t>(order.size()));
    order.push_back(l);
  }

  ByteWriter w;
  std::vector<EncodedPosition> positions;
  if (const Body* tree = m.tree_if_made(f)) {
    uint32_t next = static_cast<uint32_t>(order.size());
    std::vector<LocalHandle> extra;
    encode_tree(*tree, EncodeMaps{}, numbering, next, extra, w, &positions);
    order.insert(order.end(), extra.begin(), extra.end());
  } else {
    // An encoded body is as it was validated, but the module around it may
    // have changed since.
    ByteReader r(m.encoded_body(f), m.encoded_body_offset(f));
    InstrDecoder decoder;
    DecodedInstr d;
    while (!r.at_end() && decoder.next(r, d)) {
      positions.push_back({static_cast<uint32_t>(w.size()), d.offset});
      if (d.op == Op::LocalGet || d.op == Op::LocalSet || d.op == Op::LocalTee)
        d.imm.index = numbering.get(m.encoded_local(f, d.imm.index));
      encode_instr(w, d.op, d.imm, EncodeMaps{});
    }
  }

  std::vector<ValueType> types;
  types.reserve(order.size());
  for (LocalHandle l : order) types.push_back(m.local_type(l));

  CodeContext cx;
  cx.module = &m;
  cx.after_read = true;
  cx.data_count = m.data_slots();
  CodeValidator validator(cx);
  ByteReader r(w.bytes(), 0);
  BodyFacts facts;
  if (validator.validate_body(r, f.id, fn.type, types, facts)) return {};
  WasmError e = r.error(f.id);
  std::optional<uint32_t> input;
  if (e.offset()) {
    auto it = std::upper_bound(positions.begin(), positions.end(), *e.offset(),
                               [](uint32_t at, const EncodedPosition& p) { return at < p.encoded; });
    if (it != positions.begin() && std::prev(it)->input != kNoOffset) input = std::prev(it)->input;
  }
  return fail(WasmError(e.kind(), e.what(), input, f.id));
}

}  // namespace zarvane::wasm
