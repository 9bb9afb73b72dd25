// Reader errors: malformed and invalid modules give the exact message,
// "{what} in function {index} at offset {offset}".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"
#include "zarvane/wasm/reader.h"

namespace zarvane::wasm {
namespace {

using testing::ByteBuilder;

// One function of type () -> (i32) whose code (local declarations and
// instructions) is `code`. Layout: header 0-7, type section 8-14, function
// section 15-18, code section id 19, size 20, count 21, body size 22: the
// local declarations start at 23, the instructions of a body without
// locals at 24.
ByteBuilder one_function(const ByteBuilder& code) {
  ByteBuilder m = testing::header();
  m.section(1, ByteBuilder{0x01, 0x60, 0x00, 0x01, 0x7f})
      .section(3, ByteBuilder{0x01, 0x00})
      .section(10, ByteBuilder{0x01}.raw(testing::body(code)));
  return m;
}

struct ErrorCase {
  const char* name;
  ByteBuilder module;
  const char* message;
};

TEST(ReaderErrors, GiveWhatFunctionAndOffset) {
  ByteBuilder f64_zero{0x44, 0, 0, 0, 0, 0, 0, 0, 0};
  // Function 0 is imported: the second local function is function 2.
  ByteBuilder later_function = testing::header();
  later_function.section(1, ByteBuilder{0x01, 0x60, 0x00, 0x00})                      // 8-13
      .section(2, ByteBuilder{0x01, 0x01, 'm', 0x01, 'f', 0x00, 0x00})               // 14-22
      .section(3, ByteBuilder{0x02, 0x00, 0x00})                                     // 23-27
      .section(10, ByteBuilder{0x02, 0x02, 0x00, 0x0b, 0x03, 0x00, 0xff, 0x0b});     // 28-: 0xff at 36

  const ErrorCase cases[] = {
      // Code errors name the function.
      {"type mismatch in a body", one_function(ByteBuilder{0x00}.raw(f64_zero).raw({0x41, 0x01, 0x6a, 0x0b})),
       "i32.add: type mismatch: expected i32, found f64 in function 0 at offset 35"},
      {"unknown opcode", one_function(ByteBuilder{0x00, 0xff, 0x0b}),
       "illegal opcode in function 0 at offset 24"},
      {"unknown prefixed opcode", one_function(ByteBuilder{0x00, 0xfc, 0x7f, 0x0b}),
       "illegal opcode in function 0 at offset 24"},
      {"out-of-bounds local", one_function(ByteBuilder{0x01, 0x01, 0x7f, 0x20, 0x05, 0x0b}),
       "local.get: unknown local 5 in function 0 at offset 26"},
      {"unknown function", one_function(ByteBuilder{0x00, 0x10, 0x07, 0x0b}),
       "call: unknown function 7 in function 0 at offset 24"},
      {"unknown label", one_function(ByteBuilder{0x00, 0x41, 0x00, 0x0c, 0x03, 0x0b}),
       "br: unknown label 3 in function 0 at offset 26"},
      {"values left at the end", one_function(ByteBuilder{0x00, 0x41, 0x00, 0x41, 0x00, 0x0b}),
       "end: type mismatch: 1 value remaining at the end of the block in function 0 at offset 28"},
      {"if without else that must produce a value",
       one_function(ByteBuilder{0x00, 0x41, 0x00, 0x04, 0x7f, 0x41, 0x01, 0x0b, 0x0b}),
       "end: type mismatch: expected i32, found nothing in function 0 at offset 30"},
      {"body without its end", one_function(ByteBuilder{0x00, 0x41, 0x00}),
       "unexpected end of function body: END opcode expected in function 0 at offset 26"},
      {"code after the end", one_function(ByteBuilder{0x00, 0x41, 0x00, 0x0b, 0x01}),
       "operators remaining after the end of the function in function 0 at offset 27"},
      {"error in a later function", later_function, "illegal opcode in function 2 at offset 36"},
      // Module errors have no function.
      {"bad magic", ByteBuilder{0x00, 0x61, 0x73, 0x6e, 0x01, 0x00, 0x00, 0x00}, "magic header not detected at offset 0"},
      {"bad version", ByteBuilder{0x00, 0x61, 0x73, 0x6d, 0x02, 0x00, 0x00, 0x00}, "unknown binary version at offset 4"},
      {"truncated header", ByteBuilder{0x00, 0x61, 0x73, 0x6d, 0x01, 0x00}, "unexpected end at offset 4"},
      {"truncated section", testing::header().raw({0x01, 0x05, 0x01, 0x60}), "section size out of bounds at offset 10"},
      {"count larger than the remaining bytes",
       testing::header().section(1, ByteBuilder{0xff, 0xff, 0xff, 0xff, 0x0f, 0x60, 0x00, 0x00}),
       "length out of bounds at offset 10"},
      {"integer too large", testing::header().section(1, ByteBuilder{0xff, 0xff, 0xff, 0xff, 0x7f}),
       "integer too large at offset 10"},
      {"section out of order",
       testing::header().section(3, ByteBuilder{0x00}).section(1, ByteBuilder{0x00}),
       "unexpected section at offset 11"},
      {"unknown section id", testing::header().raw({0x0e, 0x00}), "malformed section id at offset 8"},
      {"function section without code",
       testing::header().section(1, ByteBuilder{0x01, 0x60, 0x00, 0x00}).section(3, ByteBuilder{0x01, 0x00}),
       "function and code section have inconsistent lengths at offset 18"},
      {"malformed UTF-8 in a name",
       testing::header().section(2, ByteBuilder{0x01, 0x02, 0xc0, 0x80, 0x01, 'f', 0x02, 0x00, 0x00}),
       "malformed UTF-8 encoding at offset 12"},
      {"unknown type of an import",
       testing::header().section(2, ByteBuilder{0x01, 0x01, 'm', 0x01, 'f', 0x00, 0x03}),
       "unknown type 3 at offset 16"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = read_module(c.module.bytes());
    ASSERT_FALSE(m) << "accepted: " << testing::hex(c.module);
    EXPECT_EQ(m.error().message(), c.message);
  }
}

// The missing else arm starts with the if's parameters on a reachable
// stack, also when the then arm ends unreachable:
// `i32.const 0 if (result i32) unreachable end` is invalid.
TEST(ReaderErrors, IfWithoutElseAfterAnUnreachableThenArm) {
  auto m = read_module(one_function(ByteBuilder{0x00, 0x41, 0x00, 0x04, 0x7f, 0x00, 0x0b, 0x0b}).bytes());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "end: type mismatch: expected i32, found nothing in function 0 at offset 29");
}

// Among many exports, the error names the first export whose name an
// earlier one already has, in section order, whatever the names hash to.
TEST(ReaderErrors, TheFirstRepeatedExportNameIsReported) {
  struct Row {
    const char* name;
    std::vector<uint32_t> repeats;  // export i is named like export repeats[i] when not UINT32_MAX
    uint32_t reported;              // the export whose name offset is reported, or UINT32_MAX
  };
  constexpr uint32_t kExports = 3000;
  constexpr uint32_t kNo = UINT32_MAX;
  auto with = [&](std::initializer_list<std::pair<uint32_t, uint32_t>> pairs) {
    std::vector<uint32_t> r(kExports, kNo);
    for (auto [i, of] : pairs) r[i] = of;
    return r;
  };
  const Row rows[] = {
      {"all distinct", with({}), kNo},
      {"one repeat", with({{2000, 17}}), 2000},
      {"the later of two repeats of one name", with({{2500, 3}, {1200, 3}}), 1200},
      {"repeats of different names", with({{2900, 1}, {2100, 2800}}), 2800},
      {"the last export", with({{kExports - 1, kExports - 2}}), kExports - 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Every export names function 0; names e<i>, or e<j> for a repeat of j
    // (for a later j, that j is the repeat the error names).
    ByteBuilder exports;
    exports.u32(kExports);
    std::vector<uint32_t> name_offsets;
    ByteBuilder m = testing::header();
    m.section(1, ByteBuilder{0x01, 0x60, 0x00, 0x00})
        .section(3, ByteBuilder{0x01, 0x00});
    size_t section_start = m.size() + 1 + 3;  // id and a 3-byte size
    for (uint32_t i = 0; i < kExports; ++i) {
      name_offsets.push_back(static_cast<uint32_t>(section_start + exports.size()));
      uint32_t named = r.repeats[i] == kNo ? i : r.repeats[i];
      exports.name("e" + std::to_string(named)).u8(0x00).u8(0x00);
    }
    ASSERT_GE(exports.size(), size_t{1} << 14);
    ASSERT_LT(exports.size(), size_t{1} << 21);
    m.u8(7).u32_padded(static_cast<uint32_t>(exports.size()), 3).raw(exports);
    m.section(10, ByteBuilder{0x01, 0x02, 0x00, 0x0b});
    auto read = read_module(m.bytes());
    if (r.reported == kNo) {
      EXPECT_TRUE(read) << read.error().message();
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "duplicate export name at offset " + std::to_string(name_offsets[r.reported]));
  }
  // A repeated name counts only once the section reads: an export after it
  // that does not is the error.
  ByteBuilder exports;
  exports.u32(3).name("a").u8(0x00).u8(0x00).name("a").u8(0x00).u8(0x00);
  const size_t bad_kind = exports.size() + 2;
  exports.name("b").u8(0x09).u8(0x00);
  ByteBuilder m = testing::header();
  m.section(1, ByteBuilder{0x01, 0x60, 0x00, 0x00}).section(3, ByteBuilder{0x01, 0x00});
  const size_t section_start = m.size() + 2;  // id and a 1-byte size
  m.section(7, exports).section(10, ByteBuilder{0x01, 0x02, 0x00, 0x0b});
  auto read = read_module(m.bytes());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "malformed export kind at offset " + std::to_string(section_start + bad_kind));
}

// The kind tells malformed bytes, invalid modules and unsupported features
// apart.
TEST(ReaderErrors, ErrorKindsFollowTheCause) {
  struct Row {
    const char* name;
    ByteBuilder module;
    WasmErrorKind kind;
    FeatureSet features = FeatureSet::all();
  };
  const Row rows[] = {
      {"malformed", one_function(ByteBuilder{0x00, 0xff, 0x0b}), WasmErrorKind::Malformed},
      {"invalid", one_function(ByteBuilder{0x00, 0x10, 0x07, 0x0b}), WasmErrorKind::Invalid},
      {"a feature that is not enabled", testing::header().section(1, ByteBuilder{0x01, 0x5f, 0x00}),
       WasmErrorKind::Unsupported, FeatureSet::all().without(Feature::Gc)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ReadOptions options;
    options.features = r.features;
    auto m = read_module(r.module.bytes(), options);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind(), r.kind);
  }
}

}  // namespace
}  // namespace zarvane::wasm
