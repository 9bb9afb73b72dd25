// The processing pass: turns a module written against the guest-side
// reference interface (i32 handles, the "externref" imports, the
// "__externrefs" section) into one that uses externref values and a table
// of references.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "zarvane/base/result.h"
#include "zarvane/processor/errors.h"
#include "zarvane/wasm/module.h"

namespace zarvane {

// A host function to call with each reference just before it is released:
// imported as `module`::`name` with the type (externref) -> ().
struct DropHook {
  std::string_view module;
  std::string_view name;

  friend bool operator==(const DropHook&, const DropHook&) = default;
};

// How the insert replacement finds a free slot of the reference table (a
// slot holding null is free; insert takes the free slot with the highest
// index, or grows the table by one).
enum class SlotPolicy : uint8_t {
  // Scan down from the top of the table on every insert, so a slot is found
  // however it was freed. The default.
  Scan,
  // Scan down from a watermark that insert lowers and drop raises: the same
  // slots as Scan while references are released only through drop, and
  // constant time without drops. A slot that the host nulls through the
  // exported table is found only once a scan reaches it.
  Watermark,
};

// The options of a run. The texts are views: whoever sets them keeps the
// texts alive while the processor is used. A pass only reads the options, so
// one Processor can process any number of modules.
class Processor {
 public:
  // The name under which the reference table is exported; when absent the
  // table is added but not exported.
  std::optional<std::string_view> table_export_name = "externrefs";
  std::optional<DropHook> drop_hook;
  SlotPolicy slots = SlotPolicy::Scan;

  // Runs the pass on the module, changing it in place. A module without an
  // "__externrefs" section is left exactly as it was. On failure the module
  // is partly changed and must be discarded; nothing is rolled back.
  Result<void, ProcessingError> process(wasm::WasmModule& module) const;
};

}  // namespace zarvane
