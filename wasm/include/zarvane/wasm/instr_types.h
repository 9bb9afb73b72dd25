// The operand and result types of the instructions of garbage collection
// and custom descriptors that follow from their immediates and the module's
// types: structs, arrays, i31, casts and conversions (not the br_on_cast
// family, which branches). The validator types these instructions from
// here, and so can any other walker of code that needs their stack effect.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zarvane/wasm/module.h"

namespace zarvane::wasm {

// `count` operands of one type (array.new_fixed takes its count of them).
struct TypeRun {
  ValueType type;
  uint32_t count = 1;
};

struct InstrTypes {
  std::vector<TypeRun> params;  // bottom of the stack first
  std::vector<ValueType> results;
};

// Why the immediates do not fit the module: what is wrong ("immutable
// field"), and whether the binary format itself is broken (code naming data
// segments without a data count section).
struct InstrTypeError {
  std::string what;
  bool malformed = false;
};

// A data segment that code names (memory.init, array.new_data...): there
// must be a data count section, and the segment must be in its range (and
// live, with `live_segments`).
std::optional<InstrTypeError> check_data_segment(const WasmModule& module, uint32_t index,
                                                 std::optional<uint32_t> data_count, bool live_segments);

// Whether immediate_types covers the instruction.
bool has_immediate_types(Op op);

// The types of an instruction that has_immediate_types covers, checking its
// immediates against the module (`data_count`: the data count section's
// value, absent without one; `live_segments`: data and element segments must
// be live items, as after edits). Types that depend on an operand are given
// in their most general form: the results of any.convert_extern and
// extern.convert_any are nullable, that of ref.get_desc is not exact.
// `out` is reused, so a caller that keeps it allocates only while it grows.
std::optional<InstrTypeError> immediate_types(const WasmModule& module, Op op, const Immediates& imm,
                                              FeatureSet features, std::optional<uint32_t> data_count,
                                              bool live_segments, InstrTypes& out);

}  // namespace zarvane::wasm
