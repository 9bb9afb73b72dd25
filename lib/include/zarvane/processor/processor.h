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

// How the insert replacement finds a free slot of the reference table.
enum class SlotPolicy : uint8_t {
  // Scan down from a watermark below which the free slots are; inserting
  // without drops takes constant time. The default.
  Watermark,
  // Scan down from the top of the table, every time.
  Scan,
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
  SlotPolicy slots = SlotPolicy::Watermark;

  // Runs the pass on the module, changing it in place. A module without an
  // "__externrefs" section is left exactly as it was. On failure the module
  // is partly changed and must be discarded; nothing is rolled back.
  Result<void, ProcessingError> process(wasm::WasmModule& module) const;
};

}  // namespace zarvane
