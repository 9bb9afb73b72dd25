// Appends an "__externrefs" section to a module, for the pass benchmarks.
#include "records.h"

#include "zarvane/wasm/reader.h"

namespace zarvane::bench {

namespace {

// Low byte first whatever the host's byte order: 0x0102 becomes 02 01 00 00. The records use this
// fixed width for lengths and counts, while the section framing uses leb.
void u32le(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void text(std::vector<uint8_t>& out, std::string_view s) {
  u32le(out, static_cast<uint32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

// Seven bits per byte, low group first, with the top bit set while more follow: 300 becomes AC 02.
// The loop tests at the end, so 0 still writes one byte.
void leb(std::vector<uint8_t>& out, uint32_t v) {
  do {
    uint8_t b = v & 0x7f;
    v >>= 7;
    out.push_back(static_cast<uint8_t>(b | (v ? 0x80 : 0)));
  } while (v);
}

}  // namespace

std::optional<std::vector<uint8_t>> with_records(const std::vector<uint8_t>& module, std::string_view mode) {
  if (mode != "empty" && mode != "work") return std::nullopt;
  std::vector<uint8_t> payload;
  if (mode == "work") {
    wasm::ReadOptions options;
    options.add_processed_by = false;
    auto m = wasm::read_module(std::span<const uint8_t>(module), options);
    if (!m) return std::nullopt;
    for (wasm::ImportHandle i : m->import_handles()) {
      const wasm::Import& imp = m->import(i);
      if (imp.kind != wasm::ExternKind::Func) continue;
      // Reference imports are the pass's own; a record for one would be
      // about a function that goes away.
      if (imp.module == "externref") continue;
      wasm::FuncTypeView t = m->func_type(m->function_type(wasm::FuncHandle(imp.item)));
      uint32_t n = static_cast<uint32_t>(t.params.size() + t.results.size());
      text(payload, imp.module);
      text(payload, imp.name);
      u32le(payload, n);
      // One bit per parameter and result, rounded up to whole bytes and all clear: n = 9 takes two
      // bytes, n = 0 none.
      payload.insert(payload.end(), (n + 7) / 8, 0);
    }
    for (wasm::ExportHandle e : m->export_handles()) {
      const wasm::Export& ex = m->get_export(e);
      if (ex.kind != wasm::ExternKind::Func || m->is_imported(wasm::FuncHandle(ex.item))) continue;
      wasm::FuncTypeView t = m->func_type(m->function_type(wasm::FuncHandle(ex.item)));
      uint32_t n = static_cast<uint32_t>(t.params.size() + t.results.size());
      // Stands where an import record has the length of its module name, so an export record
      // carries no module string.
      u32le(payload, UINT32_MAX);
      text(payload, ex.name());
      u32le(payload, n);
      payload.insert(payload.end(), (n + 7) / 8, 0);
      // Only the first exported local function gets a record; re-exported imports were skipped
      // above.
      break;
    }
  }
  std::vector<uint8_t> out = module;
  std::vector<uint8_t> body;
  std::string_view name = "__externrefs";
  leb(body, static_cast<uint32_t>(name.size()));
  body.insert(body.end(), name.begin(), name.end());
  body.insert(body.end(), payload.begin(), payload.end());
  // Id 0 is a custom section. Its size precedes its content and counts the name too, so body is
  // built first; without records it is 1 + 12 = 13 bytes.
  out.push_back(0);
  leb(out, static_cast<uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace zarvane::bench
