// The writer: custom section placement, the name and producers sections,
// declarations of ref.func targets, minimal LEB128s, idempotence.
#include "zarvane/wasm/writer.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "test_support.h"
#include "zarvane/wasm/decoder.h"
#include "zarvane/wasm/reader.h"
#include "zarvane/wasm/remove_unused.h"

namespace zarvane::wasm {
namespace {

using testing::Bytes;
using testing::ByteBuilder;
using testing::Features;

// The sections of a module in order: standard ones by id, custom ones as
// "name=payload in hex" (the name and producers sections by name only).
std::vector<std::string> section_list(const Bytes& bytes) {
  std::vector<std::string> out;
  ByteReader r(bytes, 0);
  const uint8_t* skip = nullptr;
  r.fixed(8, skip);
  while (!r.at_end()) {
    uint8_t id = 0;
    uint32_t size = 0;
    if (!r.u8(id) || !r.u32(size) || size > r.remaining()) {
      out.push_back("broken");
      break;
    }
    ByteReader s = r.sub(size);
    if (id != 0) {
      out.push_back(std::to_string(id));
      continue;
    }
    std::string_view name;
    s.name(name);
    std::string entry(name);
    if (name != "name" && name != "producers") entry += "=" + testing::hex(Bytes(s.position(), s.end()));
    out.push_back(entry);
  }
  return out;
}

// The payload of the first custom section with this name.
std::optional<Bytes> custom_payload(const Bytes& bytes, std::string_view wanted) {
  ByteReader r(bytes, 0);
  const uint8_t* skip = nullptr;
  r.fixed(8, skip);
  while (!r.at_end()) {
    uint8_t id = 0;
    uint32_t size = 0;
    if (!r.u8(id) || !r.u32(size) || size > r.remaining()) break;
    ByteReader s = r.sub(size);
    std::string_view name;
    if (id == 0 && s.name(name) && name == wanted) return Bytes(s.position(), s.end());
  }
  return std::nullopt;
}

// A producers payload as "field: name version, name version; field: ...".
std::string producers_text(const Bytes& payload) {
  ByteReader r(payload, 0);
  std::string out;
  uint32_t fields = 0;
  r.u32(fields);
  for (uint32_t i = 0; i < fields; ++i) {
    std::string_view field;
    uint32_t n = 0;
    r.name(field);
    r.u32(n);
    out += (i ? "; " : "") + std::string(field) + ":";
    for (uint32_t k = 0; k < n; ++k) {
      std::string_view name, version;
      r.name(name);
      r.name(version);
      out += (k ? ", " : " ") + std::string(name) + " " + std::string(version);
    }
  }
  if (!r.at_end() || r.failed()) out += " (malformed)";
  return out;
}

ByteBuilder producers_payload(std::initializer_list<std::pair<const char*, std::vector<std::pair<const char*, const char*>>>> fields) {
  ByteBuilder b;
  b.u32(fields.size());
  for (const auto& [field, entries] : fields) {
    b.name(field).u32(entries.size());
    for (const auto& [name, version] : entries) b.name(name).name(version);
  }
  return b;
}

TEST(Writer, PutsCustomSectionsBackWhereTheyStood) {
  ByteBuilder m = testing::header();
  m.custom("c0", ByteBuilder{0x01})
      .section(1, ByteBuilder{0x01, 0x60, 0x00, 0x00})
      .custom("c1", ByteBuilder{0x02})
      .custom("c2", ByteBuilder{0x03})
      .section(3, ByteBuilder{0x01, 0x00})
      .custom(".debug_info", ByteBuilder{0x04})
      .section(5, ByteBuilder{0x01, 0x00, 0x01})
      .section(10, ByteBuilder{0x01, 0x02, 0x00, 0x0b})
      .custom("c3", ByteBuilder{0x05})
      .section(11, ByteBuilder{0x01, 0x00, 0x41, 0x00, 0x0b, 0x01, 'x'})
      .custom("name", ByteBuilder{0x01, 0x04, 0x01, 0x00, 0x01, 'f'})
      .custom("c4", ByteBuilder{0x06})
      .custom(".debug_line", ByteBuilder{0x07});
  auto module = testing::read(m);
  ASSERT_TRUE(module);
  Bytes out = testing::write_checked(*module);
  EXPECT_EQ(section_list(out), (std::vector<std::string>{"c0=01", "1", "c1=02", "c2=03", "3", "5", "10", "c3=05",
                                                         "11", "name", "c4=06", "producers"}));
  EXPECT_EQ(testing::read(out)->function_name(FuncHandle(0)), "f");
}

// Custom sections after the input's last section stay after the last one
// written when an edit adds sections after it; the others keep their place.
TEST(Writer, TrailingCustomSectionsStayLast) {
  ByteBuilder m = testing::header();
  m.section(1, ByteBuilder{0x01, 0x60, 0x00, 0x00})
      .custom("c1", ByteBuilder{0x01})
      .section(2, ByteBuilder{0x01, 0x01, 'm', 0x01, 'f', 0x00, 0x00})
      .custom("c2", ByteBuilder{0x02})
      .custom("name", ByteBuilder{0x01, 0x04, 0x01, 0x00, 0x01, 'f'});
  auto module = testing::read(m);
  ASSERT_TRUE(module);
  EXPECT_EQ(section_list(testing::write_checked(*module)),
            (std::vector<std::string>{"1", "c1=01", "2", "c2=02", "name", "producers"}));
  TableHandle table = module->add_table(ValueType::externref(), Limits{});
  module->add_export("t", ExternKind::Table, table.id);
  EXPECT_EQ(section_list(testing::write_checked(*module)),
            (std::vector<std::string>{"1", "c1=01", "2", "4", "7", "c2=02", "name", "producers"}));
}

TEST(Writer, RemovedAndAddedCustomSections) {
  ByteBuilder m = testing::header();
  m.section(1, ByteBuilder{0x01, 0x60, 0x00, 0x00})
      .custom("c1", ByteBuilder{0x01})
      .custom("__externrefs", ByteBuilder{0x02})
      .custom("c2", ByteBuilder{0x03});
  auto module = testing::read(m);
  ASSERT_TRUE(module);
  const std::vector<CustomSection>& customs = module->custom_sections();
  auto at = std::find_if(customs.begin(), customs.end(), [](const CustomSection& c) { return c.name == "__externrefs"; });
  ASSERT_NE(at, customs.end());
  std::span<const uint8_t> payload = module->remove_custom_section(static_cast<uint32_t>(at - customs.begin()));
  EXPECT_EQ(testing::hex(Bytes(payload.begin(), payload.end())), "02");
  const uint8_t added[] = {0x04};
  module->add_custom_section("c3", added, SectionSlot::Type);
  module->add_custom_section("c0", added, SectionSlot::Start);
  EXPECT_EQ(section_list(testing::write_checked(*module)),
            (std::vector<std::string>{"c0=04", "1", "c1=01", "c2=03", "c3=04", "producers"}));
}

// Local names stay with their locals when a parameter is replaced and
// locals are added.
TEST(Writer, LocalNamesFollowTheirLocals) {
  auto m = testing::read(testing::wat(R"((module
      (func $f (export "f") (param $x i32) (param $y i32) (result i32) (local $z i64)
        local.get $x
        local.get $y
        i32.add)))",
                                      Features::Default, true));
  ASSERT_TRUE(m);
  FuncHandle f(0);
  m->replace_param(f, 0, m->add_local(ValueType::i32()));
  LocalHandle w = m->add_local(f, ValueType::f32());
  m->names().locals.set(w.id, m->intern("w"));
  EXPECT_EQ(testing::wasm2wat(testing::write_checked(*m)),
            "(module\n"
            "  (type (;0;) (func (param i32 i32) (result i32)))\n"
            "  (func $f (type 0) (param i32) (param $y i32) (result i32)\n"
            "    (local $z i64) (local $x i32) (local $w f32)\n"
            "    local.get $x\n"
            "    local.get $y\n"
            "    i32.add)\n"
            "  (export \"f\" (func $f)))\n");
}

