// The processing pass as far as it goes so far: finding, removing and
// reading the signature section, the early exit, and the pass's log output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zarvane/processor/processor.h"
#include "zarvane/trace/testing.h"
#include "zarvane/wasm/reader.h"
#include "zarvane/wasm/writer.h"

namespace zarvane {
namespace {

using namespace std::string_literals;

struct Custom {
  std::string name;
  std::string payload;
};

// A module that imports externref::insert and exports one function, with the
// given custom sections after its code.
std::vector<uint8_t> module_bytes(const std::vector<Custom>& customs) {
  std::string out = "\0asm\x01\0\0\0"s;
  out += "\x01\x04\x01\x60\x00\x00"s;  // type 0: [] -> []
  out +=
      "\x02\x14\x01\x09"
      "externref\x06insert\x00\x00"s;  // import function 0
  out += "\x03\x02\x01\x00"s;          // function 1: type 0
  out +=
      "\x07\x05\x01\x01"
      "f\x00\x01"s;                    // export "f": function 1
  out += "\x0a\x04\x01\x02\x00\x0b"s;  // body: end
  for (const Custom& c : customs) {
    std::string content = std::string(1, static_cast<char>(c.name.size())) + c.name + c.payload;
    out += '\0';
    out += static_cast<char>(content.size());
    out += content;
  }
  return {out.begin(), out.end()};
}

struct PassCase {
  const char* name;
  std::vector<Custom> customs;
  std::vector<std::string> lines;  // log lines of the pass
  std::vector<std::string> kept;   // names of the custom sections left in the module
  std::string error;               // message, empty for success
};

TEST(ProcessTest, SignatureSectionAndEarlyExit) {
  // The export f of type [] -> [] with no marked value.
  const std::string export_record = "\xFF\xFF\xFF\xFF\x01\0\0\0f\0\0\0\0"s;
  const std::string skipping = " INFO process: zarvane::processor: module contains no custom section; skipping";
  const PassCase cases[] = {
      {"no custom section", {}, {skipping}, {}, ""},
      {"only near names",
       {{"__externref", ""}, {"__externrefsX", ""}, {"__EXTERNREFS", ""}},
       {skipping},
       {"__externref", "__externrefsX", "__EXTERNREFS"},
       ""},
      {"empty section",
       {{"__externrefs", ""}},
       {" INFO process: zarvane::processor: parsed custom section functions.len=0"},
       {},
       ""},
      {"two records, other sections stay",
       {{"a", "x"}, {"__externrefs", export_record + export_record}, {"b", "y"}},
       {" INFO process: zarvane::processor: parsed custom section functions.len=2"},
       {"a", "b"},
       ""},
      {"only the first of two sections",
       {{"__externrefs", ""}, {"__externrefs", "\x01"}},
       {" INFO process: zarvane::processor: parsed custom section functions.len=0"},
       {"__externrefs"},
       ""},
      {"truncated section",
       {{"__externrefs", "\xFF\xFF\xFF\xFF\x01\0"s}},
       {"ERROR process: zarvane::processor: error=failed reading WASM custom section: failed reading length for "
        "function name: reached end of input"},
       {},
       "failed reading WASM custom section: failed reading length for function name: reached end of input"},
  };
  for (const PassCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> input = module_bytes(c.customs);
    Result<wasm::WasmModule, wasm::WasmError> module = wasm::read_module(input);
    ASSERT_TRUE(module.ok()) << module.error().message();

    // The pass's own target only; its stages log under targets of their own.
    trace::testing::CaptureScope capture(
        "zarvane::processor=trace,zarvane::processor::state=off,zarvane::processor::functions=off,zarvane::wasm=off");
    Result<void, ProcessingError> result = Processor().process(*module);
    EXPECT_EQ(capture.lines(), c.lines);
    ASSERT_EQ(capture.spans().size(), 1u);
    EXPECT_EQ(capture.spans()[0].name, "process");

    if (c.error.empty())
      EXPECT_TRUE(result.ok()) << result.error().message();
    else
      EXPECT_EQ(result.ok() ? "" : result.error().message(), c.error);

    std::vector<std::string> kept;
    for (const wasm::CustomSection& section : module->custom_sections()) kept.emplace_back(section.name);
    EXPECT_EQ(kept, c.kept);
  }
}

TEST(ProcessTest, ModuleWithoutTheSectionIsLeftAsItWas) {
  std::vector<uint8_t> input = module_bytes({{"note", "keep"}});
  Result<wasm::WasmModule, wasm::WasmError> processed = wasm::read_module(input);
  Result<wasm::WasmModule, wasm::WasmError> untouched = wasm::read_module(input);
  ASSERT_TRUE(processed.ok() && untouched.ok());
  ASSERT_TRUE(Processor().process(*processed).ok());
  EXPECT_EQ(wasm::write_module(*processed), wasm::write_module(*untouched));
}

}  // namespace
}  // namespace zarvane
