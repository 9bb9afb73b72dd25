// Reading: handles, imports, function lists and names, recorded offsets.
#include <gtest/gtest.h>

#include <sstream>

#include "test_support.h"
#include "zarvane/wasm/name_index.h"
#include "zarvane/wasm/reader.h"
#include "zarvane/wasm/threads.h"

namespace zarvane::wasm {
namespace {

using testing::Bytes;
using testing::ByteBuilder;
using testing::Features;

// Imports of different kinds are interleaved, so that an import's own position and the index of
// the item it defines drift apart and the checks can tell them apart. Each kind counts from 0 on
// its own, imports first, then the module's own definitions. Moving or adding an item in the text
// shifts the numbers expected below.
TEST(Reading, HandlesEqualTheIndicesOfTheInput) {
  auto m = testing::read(testing::wat(R"((module
      (type $a (func))
      (type $b (func (param i32)))
      (import "m" "f0" (func (type $b)))
      (import "m" "t0" (table 1 funcref))
      (import "m" "mem" (memory 1))
      (import "m" "g0" (global i32))
      (import "m" "e0" (tag (param i32)))
      (import "m" "f1" (func (type $a)))
      (import "m" "g1" (global (mut i64)))
      (func $l0 (type $a))
      (func $l1 (type $b))
      (table 2 externref)
      (global f32 (f32.const 1))
      (tag (param i32))
      (export "l1" (func $l1))
      (export "t1" (table 1))
      (export "g2" (global 2))
      (export "f1" (func 1))
      (export "e1" (tag 1))))",
                                      Features::All));
  ASSERT_TRUE(m);

  struct ImportRow {
    const char* name;
    ExternKind kind;
    uint32_t item;
  };
  // In import order; item counts within the kind. f1 is the sixth import but the second function,
  // so its import handle is 5 and its item 1.
  const ImportRow imports[] = {{"f0", ExternKind::Func, 0},   {"t0", ExternKind::Table, 0},
                               {"mem", ExternKind::Memory, 0}, {"g0", ExternKind::Global, 0},
                               {"e0", ExternKind::Tag, 0},     {"f1", ExternKind::Func, 1},
                               {"g1", ExternKind::Global, 1}};
  ASSERT_EQ(m->import_handles().size(), std::size(imports));
  for (uint32_t i = 0; i < std::size(imports); ++i) {
    SCOPED_TRACE(imports[i].name);
    ImportHandle h = m->import_handles()[i];
    EXPECT_EQ(h.id, i);
    EXPECT_EQ(m->import(h).module, "m");
    EXPECT_EQ(m->import(h).name, imports[i].name);
    EXPECT_EQ(m->import(h).kind, imports[i].kind);
    EXPECT_EQ(m->import(h).item, imports[i].item);
  }

  // Functions: two imported, then two local, with the types of the input.
  ASSERT_EQ(m->function_slots(), 4u);
  // By function: f0 has type $b (1), f1 and $l0 have $a (0), $l1 has $b again.
  const uint32_t types[] = {1, 0, 0, 1};
  for (uint32_t f = 0; f < 4; ++f) {
    SCOPED_TRACE("function " + std::to_string(f));
    EXPECT_EQ(m->function_type(FuncHandle(f)).id, types[f]);
    EXPECT_EQ(m->is_imported(FuncHandle(f)), f < 2);
    EXPECT_EQ(m->is_local(FuncHandle(f)), f >= 2);
  }
  // The way back from an item to its import: function 1 came from import 5 (f1), table 0 from
  // import 1 (t0). Table 1 is defined by the module itself, so its import handle is invalid.
  EXPECT_EQ(m->function(FuncHandle(1)).import().id, 5u);
  EXPECT_EQ(m->table(TableHandle(0)).import.id, 1u);
  EXPECT_FALSE(m->table(TableHandle(1)).import.valid());
  EXPECT_EQ(m->table(TableHandle(1)).elem, ValueType::externref());
  EXPECT_EQ(m->global(GlobalHandle(1)).type, ValueType::i64());
  EXPECT_TRUE(m->global(GlobalHandle(1)).is_mutable);
  EXPECT_EQ(m->global(GlobalHandle(2)).type, ValueType::f32());
  EXPECT_EQ(m->tag_slots(), 2u);
  EXPECT_EQ(m->tag(TagHandle(0)).import.id, 4u);

