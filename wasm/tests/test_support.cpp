// The toolkit's test helpers on top of the shared ones: wat2wasm with the
// toolkit's feature sets, and the read-write-read checks.
#include "test_support.h"

#include <gtest/gtest.h>

#include <sstream>

#include "zarvane/wasm/printer.h"
#include "zarvane/wasm/reader.h"
#include "zarvane/wasm/writer.h"

namespace zarvane::wasm::testing {

// With default features and `names` set, the flags come out as " --debug-names": the leading space
// stands because the feature flag before it is empty.
Bytes wat(std::string_view text, Features features, bool names) {
  std::string flags = features == Features::All ? "--enable-all" : "";
  if (names) flags += " --debug-names";
  return zarvane::testing::wat2wasm(text, flags);
}

std::optional<WasmModule> read(const Bytes& bytes, const ReadOptions& options) {
  auto m = read_module(bytes, options);
  if (!m) {
    ADD_FAILURE() << "read_module rejected the module: " << m.error().message();
    return std::nullopt;
  }
  // *m is an lvalue, so without the move the module would have to be copied into the optional.
  return std::move(*m);
}

Bytes write_checked(const WasmModule& module, bool wabt) {
  Bytes out = write_module(module);
  // What the first reading recorded in the producers section is in the
  // output already.
  ReadOptions plain;
  plain.add_processed_by = false;
  auto again = read_module(out, plain);
  if (!again) {
    ADD_FAILURE() << "the written module is rejected by our reader: " << again.error().message() << "\n"
                  << hex(out);
    // There is no second module to write here, so the rewrite comparison and wasm-validate are
    // skipped and the caller still gets the bytes.
    return out;
  }
  Bytes second = write_module(*again);
  // Compared as hex text so that a failure prints readable bytes.
  EXPECT_EQ(hex(out), hex(second)) << "writing the written module again changes it";
  if (wabt) {
    std::string message = wasm_validate(out, "--enable-all");
    EXPECT_EQ(message, "") << "wasm-validate rejects the written module";
  }
  return out;
}

ByteBuilder body(const ByteBuilder& locals_and_code) {
  ByteBuilder b;
  // The size counts the locals and the code but not itself: a body of 00 0b becomes 02 00 0b.
  b.u32(locals_and_code.size()).raw(locals_and_code);
  return b;
}

std::vector<std::string> code_offsets(WasmModule& module, FuncHandle f) {
  PrintOptions options;
  options.offsets = true;
  std::istringstream lines(print_function(module, f, options));
  std::vector<std::string> out;
  std::string line;
  while (std::getline(lines, line)) {
    // The marker is five characters long, so at + 5 is the first character after the "@". For "
    // i32.add ;; @50", first is 2 and both at and word_end are 9, which gives "i32.add@50".
    size_t at = line.rfind(" ;; @");
    if (at == std::string::npos) continue;  // else, end, catch clauses
    size_t first = line.find_first_not_of(' ');
    size_t word_end = line.find(' ', first);
    out.push_back(line.substr(first, word_end - first) + "@" + line.substr(at + 5));
  }
  return out;
}

}  // namespace zarvane::wasm::testing
