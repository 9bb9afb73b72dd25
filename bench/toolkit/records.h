// Inputs that give the processing pass work: a copy of a module with an
// "__externrefs" section appended.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace zarvane::bench {

// `empty`: a section without records. `work`: a record for every imported
// function (its full bit count, no bit set) and one for the first exported
// function with an i32 parameter, that parameter marked as a reference.
// Empty when the module does not read or the mode is unknown.
std::optional<std::vector<uint8_t>> with_records(const std::vector<uint8_t>& module, std::string_view mode);

}  // namespace zarvane::bench