  struct ExportRow {
    const char* name;
    ExternKind kind;
    uint32_t item;
  };
  // Exports use the same indices, imports counted in: $l1 is function 3 because f0, f1 and $l0
  // come before it.
  const ExportRow exports[] = {{"l1", ExternKind::Func, 3},
                               {"t1", ExternKind::Table, 1},
                               {"g2", ExternKind::Global, 2},
                               {"f1", ExternKind::Func, 1},
                               {"e1", ExternKind::Tag, 1}};
  for (const ExportRow& e : exports) {
    SCOPED_TRACE(e.name);
    ExportHandle h = m->find_export(e.name);
    ASSERT_TRUE(h.valid());
    EXPECT_EQ(NameIndex(*m).find_export(e.name), h);
    EXPECT_EQ(m->get_export(h).kind, e.kind);
    EXPECT_EQ(m->get_export(h).item, e.item);
  }
}

TEST(Reading, FindImportTakesTheFirstLiveMatchInImportOrder) {
  auto m = testing::read(testing::wat(R"((module
      (import "a" "x" (func))
      (import "a" "y" (global i32))
      (import "a" "x" (func (param i32)))
      (import "b" "x" (func))))"));
  ASSERT_TRUE(m);
  struct Row {
    const char* name;
    bool delete_first;  // delete import 0 before looking
    const char* module;
    const char* field;
    uint32_t expected;  // import handle id, or kInvalid
  };
  constexpr uint32_t kNone = ImportHandle::kInvalid;
  // The rows share one module and a deletion is not undone, so the rows that delete import 0 must
  // come after those that expect it. With it gone, a.x is import 2, although that one has another
  // signature: the match is by module and field name alone.
  const Row rows[] = {
      {"first of two equal ones", false, "a", "x", 0},
      {"a global", false, "a", "y", 1},
      {"other module", false, "b", "x", 3},
      {"unknown name", false, "a", "z", kNone},
      {"unknown pair", false, "b", "y", kNone},
      {"deleted one skipped", true, "a", "x", 2},
      {"others unchanged", true, "b", "x", 3},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Two rows ask for the deletion; the live check keeps the second from deleting import 0 again.
    if (r.delete_first && m->import_live(ImportHandle(0))) m->delete_import(ImportHandle(0));
    EXPECT_EQ(m->find_import(r.module, r.field).id, r.expected);
    // The index is built anew for each row, so that it is made from the imports as they stand
    // after the deletion.
    EXPECT_EQ(NameIndex(*m).find_import(r.module, r.field).id, r.expected) << "the index agrees";
  }
  // The item of a found import is the function it defines.
  const Import& imp = m->import(m->find_import("a", "x"));
  EXPECT_EQ(imp.kind, ExternKind::Func);
  // Import 0 is deleted by now, so this is import 2. It was the second function among the imports,
  // as the global between them does not count, and it keeps index 1 after the deletion.
  EXPECT_EQ(imp.item, 1u);
  EXPECT_EQ(m->func_type(m->function_type(FuncHandle(imp.item))).params.size(), 1u);
}

// Names come in any order and may repeat; the last one of an item counts,
// and names of locals a function does not have are dropped.
TEST(Reading, NameSectionEntriesInAnyOrder) {
  // Three entries: function 1 is "b", function 0 is "a", function 1 again is "c". The 0x01 beside
  // the count is the index of the first entry.
  ByteBuilder function_names{0x03, 0x01};
  function_names.name("b").raw({0x00}).name("a").raw({0x01}).name("c");
  // Function 1 has one parameter and two declared locals; groups for it
  // repeat, out of order, and name local 7, which it does not have.
  ByteBuilder local_names{0x05};
  // Five groups, each a function index, a number of names, then pairs of local index and name.
  // Local 2 of function 1 is "two" here and "TWO" in the last group, which must win.
  local_names.raw({0x01, 0x01, 0x02}).name("two");
  local_names.raw({0x01, 0x02, 0x00}).name("zero").raw({0x07}).name("seven");
  local_names.raw({0x00, 0x01, 0x00}).name("imported");  // function 0 is imported
  local_names.raw({0x01, 0x01, 0x01}).name("one");
  local_names.raw({0x01, 0x01, 0x02}).name("TWO");
  ByteBuilder names;
  names.section(1, function_names).section(2, local_names);
  ByteBuilder m = testing::header();
  // Two types, () -> () and (i32) -> (). Function 0 is the import, with the first; function 1 is
  // local, with the second. Its body declares one group of two i64, so its locals are parameter 0
  // and the declared 1 and 2.
  m.section(1, ByteBuilder{0x02, 0x60, 0x00, 0x00, 0x60, 0x01, 0x7f, 0x00})
      .section(2, ByteBuilder{0x01}.name("env").name("f").raw({0x00, 0x00}))
      .section(3, ByteBuilder{0x01, 0x01})
      .section(10, ByteBuilder{0x01, 0x04, 0x01, 0x02, 0x7e, 0x0b})
      .custom("name", names);
  auto module = testing::read(m);
  ASSERT_TRUE(module);
  EXPECT_EQ(module->function_name(FuncHandle(0)), "a");
  EXPECT_EQ(module->function_name(FuncHandle(1)), "c");
  std::vector<LocalHandle> locals = module->locals(FuncHandle(1));
  ASSERT_EQ(locals.size(), 3u);
  const char* expected[] = {"zero", "one", "TWO"};
  // Names of locals are looked up by handle id, not by index in the function, so the index goes
  // through the list of handles first.
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(module->names().locals.get(locals[i].id), expected[i]) << "local " << i;
  // One entry for each of the three locals: the replaced name, local 7 and the name given to the
  // imported function have left nothing behind.
  EXPECT_EQ(module->names().locals.entries().size(), 3u);
}

