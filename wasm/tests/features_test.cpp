// The feature set of the reader: what a module uses of a feature that is not
// enabled is Unsupported, in types, sections and code, for the common
// instructions too.
#include <gtest/gtest.h>

#include "test_support.h"
#include "type_bytes.h"
#include "zarvane/wasm/reader.h"

namespace zarvane::wasm {
namespace {

using namespace testing::types;
using testing::ByteBuilder;
using testing::Bytes;
using testing::header;

// A module of one function of type () -> () with this code.
Bytes with_code(std::initializer_list<uint8_t> code) {
  // The leading zero says the function declares no locals, so callers pass instructions alone, and
  // these must leave the stack empty.
  ByteBuilder b{0x00};
  // The closing end belongs to the function. The legacy try case becomes 00 06 40 0b 0b, where the
  // first 0b ends the try and the second the body.
  b.raw(code).u8(0x0b);
  return module({func_type({}, {})}, {{0, b}});
}

// Each module is read twice, with every feature and then with just one removed, so the second
// failure can only come from that feature.
TEST(Features, WhatADisabledFeatureRejects) {
  struct Case {
    const char* name;
    Bytes module;
    Feature feature;
  };
  ByteBuilder exact_import;
  // One import, m.f, whose kind byte 0x20 marks an exact function of type 0.
  exact_import.u32(1).name("m").name("f").u8(0x20).u32(0);
  ByteBuilder v128{0xfd, 0x0c};
  // The immediate of v128.const is exactly 16 bytes; with fewer, the drop after it would be read
  // as part of the constant.
  for (int i = 0; i < 16; ++i) v128.u8(0);
  v128.u8(0x1a);
  const Case cases[] = {
      {"struct type", module({struct_type({field(byte(kI32))})}), Feature::Gc},
      {"recursion group", module({rec({func_type({}, {})})}), Feature::Gc},
      {"anyref parameter", module({func_type({byte(kAnyRef)}, {})}), Feature::Gc},
      {"ref.i31", with_code({0x41, 0x00, 0xfb, 0x1c, 0x1a}), Feature::Gc},
      {"ref.null any", with_code({0xd0, 0x6e, 0x1a}), Feature::Gc},
      {"exact reference", module({func_type({exact(0)}, {})}), Feature::CustomDescriptors},
      {"exact function import", header().section(1, ByteBuilder{0x01, 0x60, 0x00, 0x00}).section(2, exact_import).bytes(),
       Feature::CustomDescriptors},
      {"custom page size", header().section(5, ByteBuilder{0x01, 0x08, 0x00, 0x10}).bytes(), Feature::CustomPageSizes},
      {"i64.add128", with_code({0x42, 0x00, 0x42, 0x00, 0x42, 0x00, 0x42, 0x00, 0xfc, 0x13, 0x1a, 0x1a}),
       Feature::WideArithmetic},
      {"v128.const", module({func_type({}, {})}, {{0, ByteBuilder{0x00}.raw(v128).u8(0x0b)}}), Feature::Simd},
      {"i32.extend8_s", with_code({0x41, 0x00, 0xc0, 0x1a}), Feature::SignExt},
      {"atomic.fence", with_code({0xfe, 0x03, 0x00}), Feature::Threads},
      {"legacy try", with_code({0x06, 0x40, 0x0b}), Feature::LegacyExceptions},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(read_module(c.module)) << "rejected with every feature";
    ReadOptions options;
    options.features = FeatureSet::all().without(c.feature);
    auto m = read_module(c.module, options);
    // Stops the whole test, later cases included, since there is no error to inspect when the read
    // succeeds.
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind(), WasmErrorKind::Unsupported);
    EXPECT_NE(m.error().what().find(std::string(feature_name(c.feature)) + " is not enabled"), std::string::npos)
        << m.error().what();
  }
}

}  // namespace
}  // namespace zarvane::wasm
