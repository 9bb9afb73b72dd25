// Inputs that give the processing pass work: a copy of a module with an
// "__externrefs" section appended.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace zarvane::bench {

// `empty`: a section without records. `work`: a record for every imported
// function and for the first exported local function, each with its full
// bit count and no bit set: the pass resolves every record, gives every
// recorded function its signature again, rewrites the exported body and
// validates again every function that calls a recorded import. (Marking
// positions in a module not built for the pass only makes it reject the
// module.)
// Empty when the module does not read or the mode is unknown.
std::optional<std::vector<uint8_t>> with_records(const std::vector<uint8_t>& module, std::string_view mode);

}  // namespace zarvane::bench
