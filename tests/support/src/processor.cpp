// Signature records in the processor's layout: 32-bit little-endian
// lengths and counts, 0xFFFFFFFF in place of the module name for exports.
#include "zarvane/testing/processor.h"

namespace zarvane::testing {

// Builds the bytes of signature records for tests, along with a tip text they can compare against.
// export_record and import_record pack a text of '0' and '1' into bytes and pass it to raw_record,
// which lays out module, name, bit count and bits in that order.
const std::string kTip =
    "This can be caused by an external WASM manipulation tool such as `wasm-opt`. Please run such tools *after* the "
    "zarvane processor.";

namespace {

void append_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

void append_str(std::string& out, std::string_view s) {
  append_u32(out, static_cast<uint32_t>(s.size()));
  out += s;
}

// Bit i goes to byte i / 8, lowest bit first, and unused high bits stay zero. "1000000001" has 10
// bits, so it takes (10 + 7) / 8 = 2 bytes: 0x01, 0x02.
std::string bit_bytes(std::string_view bits) {
  std::string bytes((bits.size() + 7) / 8, '\0');
  for (size_t i = 0; i < bits.size(); ++i)
    if (bits[i] == '1') bytes[i / 8] = static_cast<char>(bytes[i / 8] | (1 << (i % 8)));
  return bytes;
}

}  // namespace

// bit_len is written as given and not compared with bit_bytes_text, so a record whose count and
// bytes disagree can be built. An empty module name is still a name: it is written as length 0,
// not as the export marker.
std::string raw_record(std::optional<std::string_view> module, std::string_view name, uint32_t bit_len,
                       std::string_view bit_bytes_text) {
  std::string out;
  if (module)
    append_str(out, *module);
  else
    append_u32(out, 0xFFFFFFFF);
  append_str(out, name);
  append_u32(out, bit_len);
  out += bit_bytes_text;
  return out;
}

std::string export_record(std::string_view name, std::string_view bits) {
  return raw_record(std::nullopt, name, static_cast<uint32_t>(bits.size()), bit_bytes(bits));
}

std::string import_record(std::string_view module, std::string_view name, std::string_view bits) {
  return raw_record(module, name, static_cast<uint32_t>(bits.size()), bit_bytes(bits));
}

}  // namespace zarvane::testing
