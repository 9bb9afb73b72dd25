// libFuzzer target for the reader of the "__externrefs" section.
//
// The format has one encoding per list of records, so a payload the reader
// accepts must come back byte for byte when its records are encoded again,
// and every record must lie inside the payload. A payload it refuses must
// be refused with one of the contexts of the format.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "zarvane/processor/signature.h"

namespace {

[[noreturn]] void fault(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "signature_section_fuzzer: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
  std::abort();
}

void u32(std::vector<uint8_t>& out, uint64_t v) {
  if (v > UINT32_MAX) fault("a length beyond 32 bits");
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void text(std::vector<uint8_t>& out, std::string_view s) {
  u32(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

bool inside(std::span<const uint8_t> payload, const void* p, size_t n) {
  auto* b = static_cast<const uint8_t*>(p);
  return n == 0 || (b >= payload.data() && b + n <= payload.data() + payload.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> payload(data, size);
  auto records = zarvane::read_signature_section(payload);
  if (!records) {
    const std::string& context = records.error().context();
    static const char* const kContexts[] = {"module name", "function name", "externref bit slice"};
    bool known = false;
    for (const char* c : kContexts)
      known |= context == c || context == std::string("length for ") + c;
    if (!known) fault("an unknown context", context);
    if (records.error().message().empty()) fault("an empty message");
    return 0;
  }
  std::vector<uint8_t> again;
  for (const zarvane::FunctionRecord& r : *records) {
    if (!inside(payload, r.name.data(), r.name.size()) ||
        !inside(payload, r.ref_bits.bytes.data(), r.ref_bits.bytes.size()) ||
        !inside(payload, r.kind.module().data(), r.kind.module().size()))
      fault("a record refers outside the payload");
    if (r.ref_bits.bytes.size() != (r.ref_bits.bit_len + 7) / 8) fault("a bit slice of the wrong size");
    if (r.kind.is_export())
      u32(again, 0xffffffffu);
    else
      text(again, r.kind.module());
    text(again, r.name);
    u32(again, r.ref_bits.bit_len);
    again.insert(again.end(), r.ref_bits.bytes.begin(), r.ref_bits.bytes.end());
  }
  if (again.size() != size || (size > 0 && std::memcmp(again.data(), data, size) != 0))
    fault("the records do not encode back to the payload");
  return 0;
}
