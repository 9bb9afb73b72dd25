// Writing to a sink: the bytes handed over, in order, are the module's
// bytes whatever path each part takes (encoded here, or handed over from
// the input), and a sink that stops the writing gets nothing after that.
#include <gtest/gtest.h>

#include <string>

#include "test_support.h"
#include "zarvane/wasm/reader.h"
#include "zarvane/wasm/remove_unused.h"
#include "zarvane/wasm/threads.h"
#include "zarvane/wasm/validate.h"
#include "zarvane/wasm/writer.h"

namespace zarvane::wasm {
namespace {

using testing::Bytes;
using testing::Features;

// Every kind of section, with a name section, a producers section from the
// reader, custom sections and a data segment large enough to be handed
// over from where they lie, and enough exported functions that the export
// and function sections and the code (when encoded from trees) are made in
// several parts.
Bytes every_section_kind() {
  std::string text = R"((module
  (type $v (func))
  (type $ii (func (param i32) (result i32)))
  (import "env" "unused" (func $unused (type $v)))
  (import "env" "f" (func $f (type $ii)))
  (import "env" "g" (global $gi i32))
  (table $t 4 funcref)
  (memory $m 1)
  (tag $e (type $v))
  (global $g (mut i32) (global.get $gi))
  (start $s)
  (elem (table $t) (i32.const 0) func $s)
  (elem $p func $f)
  (data $d "xyz")
  (data (memory $m) (i32.const 16) ")" + std::string(600, 'a') + R"(")
  (func $s
    i32.const 0 i32.const 0 i32.const 3 memory.init $d
    data.drop $d
    elem.drop $p)
)";
  std::string steps;
  for (int i = 0; i < 32; ++i) steps += "    local.get 1 i32.const 1 i32.add local.set 1\n";
  for (int i = 0; i < 5000; ++i) {
    std::string n = std::to_string(i);
    text += "  (func $h" + n + " (export \"an-exported-function-" + n + "\") (type $ii) (local i32 i64)\n" + steps +
            "    local.get 0 call $f global.get $g i32.add local.get 1 i32.add)\n";
  }
  text += ")\n";
  Bytes module = testing::wat(text, Features::All, true);
  module = zarvane::testing::with_custom_section(module, "small", "tiny");
  return zarvane::testing::with_custom_section(module, "large", std::string(5000, 'z'));
}

// Keeps what it is given; stops the writing at write number `stop_at`.
class RecordingSink final : public ByteSink {
 public:
  explicit RecordingSink(size_t stop_at = SIZE_MAX) : stop_at_(stop_at) {}
  bool write(std::span<const uint8_t> bytes) override {
    if (writes_++ == stop_at_) return false;
    if (writes_ > stop_at_) after_stop_ = true;
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return true;
  }
  const Bytes& bytes() const { return bytes_; }
  size_t writes() const { return writes_; }
  bool wrote_after_stop() const { return after_stop_; }

 private:
  size_t stop_at_;
  size_t writes_ = 0;
  bool after_stop_ = false;
  Bytes bytes_;
};

TEST(StreamedWriter, HandsOverTheBytesOfTheVectorForm) {
  const Bytes input = every_section_kind();
  ASSERT_FALSE(input.empty());
  struct Case {
    const char* name;
    bool trees;           // every body made a tree
    bool remove_unused;   // indices move: bodies are transcoded
    uint32_t threads;
  };
  const Case cases[] = {
      {"bodies copied from the input", false, false, 1},
      {"bodies transcoded with moved indices", false, true, 1},
      {"bodies transcoded with moved indices, four threads", false, true, 4},
      {"bodies encoded from trees, one thread", true, false, 1},
      {"bodies encoded from trees, four threads", true, true, 4},
  };
  // Transcoded on one thread and on four (in parts, more than a MiB of
  // code), the bodies come out the same.
  std::vector<Bytes> transcoded;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<WasmModule> m = testing::read(input);
    ASSERT_TRUE(m);
    if (c.remove_unused) remove_unused_items(*m);
    if (c.trees)
      for (FuncHandle f : m->local_function_handles()) m->body(f);
    set_thread_count(c.threads);
    const Bytes expected = testing::write_checked(*m);
    RecordingSink sink;
    EXPECT_TRUE(write_module(*m, sink));
    set_thread_count(0);
    EXPECT_GT(sink.writes(), 20u) << "written in parts";
    EXPECT_EQ(sink.bytes().size(), expected.size());
    EXPECT_TRUE(sink.bytes() == expected) << "streamed bytes differ from the vector form";
    if (c.remove_unused && !c.trees) transcoded.push_back(expected);
  }
  ASSERT_EQ(transcoded.size(), 2u);
  EXPECT_TRUE(transcoded[0] == transcoded[1]);
}