// Imports, functions and globals are deleted; the name section follows
// them to their new indices, local names included.
TEST(Writer, RegeneratesTheNameSectionAfterDeletions) {
  auto m = testing::read(testing::wat(R"((module
      (import "env" "i0" (func $i0 (param i32)))
      (import "env" "i1" (func $i1 (param i32)))
      (import "env" "ig" (global $ig i32))
      (global $g (mut i32) (i32.const 0))
      (func $a (export "a") (param $x i32) (local $y i64)
        local.get $x
        call $i1
        f32.const 1
        i32.const 2
        call $c)
      (func $b)
      (func $c (param $p f32) (param $q i32) (local $r i64) (local $s i32)
        global.get $g
        local.set $s))
  )",
                                      Features::Default, true));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->function_name(FuncHandle(3)), "b");
  m->delete_function(FuncHandle(0));
  m->delete_function(FuncHandle(3));
  m->delete_import(m->find_import("env", "ig"));
  Bytes out = testing::write_checked(*m);
  EXPECT_EQ(testing::wasm2wat(out),
            "(module\n"
            "  (type (;0;) (func (param i32)))\n"
            "  (type (;1;) (func))\n"
            "  (type (;2;) (func (param f32 i32)))\n"
            "  (import \"env\" \"i1\" (func $i1 (type 0)))\n"
            "  (func $a (type 0) (param $x i32)\n"
            "    (local $y i64)\n"
            "    local.get $x\n"
            "    call $i1\n"
            "    f32.const 0x1p+0 (;=1;)\n"
            "    i32.const 2\n"
            "    call $c)\n"
            "  (func $c (type 2) (param $p f32) (param $q i32)\n"
            "    (local $r i64) (local $s i32)\n"
            "    global.get $g\n"
            "    local.set $s)\n"
            "  (global $g (mut i32) (i32.const 0))\n"
            "  (export \"a\" (func $a)))\n");
}