TEST(Reading, LocalFunctionsInFunctionOrderAndTheirNames) {
  auto m = testing::read(testing::wat(R"((module
      (import "env" "imported" (func $imported))
      (import "env" "other" (func))
      (func $first)
      (func)
      (func $third))
  )",
                                      Features::Default, true));
  ASSERT_TRUE(m);
  std::vector<uint32_t> locals;
  for (FuncHandle f : m->local_function_handles()) locals.push_back(f.id);
  EXPECT_EQ(locals, (std::vector<uint32_t>{2, 3, 4}));

  struct Row {
    uint32_t function;
    std::optional<std::string_view> name;
  };
  // Function 1 has no name although its import has the field name "other": the field name does not
  // stand in for a missing function name.
  const Row rows[] = {{0, "imported"}, {1, std::nullopt}, {2, "first"}, {3, std::nullopt}, {4, "third"}};
  for (const Row& r : rows) {
    SCOPED_TRACE("function " + std::to_string(r.function));
    EXPECT_EQ(m->function_name(FuncHandle(r.function)), r.name);
  }

  // Deleting keeps the order of the rest; added functions come last.
  m->delete_function(FuncHandle(3));
  // The new handle is taken from the result, so the check below does not depend on whether slot 3
  // is used again.
  FuncHandle added = m->add_function(TypeHandle(0), {}, {}, m->make_body({}, {}));
  locals.clear();
  for (FuncHandle f : m->local_function_handles()) locals.push_back(f.id);
  EXPECT_EQ(locals, (std::vector<uint32_t>{2, 4, added.id}));
}

// Bodies' sizes and local declarations are read side by side on several
// threads, in order on one: the same locals and offsets either way, for
// functions of all kinds of parameters and declarations.
TEST(Reading, LocalsAreTheSameReadSideBySideOrInOrder) {
  const char* kTypes[] = {"i32", "i64", "f32", "f64", "externref", "funcref", "v128"};
  std::string text = "(module\n  (type (func))\n  (type (func (param i32 f64)))\n  (type (func (param v128 externref i64)))\n";
  // Types, group counts and group sizes repeat at different periods, which mixes them. Function 5,
  // say, has type 2 with three parameters, and 5 % 4 = 1 group; k runs up to 5 % 3 = 2, and (35 +
  // 0 + k) % 7 picks i32, i64, f32.
  for (int i = 0; i < 3000; ++i) {
    text += "  (func (type " + std::to_string(i % 3) + ")";
    for (int g = 0; g < i % 4; ++g) {
      text += " (local";
      for (int k = 0; k <= (i + g) % 3; ++k) text += std::string(" ") + kTypes[(i * 7 + g * 3 + k) % 7];
      text += ")";
    }
    // Bodies of some size, so that the side by side reading has several tasks.
    for (int k = 0; k < 80; ++k) text += " nop";
    text += ")\n";
  }
  text += ")";
  const Bytes input = testing::wat(text);
  // The bound is 262,144 bytes. The nops give 3000 * 80 = 240,000 of them and the declarations and
  // framing of the bodies must bring the rest, so cutting nops, functions or locals can fail the
  // test here.
  ASSERT_GT(input.size(), size_t{4} << 16);
  ASSERT_FALSE(input.empty());
  std::vector<std::vector<std::string>> seen;
  std::vector<Bytes> written;
  for (uint32_t threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    set_thread_count(threads);
    auto m = read_module(input);
    ASSERT_TRUE(m) << m.error().message();
    std::vector<std::string> each;
    for (FuncHandle f : m->local_function_handles()) {
      // Offset and local types go into one string per function, so a difference in either shows up
      // next to the function it belongs to.
      std::string locals = std::to_string(m->encoded_body_offset(f)) + ":";
      for (LocalHandle l : m->locals(f)) locals += " " + std::string(to_string(m->local_type(l)));
      each.push_back(std::move(locals));
    }
    written.push_back(testing::write_checked(*m, false));
    seen.push_back(std::move(each));
  }
  set_thread_count(0);
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_TRUE(written[0] == written[1]);
}

