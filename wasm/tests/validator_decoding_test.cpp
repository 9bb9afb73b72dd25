// The validator reads the immediates of the common instructions itself;
// with ReadOptions::validator_direct_decoding off, the decoder decodes
// every instruction first. Bodies whose immediates sit at the edges of
// their encodings (longer LEB128s, non-shortest forms, the largest values,
// cut-off bytes, prefixed codes) must give the same verdict and message
// either way, and the same written module (a body taken for one in
// shortest form is copied as it is).
#include <gtest/gtest.h>

#include <string>

#include "test_support.h"
#include "zarvane/wasm/reader.h"
#include "zarvane/wasm/writer.h"

namespace zarvane::wasm {
namespace {

using testing::ByteBuilder;

// One function of type () -> () with 200 locals of type i32, a memory and a
// global of type i32, whose instructions are `code`.
ByteBuilder module_with(const ByteBuilder& code) {
  ByteBuilder m = testing::header();
  m.section(1, ByteBuilder{0x01, 0x60, 0x00, 0x00})
      .section(3, ByteBuilder{0x01, 0x00})
      .section(5, ByteBuilder{0x01, 0x00, 0x01})
      .section(6, ByteBuilder{0x01, 0x7f, 0x01, 0x41, 0x00, 0x0b})
      .section(10, ByteBuilder{0x01}.raw(testing::body(ByteBuilder{0x01, 0xc8, 0x01, 0x7f}.raw(code))));
  return m;
}

struct Verdict {
  std::string message;  // "accepted" when read
  std::vector<uint8_t> written;
};

Verdict read_with(const ByteBuilder& module, bool direct) {
  ReadOptions options;
  options.validator_direct_decoding = direct;
  auto m = read_module(module.bytes(), options);
  if (!m) return {m.error().message(), {}};
  return {"accepted", write_module(*m)};
}

TEST(ValidatorDecoding, DirectAndDecodedReadingsAgree) {
  struct Row {
    const char* name;
    ByteBuilder code;
    const char* expect;  // "accepted", or the start of the message
  };
  const Row rows[] = {
      {"local index of two bytes", ByteBuilder{0x20, 0xc7, 0x01, 0x1a, 0x0b}, "accepted"},
      {"local index padded to two bytes", ByteBuilder{0x20, 0x85, 0x00, 0x1a, 0x0b}, "accepted"},
      {"local index of five bytes", ByteBuilder{0x20, 0x85, 0x80, 0x80, 0x80, 0x00, 0x1a, 0x0b}, "accepted"},
      {"local index too large", ByteBuilder{0x20, 0xff, 0xff, 0xff, 0xff, 0x1f, 0x1a, 0x0b}, "integer too large"},
      {"local index out of range", ByteBuilder{0x20, 0xc8, 0x01, 0x1a, 0x0b}, "local.get: unknown local 200"},
      {"local index cut off", ByteBuilder{0x21, 0x80}, "unexpected end"},
      {"i32 constant of two bytes", ByteBuilder{0x41, 0xff, 0x00, 0x1a, 0x0b}, "accepted"},
      {"i32 constant with a redundant byte", ByteBuilder{0x41, 0xff, 0x7f, 0x1a, 0x0b}, "accepted"},
      {"i32 constant of four bytes", ByteBuilder{0x41, 0x80, 0x80, 0x80, 0x40, 0x1a, 0x0b}, "accepted"},
      {"i32 constant of five bytes", ByteBuilder{0x41, 0xff, 0xff, 0xff, 0xff, 0x07, 0x1a, 0x0b}, "accepted"},
      {"i32 constant too large", ByteBuilder{0x41, 0xff, 0xff, 0xff, 0xff, 0x0f, 0x1a, 0x0b}, "integer too large"},
      {"i64 constant of ten bytes",
       ByteBuilder{0x42, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7f, 0x1a, 0x0b}, "accepted"},
      {"i64 constant cut off", ByteBuilder{0x42, 0x80, 0x80}, "unexpected end"},
      {"f64 constant cut off", ByteBuilder{0x44, 0x00, 0x00, 0x00}, "unexpected end"},
      {"v128 constant cut off", ByteBuilder{0xfd, 0x0c, 0x00, 0x00}, "unexpected end"},
      {"load with a long offset", ByteBuilder{0x41, 0x00, 0x28, 0x02, 0x80, 0x80, 0x04, 0x1a, 0x0b}, "accepted"},
      {"load with an offset beyond 32 bits",
       ByteBuilder{0x41, 0x00, 0x28, 0x02, 0x80, 0x80, 0x80, 0x80, 0x10, 0x1a, 0x0b}, "i32.load: offset out of range"},
      {"load with a memory index", ByteBuilder{0x41, 0x00, 0x28, 0x42, 0x00, 0x00, 0x1a, 0x0b}, "accepted"},
      {"load of an unknown memory", ByteBuilder{0x41, 0x00, 0x28, 0x42, 0x01, 0x00, 0x1a, 0x0b},
       "i32.load: unknown memory 1"},
      {"load with flags of two bytes", ByteBuilder{0x41, 0x00, 0x28, 0x82, 0x01, 0x00, 0x1a, 0x0b},
       "malformed memop flags"},
      {"load aligned beyond natural", ByteBuilder{0x41, 0x00, 0x28, 0x03, 0x00, 0x1a, 0x0b},
       "i32.load: alignment must not be larger than natural"},
      {"store cut off", ByteBuilder{0x41, 0x00, 0x41, 0x00, 0x36, 0x02}, "unexpected end"},
      {"block of a type index", ByteBuilder{0x02, 0x00, 0x0b, 0x0b}, "accepted"},
      {"block of an unknown type", ByteBuilder{0x02, 0x05, 0x0b, 0x0b}, "block: unknown type 5"},
      {"block type of a reference", ByteBuilder{0x02, 0x70, 0xd0, 0x70, 0x0b, 0x1a, 0x0b}, "accepted"},
      {"block type cut off", ByteBuilder{0x03}, "unexpected end"},
      {"if of an i64 condition", ByteBuilder{0x42, 0x00, 0x04, 0x40, 0x0b, 0x0b},
       "if: type mismatch: expected i32, found i64"},
      {"call of a function index of three bytes", ByteBuilder{0x10, 0x80, 0x80, 0x01, 0x0b},
       "call: unknown function 16384"},
      {"branch to a label index of two bytes", ByteBuilder{0x0c, 0x80, 0x01, 0x0b}, "br: unknown label 128"},
      {"global of a padded index", ByteBuilder{0x23, 0x80, 0x00, 0x24, 0x00, 0x0b}, "accepted"},
      {"set of an unknown global", ByteBuilder{0x41, 0x00, 0x24, 0x01, 0x0b}, "global.set: unknown global 1"},
      {"prefixed code of two bytes",
       ByteBuilder{0x41, 0x00, 0xfd, 0x11, 0x41, 0x01, 0xfd, 0x8d, 0x01, 0x1a, 0x0b}, "accepted"},
      {"prefixed code padded", ByteBuilder{0x43, 0x00, 0x00, 0x00, 0x00, 0xfc, 0x80, 0x00, 0x1a, 0x0b}, "accepted"},
      {"prefixed code unknown", ByteBuilder{0xfd, 0xff, 0x7f, 0x0b}, "illegal opcode"},
      {"prefixed code cut off", ByteBuilder{0xfc}, "unexpected end"},
      {"prefix byte that is no prefix", ByteBuilder{0xff, 0x0b}, "illegal opcode"},
      // Errors name the instruction and its offset however it was read:
      // straight after a prefix, by the decoder in the midst of the loop,
      // or by a rule that leaves the loop.
      {"prefixed instruction of a wrong operand", ByteBuilder{0x42, 0x00, 0xfd, 0x11, 0x1a, 0x0b},
       "i32x4.splat: type mismatch: expected i32, found i64"},
      {"branch table to an unknown label", ByteBuilder{0x41, 0x00, 0x0e, 0x00, 0x05, 0x0b}, "br_table: unknown label"},
      {"select of references without a type", ByteBuilder{0xd0, 0x70, 0xd0, 0x70, 0x41, 0x00, 0x1b, 0x1a, 0x0b},
       "select: type mismatch"},
      {"tail call", ByteBuilder{0x01, 0x12, 0x00, 0x0b}, "accepted"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ByteBuilder module = module_with(row.code);
    Verdict direct = read_with(module, true);
    Verdict decoded = read_with(module, false);
    EXPECT_EQ(direct.message, decoded.message);
    EXPECT_EQ(direct.written, decoded.written);
    EXPECT_EQ(direct.message.rfind(row.expect, 0), 0u) << direct.message;
  }
}

}  // namespace
}  // namespace zarvane::wasm