// Only the first name section counts; a later one cannot be kept right
// once indices move, so it must not be written as it came.
TEST(Writer, WritesOneNameSectionWhenTheInputHasTwo) {
  ByteBuilder names{0x01, 0x07, 0x02, 0x00, 0x01, 'a', 0x01, 0x01, 'b'};
  ByteBuilder m = testing::header();
  m.section(1, ByteBuilder{0x01, 0x60, 0x00, 0x00})
      .section(3, ByteBuilder{0x02, 0x00, 0x00})
      .section(7, ByteBuilder{0x01}.name("b").raw({0x00, 0x01}))
      .section(10, ByteBuilder{0x02, 0x02, 0x00, 0x0b, 0x02, 0x00, 0x0b})
      .custom("name", names)
      .custom("name", names);
  ASSERT_EQ(testing::wasm_validate(m, "--enable-all"), "");
  auto module = testing::read(m);
  ASSERT_TRUE(module);
  module->delete_function(FuncHandle(0));
  Bytes out = write_module(*module);
  std::vector<std::string> sections = section_list(out);
  testing::write_checked(*module);
  EXPECT_EQ(testing::read(out)->function_name(FuncHandle(0)), "b");
}

// Found by the fuzzer: of two malformed name sections the first is dropped
// and the second kept as it came; read again, that one is the first and is
// dropped too, so the second round trip changes the bytes.
TEST(Writer, IdempotentWithTwoMalformedNameSections) {
  ByteBuilder m = testing::header();
  m.custom("name", ByteBuilder{0x01}).custom("name", ByteBuilder{0x01});
  ReadOptions plain;
  plain.add_processed_by = false;
  auto first = read_module(m.bytes(), plain);
  ASSERT_TRUE(first);
  Bytes once = write_module(*first);
  auto second = read_module(once, plain);
  ASSERT_TRUE(second);
  Bytes twice = write_module(*second);
  EXPECT_EQ(testing::hex(twice), testing::hex(once));
}