// "mnemonic@offset" of every instruction of each local function, as
// wasm-objdump -d shows them (structural markers and the final end left
// out, like the tree has them).
std::vector<std::vector<std::string>> objdump_offsets(const Bytes& bytes) {
  // gtest's ASSERT macros need a function returning void, so a failed run is recorded and whatever
  // output there is gets parsed.
  testing::Outcome r = testing::run_tool("wasm-objdump", "-d", bytes);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::vector<std::string>> out;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    // A function's header line starts at column 0 with its address, while instruction lines are
    // indented. It opens the list that the following instructions go into.
    if (line.find(" func[") != std::string::npos && line[0] != ' ') {
      out.emplace_back();
      continue;
    }
    size_t bar = line.find("| ");
    // Instruction lines look like " 000023: 41 00 | i32.const 0". Other lines are passed over, as
    // is anything before the first header, when there is no list to add to yet.
    if (line.size() < 8 || line[0] != ' ' || bar == std::string::npos || out.empty()) continue;
    std::string text = line.substr(bar + 2);
    size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) continue;  // continuation of a long instruction
    // Without an operand no space follows the mnemonic; find then gives npos, and substr stops at
    // the end of the text.
    std::string mnemonic = text.substr(first, text.find(' ', first) - first);
    if (mnemonic == "end" || mnemonic == "else" || mnemonic == "catch" || mnemonic == "catch_all" ||
        mnemonic == "delegate" || mnemonic.rfind("local[", 0) == 0)
      continue;
    // The address is hexadecimal: " 000023: ..." yields 000023, which is 35, so the entry becomes
    // "i32.const@35".
    uint32_t offset = static_cast<uint32_t>(std::stoul(line.substr(1, line.find(':') - 1), nullptr, 16));
    out.back().push_back(mnemonic + "@" + std::to_string(offset));
  }
  return out;
}

TEST(Reading, RecordsTheInputOffsetOfEveryInstruction) {
  // Padded LEB128s shift the offsets of what follows them.
  ByteBuilder padded = testing::header();
  // The body starts at offset 23. The two-byte group count puts the block at 25 and the br at 27;
  // the br takes four bytes instead of two, so the i32.const is at 32, where shortest encodings
  // would have it at 29. Offsets computed from the decoded values rather than taken from the input
  // would differ.
  padded.section(1, ByteBuilder{0x01, 0x60, 0x00, 0x01, 0x7f})
      .section(3, ByteBuilder{0x01, 0x00})
      .section(10, ByteBuilder{0x01}.raw(testing::body(ByteBuilder{0x80, 0x00,              // 0 local groups
                                                                  0x02, 0x40,              // block
                                                                  0x0c, 0x80, 0x80, 0x00,  // br 0
                                                                  0x0b,                    // end
                                                                  0x41, 0xff, 0xff, 0xff, 0xff, 0x7f,
                                                                  0x0b})));
  struct Case {
    const char* name;
    Bytes module;
  };
  const Case cases[] = {
      {"nesting, wide immediates, legacy try", testing::wat(R"((module
          (tag $e)
          (memory 1)
          (func (param i32) (result i32) (local i64 i64)
            v128.const i32x4 1 2 3 4
            drop
            block (result i32)
              local.get 0
              if (result i32)
                i32.const -1000000
              else
                local.get 0
                local.get 0
                br_table 0 1 0 1 0 1 0 1 0 1 0 1 0 1 0 1 0 1 0 1 1
              end
            end)
          (func
            try
              throw $e
            catch $e
              i32.const 0
              i32.load offset=100000
              drop
            catch_all
              loop
                br 0
              end
            end))
      )",
                                                                    Features::All)},
      {"padded LEB128s", padded.bytes()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = testing::read(c.module);
    ASSERT_TRUE(m);
    std::vector<std::vector<std::string>> want = objdump_offsets(c.module);
    std::vector<FuncHandle> fns = m->local_function_handles();
    // objdump lists functions that have bodies, so its lists pair by position with the local
    // functions. The sizes must agree before want[i] is read below.
    ASSERT_EQ(want.size(), fns.size());
    for (size_t i = 0; i < fns.size(); ++i) EXPECT_EQ(testing::code_offsets(*m, fns[i]), want[i]) << "function " << i;
  }
}

}  // namespace
}  // namespace zarvane::wasm