// Settled bodies (encoded and kept encoded) go out while the code section
// streams, remapped where function indices move: their size is counted
// before they are made. They come out as the same bodies written from
// their trees, with the indices crossing a LEB128 length, ref.func and
// return_call among them, and unused functions gone between them; bodies
// that name a global whose index moves (and changes length) are encoded
// ahead instead.
TEST(StreamedWriter, SettledBodiesComeOutAsTheirTrees) {
  std::string text = R"((module
  (import "env" "unused" (func $unused))
  (import "env" "unused_global" (global $unused_global i32))
  (memory 1)
)";
  // Unused globals in front of $g: its index goes from two LEB128 bytes to one.
  for (int i = 0; i < 130; ++i) text += "  (global (mut i32) (i32.const 0))\n";
  text += "  (global $g (mut i32) (i32.const 0))\n";
  constexpr int kFunctions = 5000;
  std::string steps;
  for (int i = 0; i < 40; ++i) steps += "    local.get 0 i32.const 1 i32.add local.set 0\n";
  text += "  (elem declare func";
  for (int i = 0; i < kFunctions; i += 3) text += " $f" + std::to_string(i);
  text += ")\n";
  for (int i = 0; i < kFunctions; ++i) {
    const std::string next = std::to_string((i * 37 + 1) % kFunctions);
    text += "  (func $f" + std::to_string(i) + " (export \"f" + std::to_string(i) + "\") (param i32) (result i32) (local i64)\n" +
            steps + "    local.get 0 call $f" + next + "\n";
    if (i % 3 == 0) text += "    ref.func $f" + std::to_string(i) + " drop\n";
    if (i % 5 == 0) text += "    global.get $g i32.add\n";
    if (i % 7 == 0) text += "    i32.const 0 i32.load i32.add\n";
    if (i % 4 == 0) text += "    return_call $f" + std::to_string((i + 129) % kFunctions) + "\n";
    text += "  )\n";
    // Functions nothing names, which go: gaps among the written bodies.
    if (i % 500 == 7) text += "  (func $dead" + std::to_string(i) + " (result i32) i32.const 0)\n";
  }
  text += ")\n";
  const Bytes input = testing::wat(text, Features::All, true);
  ASSERT_FALSE(input.empty());
  for (uint32_t threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    set_thread_count(threads);
    std::optional<WasmModule> from_trees = testing::read(input);
    std::optional<WasmModule> settled = testing::read(input);
    ASSERT_TRUE(from_trees && settled);
    uint32_t kept = 0;
    for (FuncHandle f : settled->local_function_handles()) {
      from_trees->body(f);
      settled->body(f);
      // Some stay trees, encoded ahead like the others that cannot stream.
      if (f.id % 11 == 0) continue;
      SettledBody out;
      ASSERT_TRUE(settle_tree(*settled, f, out));
      settled->recycle_tree(settled->settle_body(f, out));
      ++kept;
    }
    ASSERT_GT(kept, 4000u);
    // The unused import and globals go: every function and global index moves.
    remove_unused_items(*from_trees);
    remove_unused_items(*settled);
    const Bytes expected = testing::write_checked(*from_trees);
    RecordingSink sink;
    EXPECT_TRUE(write_module(*settled, sink));
    EXPECT_GT(sink.writes(), 20u) << "written in parts";
    EXPECT_EQ(sink.bytes().size(), expected.size());
    EXPECT_TRUE(sink.bytes() == expected) << "settled bodies differ from their trees";
  }
  set_thread_count(0);
}

TEST(StreamedWriter, StopsAtTheSinksFirstRefusal) {
  std::optional<WasmModule> m = testing::read(every_section_kind());
  ASSERT_TRUE(m);
  const Bytes expected = write_module(*m);
  RecordingSink all;
  ASSERT_TRUE(write_module(*m, all));
  for (size_t stop = 0; stop < all.writes(); ++stop) {
    SCOPED_TRACE("refused at write " + std::to_string(stop));
    RecordingSink sink(stop);
    EXPECT_FALSE(write_module(*m, sink));
    EXPECT_EQ(sink.writes(), stop + 1) << "no write after the refusal";
    EXPECT_FALSE(sink.wrote_after_stop());
    EXPECT_TRUE(std::equal(sink.bytes().begin(), sink.bytes().end(), expected.begin()));
  }
}

}  // namespace
}  // namespace zarvane::wasm