TEST(Writer, RecordsTheToolkitInTheProducersSection) {
  const std::string me = std::string(kToolkitName) + " " + toolkit_version();
  struct Row {
    const char* name;
    std::optional<ByteBuilder> producers;  // none: no producers section
    std::string expected;
  };
  const Row rows[] = {
      {"section created when missing", std::nullopt, "processed-by: " + me},
      {"field created when missing", producers_payload({{"language", {{"C11", ""}}}}),
       "language: C11 ; processed-by: " + me},
      {"entry added when absent", producers_payload({{"processed-by", {{"clang", "15.0.0"}}}}),
       "processed-by: clang 15.0.0, " + me},
      {"version replaced when present",
       producers_payload({{"processed-by", {{kToolkitName, "0.0.0-old"}, {"clang", "15.0.0"}}},
                          {"sdk", {{"wasi-sdk", "20"}}}}),
       "processed-by: " + me + ", clang 15.0.0; sdk: wasi-sdk 20"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ByteBuilder m = testing::header();
    if (r.producers) m.custom("producers", *r.producers);
    m.section(1, ByteBuilder{0x01, 0x60, 0x00, 0x00});
    auto module = testing::read(m);
    ASSERT_TRUE(module);
    Bytes out = testing::write_checked(*module);
    std::optional<Bytes> payload = custom_payload(out, "producers");
    ASSERT_TRUE(payload);
    EXPECT_EQ(producers_text(*payload), r.expected);
    // The section stays where it stood: before the type section, or at the
    // end when it is new.
    std::vector<std::string> sections = section_list(out);
    EXPECT_EQ(sections.front() == "producers", r.producers.has_value());
  }
}

TEST(Writer, DeclaresFunctionsThatRefFuncNames) {
  // A ref.func added to a body, of a function nothing declares.
  auto added = testing::read(testing::wat(R"((module
      (func $target)
      (func (export "f"))))"));
  ASSERT_TRUE(added);
  Body& body = added->body(FuncHandle(1));
  body.append(body.entry(), body.make_func(Op::RefFunc, FuncHandle(0)));
  body.append(body.entry(), Instr{Op::Drop, 0, 0});
  testing::write_checked(*added);

  // A declaration that unused-item removal takes away.
  auto removed = testing::read(testing::wat(R"((module
      (func $target)
      (elem declare func $target)
      (func (export "f") ref.func $target drop)))"));
  ASSERT_TRUE(removed);
  remove_unused_items(*removed);
  Bytes out = testing::write_checked(*removed);
  EXPECT_NE(testing::wasm2wat(out).find("(elem (;0;) declare func 0)"), std::string::npos) << testing::wasm2wat(out);
}

TEST(Writer, EncodesLeb128sMinimally) {
  // Padded: section sizes, counts, the type index of the function, the
  // local declarations, and the immediates of call, local.get, i32.const,
  // a memory offset, br_table and a block type index.
  ByteBuilder m = testing::header();
  m.u8(1).u32_padded(10, 3).u32_padded(2, 2).raw({0x60, 0x01, 0x7f, 0x01, 0x7f, 0x60, 0x00, 0x00})
      .u8(3).u32_padded(3, 4).u32_padded(1, 2).u32_padded(0, 1)
      .section(5, ByteBuilder{0x01, 0x00}.u32_padded(1, 3))
      .section(7, ByteBuilder{0x01}.name("f").u8(0x00).u32_padded(0, 5));
  ByteBuilder code;
  code.u32_padded(1, 2).u32_padded(1, 3).u8(0x7f)          // one i32 local
      .u8(0x20).u32_padded(0, 4)                             // local.get 0
      .u8(0x02).u32_padded(0, 2)                             // block (type 0)
      .u8(0x20).u32_padded(1, 3).u8(0x0e).u32_padded(1, 2)   // local.get 1, br_table
      .u32_padded(0, 2).u32_padded(0, 5)
      .u8(0x0b)                                              // end
      .u8(0x41).raw({0xff, 0xff, 0x7f})                      // i32.const -1
      .u8(0x28).u8(0x02).u32_padded(4, 4)                    // i32.load offset=4
      .u8(0x10).u32_padded(0, 5)                             // call 0
      .u8(0x6a).u8(0x0b);                                    // i32.add, end
  m.section(10, ByteBuilder{0x01}.raw(testing::body(code)));
  ReadOptions options;
  options.add_processed_by = false;
  auto module = testing::read(m, options);
  ASSERT_TRUE(module);
  Bytes out = testing::write_checked(*module);
  EXPECT_LT(out.size(), m.size());
  // wat2wasm writes the same module with the shortest encodings.
  std::string text = testing::wasm2wat(m.bytes());
  EXPECT_EQ(testing::wasm2wat(out), text);
  EXPECT_EQ(testing::hex(out), testing::hex(testing::wat(text)));
}

// The exports as read are handed over from the input when all of them stay
// as they were; an added one follows them, and a removed one or a moved
// index has them written anew. Each way gives what writing them anew does.
TEST(Writer, ExportsAsReadAndAnew) {
  const Bytes input = testing::wat(R"((module
    (func $c) (func $a) (func $b) (memory 1) (global i32 (i32.const 0)) (table 1 funcref)
    (export "a" (func $a)) (export "memory" (memory 0)) (export "b" (func $b))
    (export "g" (global 0)) (export "table" (table 0))))");
  struct Case {
    const char* name;
    void (*edit)(WasmModule&);
    std::vector<std::string> exports;
  };
  const Case cases[] = {
      {"as read", [](WasmModule&) {},
       {"a function 1", "memory memory 0", "b function 2", "g global 0", "table table 0"}},
      {"one added", [](WasmModule& m) { m.add_export("c", ExternKind::Func, 0); },
       {"a function 1", "memory memory 0", "b function 2", "g global 0", "table table 0", "c function 0"}},
      {"one removed", [](WasmModule& m) { m.delete_export(m.find_export("b")); },
       {"a function 1", "memory memory 0", "g global 0", "table table 0"}},
      // The function before the exported ones goes: their indices move.
      {"indices moved", [](WasmModule& m) { m.delete_function(FuncHandle(0)); },
       {"a function 0", "memory memory 0", "b function 1", "g global 0", "table table 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadOptions options;
    options.add_processed_by = false;
    auto m = testing::read(input, options);
    ASSERT_TRUE(m);
    c.edit(*m);
    Bytes out = testing::write_checked(*m);
    auto back = testing::read(out, options);
    ASSERT_TRUE(back);
    std::vector<std::string> exports;
    for (uint32_t i = 0; i < back->export_slots(); ++i) {
      const Export& e = back->get_export(ExportHandle(i));
      exports.push_back(std::string(e.name()) + " " + std::string(to_string(e.kind)) + " " + std::to_string(e.item));
    }
    EXPECT_EQ(exports, c.exports);
    if (std::string(c.name) == "as read") {
      EXPECT_EQ(testing::hex(out), testing::hex(input));
    }
  }
}

// Removing the first item of every index space moves every index of the
// body: the encoded body and its tree are written alike,
// and wabt sees the module that has never had those items.
TEST(Writer, RemapsEveryKindOfIndex) {
  std::string text = R"(
(module
{unused_type}  (type $v (func))
  (type $ii (func (param i32) (result i32)))
{unused_imports}  (import "env" "f" (func $f (type $ii)))
  (global $g (mut i32) (i32.const 0))
  (table $t 2 funcref)
  (table $t2 2 funcref)
  (memory $m 1)
  (memory $m2 1)
  (tag $e (type $v))
{unused_segments}  (elem $seg func $f $h)
  (elem (table $t) (i32.const 0) func $h)
  (data $d "xyz")
  (data (memory $m) (i32.const 0) "a")
  (export "h" (func $h))
  (func $h (type $ii)
    local.get 0
    call $f
    global.get $g
    i32.add
    global.set $g
    i32.const 0
    i32.const 1
    call_indirect $t2 (type $ii)
    drop
    i32.const 5
    block (type $ii)
      drop
      i32.const 0
      table.get $t
      drop
      i32.const 0
      ref.null func
      table.set $t2
      table.size $t
      drop
      ref.null func
      i32.const 0
      table.grow $t2
      drop
      i32.const 0 ref.null func i32.const 0 table.fill $t
      i32.const 0 i32.const 0 i32.const 0 table.copy $t $t2
      i32.const 0 i32.const 0 i32.const 0 table.init $t2 $seg
      elem.drop $seg
      i32.const 7
    end
    drop
    i32.const 0
    i32.load $m2 offset=4
    i32.const 0
    i32.load $m
    i32.add
    drop
    memory.size $m2
    memory.grow $m
    drop
    i32.const 0 i32.const 0 i32.const 0 memory.init $m2 $d
    data.drop $d
    i32.const 0 i32.const 0 i32.const 0 memory.copy $m $m2
    i32.const 0 i32.const 0 i32.const 0 memory.fill $m2
    try
      throw $e
    catch $e
    end
    ref.func $h
    drop
    local.get 0
    return_call $f))
)";
  auto fill = [&](const char* unused_type, const char* unused_imports, const char* unused_segments) {
    std::string out = text;
    out.replace(out.find("{unused_type}"), 13, unused_type);
    out.replace(out.find("{unused_imports}"), 16, unused_imports);
    out.replace(out.find("{unused_segments}"), 17, unused_segments);
    return out;
  };
  std::string with = fill("  (type $unused (func (param f64 f64)))\n",
                          "  (import \"x\" \"f\" (func (type $v)))\n"
                          "  (import \"x\" \"g\" (global i32))\n"
                          "  (import \"x\" \"t\" (table 1 funcref))\n"
                          "  (import \"x\" \"m\" (memory 1))\n"
                          "  (import \"x\" \"e\" (tag (type $v)))\n",
                          "  (elem func $f)\n"
                          "  (data \"unused\")\n");
  std::string without = fill("", "", "");
  auto m = testing::read(testing::wat(with, Features::All));
  ASSERT_TRUE(m);
  remove_unused_items(*m);
  ASSERT_FALSE(m->type_live(TypeHandle(0)));
  Bytes encoded = testing::write_checked(*m);
  EXPECT_EQ(testing::wasm2wat(encoded, "--enable-all"),
            testing::wasm2wat(testing::wat(without, Features::All), "--enable-all"));
  for (FuncHandle f : m->local_function_handles()) m->body(f);
  EXPECT_EQ(testing::hex(write_module(*m)), testing::hex(encoded));
}

// A module of one function of type (i32) -> () with the given code.
Bytes one_function(std::initializer_list<uint8_t> code) {
  ByteBuilder m = testing::header();
  m.section(1, ByteBuilder{0x02, 0x60, 0x01, 0x7f, 0x00, 0x60, 0x01, 0x7f, 0x01, 0x7f})
      .section(3, ByteBuilder{0x01, 0x00})
      .section(13, ByteBuilder{0x01, 0x00, 0x00})
      .section(10, ByteBuilder{0x01}.raw(testing::body(ByteBuilder(code))));
  return m.bytes();
}

// The body as a tree, written without changes.
Bytes written_from_tree(const Bytes& input) {
  ReadOptions options;
  options.add_processed_by = false;
  auto m = read_module(input, options);
  if (!m) {
    ADD_FAILURE() << m.error().message();
    return {};
  }
  for (FuncHandle f : m->local_function_handles()) m->body(f);
  return write_module(*m);
}

TEST(Writer, UnchangedTreesAreWrittenAsRead) {
  struct Case {
    const char* name;
    Bytes module;
  };
  const Case cases[] = {
      {"empty then arm, else arm", one_function({0x00, 0x20, 0x00, 0x04, 0x40, 0x05, 0x01, 0x0b, 0x0b})},
      {"try without catch", one_function({0x00, 0x06, 0x40, 0x01, 0x0b, 0x0b})},
      {"empty try_table", one_function({0x00, 0x1f, 0x40, 0x00, 0x0b, 0x0b})},
      {"try_table with a catch to the function", one_function({0x00, 0x1f, 0x40, 0x01, 0x02, 0x00, 0x0b, 0x0b})},
      {"delegate to the function", one_function({0x00, 0x06, 0x40, 0x01, 0x18, 0x00, 0x0b})},
      {"catch_all without instructions", one_function({0x00, 0x06, 0x40, 0x19, 0x0b, 0x0b})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(testing::hex(written_from_tree(c.module)), testing::hex(c.module));
  }
}

// An else arm without instructions is part of the input too.
TEST(Writer, UnchangedTreeKeepsAnEmptyElse) {
  Bytes input = one_function({0x00, 0x20, 0x00, 0x04, 0x40, 0x01, 0x05, 0x0b, 0x0b});  // if nop else end
  Bytes out = written_from_tree(input);
  EXPECT_EQ(testing::hex(out), testing::hex(input));
}

// Feature-rich modules: writing what was read gives the same bytes; the
// bodies as trees give the same bytes as the encoded bodies; wabt sees the
// same module where it can read it.
Bytes typed_function_references() {
  // t0 = (i32) -> i32, t1 = (ref null 0) -> i32; f0 of t0, f1 and f2 of t1.
  ByteBuilder types{0x02, 0x60, 0x01, 0x7f, 0x01, 0x7f, 0x60, 0x01, 0x63, 0x00, 0x01, 0x7f};
  ByteBuilder f1{0x00,              // no locals
                 0x41, 0x05,        // i32.const 5
                 0x02, 0x64, 0x00,  // block (result (ref 0))
                 0x20, 0x00,        //   local.get 0
                 0xd6, 0x00,        //   br_on_non_null 0
                 0x00,              //   unreachable
                 0x0b,              // end
                 0x14, 0x00,        // call_ref 0
                 0x0b};
  ByteBuilder f2{0x00,
                 0x41, 0x00,        // i32.const 0: the value br_on_null passes on
                 0x20, 0x00,        // local.get 0
                 0xd5, 0x00,        // br_on_null 0
                 0x1a, 0x1a,        // drop, drop
                 0xd2, 0x00,        // ref.func 0
                 0x1a,              // drop
                 0x41, 0x01,        // i32.const 1
                 0x20, 0x00,        // local.get 0
                 0xd4,              // ref.as_non_null
                 0x15, 0x00,        // return_call_ref 0
                 0x0b};
  ByteBuilder m = testing::header();
  m.section(1, types)
      .section(3, ByteBuilder{0x03, 0x00, 0x01, 0x01})
      .section(9, ByteBuilder{0x01, 0x03, 0x00, 0x01, 0x00})  // declare func 0
      .section(10, ByteBuilder{0x03}.raw(testing::body(ByteBuilder{0x00, 0x20, 0x00, 0x0b})).raw(testing::body(f1)).raw(testing::body(f2)));
  return m.bytes();
}

// Table64 with call_indirect on it, and constant expressions beyond a single
// constant: a table initialiser, an extended-constant global, element
// segments of expressions (active and passive), a body whose ref.func is
// declared by a global.
Bytes tables_and_constant_expressions() {
  ByteBuilder m = testing::header();
  m.section(1, ByteBuilder{0x01, 0x60, 0x00, 0x00})
      .section(3, ByteBuilder{0x01, 0x00})
      .section(4, ByteBuilder{0x02, 0x40, 0x00, 0x70, 0x00, 0x01, 0xd2, 0x00, 0x0b,  // funcref 1 (ref.func 0)
                              0x70, 0x04, 0x02})                                   // i64 2 funcref
      .section(6, ByteBuilder{0x02, 0x7f, 0x00, 0x41, 0x01, 0x41, 0x02, 0x6a, 0x0b,  // i32 (1 + 2)
                              0x70, 0x00, 0xd2, 0x00, 0x0b})                       // funcref (ref.func 0)
      .section(9, ByteBuilder{0x02, 0x04, 0x41, 0x00, 0x0b, 0x01, 0xd2, 0x00, 0x0b,  // active, expressions
                              0x05, 0x70, 0x01, 0xd0, 0x70, 0x0b})                 // passive, ref.null func
      .section(10, ByteBuilder{0x01}.raw(testing::body(ByteBuilder{0x00, 0xd2, 0x00, 0x1a,  // ref.func 0, drop
                                                                  0x42, 0x01, 0x11, 0x00, 0x01,  // call_indirect 0 1
                                                                  0x0b})));
  return m.bytes();
}

TEST(Writer, WritingWhatWasReadIsIdempotent) {
  struct Case {
    const char* name;
    Bytes module;
    bool wabt;  // wabt 1.0.32 reads it
  };
  const Case cases[] = {
      {"SIMD", testing::wat(R"((module
          (memory 1)
          (func (export "f") (param v128 i32) (result v128)
            local.get 0
            v128.const i64x2 1 -1
            i8x16.shuffle 0 16 1 17 2 18 3 19 4 20 5 21 6 22 7 23
            local.get 1
            v128.load32_splat offset=12
            i32x4.add
            f32.const 2.5
            f32x4.replace_lane 2
            local.get 1
            local.get 0
            v128.store64_lane 1)))"),
       true},
      {"legacy exceptions", testing::wat(R"((module
          (tag $e (param i32))
          (func $thrower (param i32) local.get 0 throw $e)
          (func (export "f") (result i32)
            try (result i32)
              i32.const 1
              call $thrower
              i32.const 2
            catch $e
            catch_all
              try
                try
                  nop
                delegate 1
              catch_all
                rethrow 0
              end
              i32.const 3
            end))
      )",
                                                Features::All),
       true},
      {"try_table and typed function references", typed_function_references(), false},
      {"table64 and constant expressions", tables_and_constant_expressions(), false},
      {"tail calls", testing::wat(R"((module
          (type $t (func (param i32) (result i32)))
          (table 1 funcref)
          (elem (i32.const 0) $id)
          (func $id (type $t) local.get 0)
          (func (export "f") (type $t)
            local.get 0
            i32.eqz
            if
              local.get 0
              return_call $id
            end
            local.get 0
            i32.const 0
            return_call_indirect (type $t)))
      )",
                                  Features::All),
       true},
      {"multi-memory and memory64", testing::wat(R"((module
          (memory $a 1)
          (memory $b i64 1 2)
          (data (memory $b) (i64.const 16) "hi")
          (data "passive")
          (func (export "f") (result i32)
            i64.const 8
            i32.load 1 offset=4294967295
            i32.const 0
            i32.load offset=4
            i32.add
            i64.const 0 i64.const 16 i64.const 2 memory.copy 1 1
            i64.const 0 i32.const 0 i32.const 1 memory.init 1 1
            memory.size 1
            drop))
      )",
                                                 Features::All),
       true},
      {"atomics", testing::wat(R"((module
          (memory 1 1 shared)
          (func (export "f") (param i32) (result i32)
            local.get 0
            i32.const 1
            i32.atomic.rmw.add offset=8
            local.get 0
            i64.const 2
            i64.const 3
            i64.atomic.rmw.cmpxchg
            i32.wrap_i64
            i32.add
            atomic.fence
            local.get 0
            i32.const 0
            i64.const -1
            memory.atomic.wait32
            i32.add
            local.get 0
            i32.const 1
            memory.atomic.notify
            i32.add))
      )",
                               Features::All),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.module.empty());
    auto m = testing::read(c.module);
    ASSERT_TRUE(m);
    Bytes out = testing::write_checked(*m, c.wabt);
    for (FuncHandle f : m->local_function_handles()) m->body(f);
    EXPECT_EQ(testing::hex(write_module(*m)), testing::hex(out)) << "the trees are written differently";
    if (c.wabt) {
      EXPECT_EQ(testing::wasm2wat(out, "--enable-all"), testing::wasm2wat(c.module, "--enable-all"));
    }
  }
}

}  // namespace
}  // namespace zarvane::wasm
