// libFuzzer target for the whole run of the tool: read, process, write.
//
// The first byte chooses the options: bit 0 a drop hook, bit 1 the scan
// slot policy, bits 2-3 the table export name ("externrefs", empty, none,
// or "f", which guests often export already), and bit 4 that the next byte
// gives the length of a tail that is appended to the module as an
// "__externrefs" section (so that records mutate apart from the module).
//
// Whatever the pass accepts must come out as a module the reader accepts
// again (every body, constant expression and limit validated), and writing
// that again must give the same bytes.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarvane/processor/processor.h"
#include "zarvane/wasm/reader.h"
#include "zarvane/wasm/writer.h"

namespace {

[[noreturn]] void fault(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "pipeline_fuzzer: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
  std::abort();
}

void append_section(std::vector<uint8_t>& module, std::string_view name, std::span<const uint8_t> payload) {
  std::vector<uint8_t> body;
  body.push_back(static_cast<uint8_t>(name.size()));
  body.insert(body.end(), name.begin(), name.end());
  body.insert(body.end(), payload.begin(), payload.end());
  module.push_back(0);
  for (size_t v = body.size();;) {
    uint8_t b = v & 0x7f;
    v >>= 7;
    module.push_back(static_cast<uint8_t>(b | (v ? 0x80 : 0)));
    if (!v) break;
  }
  module.insert(module.end(), body.begin(), body.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t options = data[0];
  std::span<const uint8_t> rest(data + 1, size - 1);
  std::vector<uint8_t> bytes;
  if (options & 0x10) {
    if (rest.empty()) return 0;
    size_t tail = std::min<size_t>(rest[0], rest.size() - 1);
    std::span<const uint8_t> module = rest.subspan(1, rest.size() - 1 - tail);
    bytes.assign(module.begin(), module.end());
    append_section(bytes, "__externrefs", rest.subspan(rest.size() - tail));
  } else {
    bytes.assign(rest.begin(), rest.end());
  }

  zarvane::Processor processor;
  if (options & 0x01) processor.drop_hook = zarvane::DropHook{"env", "on_drop"};
  processor.slots = options & 0x02 ? zarvane::SlotPolicy::Scan : zarvane::SlotPolicy::Watermark;
  switch ((options >> 2) & 3) {
    case 0: processor.table_export_name = "externrefs"; break;
    case 1: processor.table_export_name = ""; break;
    case 2: processor.table_export_name.reset(); break;
    default: processor.table_export_name = "f"; break;
  }

  auto module = zarvane::wasm::read_module(std::move(bytes));
  if (!module) return 0;
  if (!processor.process(*module)) return 0;
  std::vector<uint8_t> out = zarvane::wasm::write_module(*module);

  zarvane::wasm::ReadOptions plain;
  plain.add_processed_by = false;
  auto again = zarvane::wasm::read_module(out, plain);
  if (!again) fault("the processed module is not read again", again.error().message());
  if (zarvane::wasm::write_module(*again) != out) fault("writing the processed module again changes the bytes");
  return 0;
}
