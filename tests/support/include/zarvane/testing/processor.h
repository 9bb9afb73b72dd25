// What the processor's suites share: the records of the signature section
// a guest module carries, and the tip that ends the messages about code the
// processor does not expect.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zarvane::testing {

extern const std::string kTip;

// Signature section records. `bits` spells the bits in order, '1' for a set
// bit: "101" is N = 3 with bits 0 and 2 set.
std::string export_record(std::string_view name, std::string_view bits);
std::string import_record(std::string_view module, std::string_view name, std::string_view bits);
// A record with the bit count and the bit bytes as given.
std::string raw_record(std::optional<std::string_view> module, std::string_view name, uint32_t bit_len,
                       std::string_view bit_bytes);

}  // namespace zarvane::testing
