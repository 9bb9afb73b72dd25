// libFuzzer target for the module toolkit's reader and writer.
//
// Any input the reader accepts must survive the fidelity rules: the written
// module is accepted again and writing it again gives the same bytes; with
// some bodies turned into trees (which the writer then encodes itself) the
// written module is still accepted, the changed functions still validate,
// and that output is stable under another round trip too. The bodies are
// compared as printed trees: read from the input, from the module written
// from encoded bodies, and from the module written from trees, each body
// must print the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zarvane/wasm/decoder.h"
#include "zarvane/wasm/printer.h"
#include "zarvane/wasm/reader.h"
#include "zarvane/wasm/validate.h"
#include "zarvane/wasm/writer.h"

namespace {

using zarvane::wasm::FuncHandle;
using zarvane::wasm::ReadOptions;
using zarvane::wasm::WasmModule;

[[noreturn]] void fault(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "read_module_fuzzer: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
  std::abort();
}

// Reading what the writer wrote must not record anything new.
ReadOptions plain() {
  ReadOptions options;
  options.add_processed_by = false;
  return options;
}

WasmModule round_trip(const std::vector<uint8_t>& bytes, const char* stage) {
  auto again = zarvane::wasm::read_module(bytes, plain());
  if (!again) fault(stage, again.error().message());
  if (zarvane::wasm::write_module(*again) != bytes)
    fault(stage, "writing what was read changes the bytes");
  return std::move(*again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = zarvane::wasm::read_module(std::vector<uint8_t>(data, data + size));
  // The validator reading immediates itself and the decoder decoding every
  // instruction give the same verdict, error and facts (the facts show in
  // the written module: a body taken for one in shortest form is copied).
  ReadOptions decoded;
  decoded.validator_direct_decoding = false;
  auto g = zarvane::wasm::read_module(std::vector<uint8_t>(data, data + size), decoded);
  if (m.ok() != g.ok())
    fault("the direct and the decoded validation disagree", m.ok() ? g.error().message() : m.error().message());
  if (!m.ok() && m.error().message() != g.error().message())
    fault("the direct and the decoded validation give different errors",
          m.error().message() + " / " + g.error().message());
  if (!m) return 0;
  if (zarvane::wasm::write_module(*m) != zarvane::wasm::write_module(*g))
    fault("the direct and the decoded validation write different modules", "");
  WasmModule encoded = round_trip(zarvane::wasm::write_module(*m), "the written module");

  // The first, the last and a middle local function as trees. Nothing was
  // deleted, so the handles are the same in every module read here.
  std::vector<FuncHandle> fns = m->local_function_handles();
  if (fns.empty()) return 0;
  const FuncHandle picked[] = {fns.front(), fns[fns.size() / 2], fns.back()};
  std::string texts[3];
  for (int i = 0; i < 3; ++i) {
    texts[i] = zarvane::wasm::print_function(*m, picked[i]);
    auto valid = zarvane::wasm::validate_function(*m, picked[i]);
    if (!valid) fault("a function made into a tree does not validate", valid.error().message());
  }
  WasmModule trees = round_trip(zarvane::wasm::write_module(*m), "the module written from trees");
  for (int i = 0; i < 3; ++i) {
    if (zarvane::wasm::print_function(encoded, picked[i]) != texts[i])
      fault("a body written from its encoding reads back differently", texts[i]);
    if (zarvane::wasm::print_function(trees, picked[i]) != texts[i])
      fault("a body written from its tree reads back differently", texts[i]);
  }
  return 0;
}
