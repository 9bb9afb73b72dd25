// What the pass refuses to hand on because the written module would not be
// read again: items that hold a type and name a function that was given a
// new one, counts and sizes pushed over a limit, and custom sections whose
// indices the pass would leave stale.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pass_support.h"
#include "zarvane/processor/processor.h"
#include "zarvane/trace/testing.h"
#include "zarvane/wasm/reader.h"
#include "zarvane/wasm/writer.h"

namespace zarvane {
namespace {

using testing::ByteBuilder;
using testing::Bytes;
using testing::outcome;

// Type 0 is (func (param i32)); function 0, exported as "f", has it; the
// first table and global are exported too, so that they stay.
ByteBuilder typed_module(const ByteBuilder& tables, const ByteBuilder& globals, const ByteBuilder& elems) {
  ByteBuilder m = testing::header();
  m.section(1, ByteBuilder{0x01, 0x60, 0x01, 0x7f, 0x00}).section(3, ByteBuilder{0x01, 0x00});
  if (tables.size() > 0) m.section(4, tables);
  if (globals.size() > 0) m.section(6, globals);
  ByteBuilder exports;
  exports.u32(1 + (tables.size() > 0) + (globals.size() > 0)).name("f").raw({0x00, 0x00});
  if (tables.size() > 0) exports.name("t").raw({0x01, 0x00});
  if (globals.size() > 0) exports.name("g").raw({0x03, 0x00});
  m.section(7, exports);
  if (elems.size() > 0) m.section(9, elems);
  m.section(10, ByteBuilder{0x01, 0x02, 0x00, 0x0b});
  return m;
}

// The pass's outcome on the module with the signature section. A module it
// accepts must be read again from what the writer makes of it (wabt 1.0.32
// does not know typed references, so the toolkit's reader is the judge).
std::string process(const Bytes& module, const std::string& section) {
  std::optional<wasm::WasmModule> m = testing::read(testing::with_custom_section(module, "__externrefs", section));
  if (!m) return "the fixture is not read";
  Result<void, ProcessingError> result = Processor().process(*m);
  if (result) {
    Result<wasm::WasmModule, wasm::WasmError> again = wasm::read_module(wasm::write_module(*m));
    EXPECT_TRUE(again.ok()) << again.error().message();
  }
  return outcome(result);
}

// (ref null 0) and (ref 0) as value types, ref.func 0 as an expression.
const ByteBuilder kRefNullT{0x63, 0x00};
const ByteBuilder kRefFunc0{0xd2, 0x00, 0x0b};

TEST(OutputChecksTest, RetypedFunctionsNamedByTypedItems) {
  const std::string prefix = "the processed module would not validate: ";
  // A reference to a function of the module is exact (custom descriptors).
  const std::string mismatch = "type mismatch: constant expression of type (ref (exact 1)), expected (ref null 0)";
  struct Case {
    const char* name;
    ByteBuilder tables, globals, elems;
    std::string error;
  };
  const Case cases[] = {
      {"a global", {}, ByteBuilder{0x01}.raw(kRefNullT).raw({0x00}).raw(kRefFunc0), {},
       prefix + "the initialiser of global 0: " + mismatch},
      {"a table's initialiser",
       ByteBuilder{0x01, 0x40, 0x00}.raw(kRefNullT).raw({0x00, 0x01}).raw(kRefFunc0), {}, {},
       prefix + "the initialiser of table 0: " + mismatch},
      {"an active segment of expressions in a typed table",
       ByteBuilder{0x01}.raw(kRefNullT).raw({0x00, 0x01}), {},
       ByteBuilder{0x01, 0x06, 0x00, 0x41, 0x00, 0x0b}.raw(kRefNullT).raw({0x01}).raw(kRefFunc0),
       prefix + "element segment 0, item 0: " + mismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes module = typed_module(c.tables, c.globals, c.elems);
    EXPECT_EQ((process(module, testing::export_record("f", "1"))), c.error);
    // A record that sets no bit leaves the type, and the module is fine.
    EXPECT_EQ((process(module, testing::export_record("f", "0"))), "ok");
  }
}

TEST(OutputChecksTest, RetypedFunctionsInTablesCalledWithTheirOldType) {
  // A funcref table holds functions of any type, so the output would
  // validate; but a call_indirect with the old type would trap on the
  // function's new one. `make` and `f` have the same old type.
  const std::string records = testing::import_record("host", "make", "01") + testing::export_record("f", "01");
  auto error = [](const std::string& function, const std::string& place, const std::string& call) {
    return "function " + function + " gets a new signature, but " + place + " can put it in a table that " + call +
           ". That call would trap; call the function directly, or keep it out of tables.";
  };
  const std::string make = "`make` imported from `host`";
  const std::string run = "(func $run (drop (call_indirect (param i32) (result i32) (i32.const 4) (i32.const 0))))";
  struct Case {
    const char* name;
    std::string items;
    std::string error;  // "ok" where nothing can make such a call
    std::string section = {};  // the records above where empty
    bool all_features = true;
  };
  const Case cases[] = {
      {"an import in an active segment", "(table 1 funcref) (elem (i32.const 0) $make)" + run,
       error(make, "element segment 0", "`call_indirect` calls with its old type in run at 77")},
      {"an export, called in a tail call",
       "(table 1 funcref) (elem (i32.const 0) $f) (func $tail (param i32) (result i32) "
       "(return_call_indirect (param i32) (result i32) (local.get 0) (i32.const 0)))",
       error("`f`", "element segment 0", "`return_call_indirect` calls with its old type in tail at 74")},
      {"a passive segment of expressions", "(table 1 funcref) (elem funcref (ref.func $make))" + run,
       error(make, "element segment 0", "`call_indirect` calls with its old type in run at 75")},
      {"a global's initialiser", "(table 1 funcref) (global funcref (ref.func $f))" + run,
       error("`f`", "the initialiser of global 0", "`call_indirect` calls with its old type in run at 76"), "",
       false},
      {"ref.func in code",
       "(table 1 funcref) (elem declare func $f) (func $fill i32.const 0 ref.func $f table.set 0)" + run,
       error("`f`", "`ref.func` in fill at 74", "`call_indirect` calls with its old type in run at 85"), "", false},
      {"a type of the same lists under another index",
       "(type $a (func (param i32) (result i32))) (type $b (func (param i32) (result i32))) (table 1 funcref) "
       "(elem (i32.const 0) $make) "
       "(func $other (param i32) (result i32) local.get 0 i32.const 0 call_indirect (type $b))",
       error(make, "element segment 0", "`call_indirect` calls with its old type in other at 79")},
      // In the output, f and make have this type: the call reaches them,
      // where it trapped.
      {"called with the new type",
       "(type $n (func (param i32) (result externref))) (table 1 funcref) (elem (i32.const 0) $make) "
       "(func $other (result externref) i32.const 4 i32.const 0 call_indirect (type $n))",
       "function " + make + " gets a new signature, but element segment 0 can put it in a table that "
       "`call_indirect` calls with its new type in other at 83. That call would reach the function, where it "
       "trapped; call the function directly, or keep it out of tables."},
      {"in a table, never called with its old type",
       "(table 1 funcref) (elem (i32.const 0) $make $f) "
       "(func $run (call_indirect (param i64) (i64.const 1) (i32.const 0)))",
       "ok"},
      {"called with its old type, in no table", "(table 1 funcref)" + run, "ok"},
      {"in a table, its records change nothing", "(table 1 funcref) (elem (i32.const 0) $make $f)" + run, "ok",
       testing::import_record("host", "make", "00") + testing::export_record("f", "00")},
      {"only declared", "(table 1 funcref) (elem declare func $make $f)" + run, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<wasm::WasmModule> module = testing::guest(R"((module
  (import "host" "make" (func $make (param i32) (result i32)))
  (func $f (export "f") (param i32) (result i32) (call $make (local.get 0)))
  )" + c.items + ")",
                                                            c.section.empty() ? records : c.section, c.all_features);
    ASSERT_TRUE(module);
    Result<void, ProcessingError> result = Processor().process(*module);
    EXPECT_EQ(outcome(result), c.error);
    if (result) testing::write_checked(*module);
  }
}

TEST(OutputChecksTest, ReplacementsInTablesCalledWithTheImportsType) {
  // A ref.func of get names its replacement, (i32) -> (externref), once
  // redirected; the call through the table keeps the import's type.
  struct Case {
    const char* name;
    std::string call;  // the function type of run's call_indirect
    std::string outcome;
  };
  const Case cases[] = {
      {"called with the import's type", "(param i32) (result i32)",
       "function `get` imported from `externref` gets a new signature, but `ref.func` in fill at 63 can put it in a "
       "table that `call_indirect` calls with its old type in run at 74. That call would trap; call the function "
       "directly, or keep it out of tables."},
      {"called with another type", "(param i64) (result i32)", "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string arg = c.call.find("i64") != std::string::npos ? "i64.const 3" : "i32.const 3";
    std::optional<wasm::WasmModule> module = testing::guest(R"((module
  (import "externref" "get" (func $get (param i32) (result i32)))
  (table 1 funcref) (elem declare func $get)
  (func $fill i32.const 0 ref.func $get table.set 0)
  (func $run )" + arg + " i32.const 0 call_indirect " + c.call + " drop))",
                                                            "", false);
    ASSERT_TRUE(module);
    Result<void, ProcessingError> result = Processor().process(*module);
    EXPECT_EQ(outcome(result), c.outcome);
    if (result) testing::write_checked(*module);
  }
}

TEST(OutputChecksTest, RetypedFunctionsInTablesCalledWithASupertype) {
  // The engine accepts a callee whose type is a subtype of the call's:
  // f's type 1, (i32 funcref) -> i32, is declared a subtype of type 0,
  // (i32 (ref func)) -> i32, which h calls through the table.
  ByteBuilder m = testing::header();
  m.section(1, ByteBuilder{0x03, 0x50, 0x00, 0x60, 0x02, 0x7f, 0x64, 0x70, 0x01, 0x7f,  // type 0
                           0x50, 0x01, 0x00, 0x60, 0x02, 0x7f, 0x70, 0x01, 0x7f,        // type 1 <: 0
                           0x60, 0x01, 0x7f, 0x01, 0x7f})                               // type 2
      .section(3, ByteBuilder{0x02, 0x01, 0x02})
      .section(4, ByteBuilder{0x01, 0x70, 0x00, 0x01})
      .section(7, ByteBuilder{0x02}.name("f").raw({0x00, 0x00}).name("h").raw({0x00, 0x01}))
      .section(9, ByteBuilder{0x01, 0x00, 0x41, 0x00, 0x0b, 0x01, 0x00})
      .section(10, ByteBuilder{0x02, 0x04, 0x00, 0x41, 0x03, 0x0b,  // f: i32.const 3
                               // h: local.get 0, ref.func 1, i32.const 0, call_indirect type 0
                               0x0b, 0x00, 0x20, 0x00, 0xd2, 0x01, 0x41, 0x00, 0x11, 0x00, 0x00, 0x0b});
  EXPECT_EQ(process(m, testing::export_record("f", "100")),
            "function `f` gets a new signature, but element segment 0 can put it in a table that `call_indirect` "
            "calls with a supertype of its old type in (unnamed function) at 81. That call would trap; call the "
            "function directly, or keep it out of tables.");
  EXPECT_EQ(process(m, testing::export_record("f", "000")), "ok");
}

TEST(OutputChecksTest, RetypedFunctionsInTablesCastToTheirOldType) {
  // A cast to f's old type matched f in the input and would not match its
  // new one: g takes f from the table and casts it.
  struct Case {
    const char* name;
    std::vector<uint8_t> cast;  // on the funcref of table.get, leaving nothing
    std::string instruction;
  };
  const Case cases[] = {
      {"ref.test", {0xfb, 0x14, 0x00, 0x1a}, "ref.test"},
      {"ref.test of a nullable type", {0xfb, 0x15, 0x00, 0x1a}, "ref.test"},
      {"ref.cast", {0xfb, 0x16, 0x00, 0x1a}, "ref.cast"},
      // block (result funcref) ... br_on_cast_fail 0 funcref (ref 0), drop, ref.null func end
      {"br_on_cast_fail", {0xfb, 0x19, 0x01, 0x00, 0x70, 0x00, 0x1a, 0xd0, 0x70, 0x0b, 0x1a}, "br_on_cast_fail"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool block = c.instruction == "br_on_cast_fail";
    ByteBuilder g{0x00};
    if (block) g.raw({0x02, 0x70});
    g.raw({0x41, 0x00, 0x25, 0x00}).raw(c.cast).raw({0x0b});
    ByteBuilder code{0x02, 0x04, 0x00, 0x41, 0x03, 0x0b};
    code.u32(g.size()).raw(g);
    ByteBuilder m = testing::header();
    m.section(1, ByteBuilder{0x02, 0x60, 0x01, 0x7f, 0x01, 0x7f, 0x60, 0x00, 0x00})
        .section(3, ByteBuilder{0x02, 0x00, 0x01})
        .section(4, ByteBuilder{0x01, 0x70, 0x00, 0x01})
        .section(7, ByteBuilder{0x01}.name("f").raw({0x00, 0x00}))
        .section(9, ByteBuilder{0x01, 0x00, 0x41, 0x00, 0x0b, 0x01, 0x00})
        .section(10, code);
    // The cast follows the function's header, the block and table.get.
    const size_t at = m.size() - g.size() + 1 + (block ? 2 : 0) + 4;
    EXPECT_EQ(process(m, testing::export_record("f", "10")),
              "function `f` gets a new signature, but element segment 0 can put it in a table, and `" +
                  c.instruction + "` in (unnamed function) at " + std::to_string(at) +
                  " casts to its old type. That cast would no longer match; call the function directly, or keep "
                  "it out of tables.");
    EXPECT_EQ(process(m, testing::export_record("f", "00")), "ok");
  }
}

// A function with `params` i32 parameters and `locals` i32 locals.
ByteBuilder function_with_locals(uint32_t params, uint32_t locals) {
  ByteBuilder type{0x01, 0x60};
  type.u32(params);
  for (uint32_t i = 0; i < params; ++i) type.u8(0x7f);
  type.u8(0x00);
  ByteBuilder body;
  body.raw({0x01}).u32(locals).raw({0x7f, 0x0b});
  ByteBuilder code{0x01};
  code.u32(body.size()).raw(body);
  ByteBuilder m = testing::header();
  m.section(1, type).section(3, ByteBuilder{0x01, 0x00}).section(7, ByteBuilder{0x01}.name("f").raw({0x00, 0x00}));
  return m.section(10, code);
}

TEST(OutputChecksTest, LimitsCrossedByThePass) {
  using L = wasm::ReaderLimits;
  const std::string prefix = "the processed module would exceed a limit: ";

  // The new parameter local of a retyped export is one local too many.
  Bytes full_function = function_with_locals(1, L::kMaxFunctionLocals - 1);
  EXPECT_EQ((process(full_function, testing::export_record("f", "1"))),
            prefix + "too many locals in function 0: 50001, at most 50000");
  EXPECT_EQ((process(function_with_locals(1, L::kMaxFunctionLocals - 2), testing::export_record("f", "1"))),
            "ok");

  // The reference table is one table too many.
  ByteBuilder tables, table_exports;
  tables.u32(L::kMaxTables);
  table_exports.u32(L::kMaxTables);
  for (uint32_t i = 0; i < L::kMaxTables; ++i) {
    tables.raw({0x70, 0x00, 0x00});
    table_exports.name("t" + std::to_string(i)).u8(0x01).u32(i);
  }
  ByteBuilder many_tables = testing::header();
  many_tables.section(4, tables).section(7, table_exports);
  EXPECT_EQ((process(many_tables, "")), prefix + "too many tables: 100001, at most 100000");

  // The module's locals were within the budget of its input, which the
  // removed signature section made large: the output is too small for them.
  ByteBuilder type{0x01, 0x60, 0x00, 0x00};
  const uint32_t functions = 21;
  ByteBuilder funcs, exports, code;
  funcs.u32(functions);
  exports.u32(functions);
  code.u32(functions);
  for (uint32_t i = 0; i < functions; ++i) {
    funcs.u8(0x00);
    exports.name("f" + std::to_string(i)).u8(0x00).u32(i);
    ByteBuilder body;
    body.raw({0x01}).u32(L::kMaxFunctionLocals - 1).raw({0x7f, 0x0b});
    code.u32(body.size()).raw(body);
  }
  ByteBuilder crowded = testing::header();
  crowded.section(1, type).section(3, funcs).section(7, exports).section(10, code);
  // An import record of nothing the module imports, only there for its size.
  std::string padding = testing::import_record("env", std::string(16000, 'x'), "");
  std::string result = process(crowded, padding);
  EXPECT_TRUE(result.starts_with(prefix + "too many locals in the module: 1049979, at most ")) << result;
}

TEST(OutputChecksTest, CustomSectionsWithIndicesThePassChanges) {
  Bytes guest = testing::wat(R"((module
    (import "externref" "insert" (func $insert (param i32) (result i32)))
    (func (export "f") (param i32) (result i32) local.get 0 call $insert)))");
  struct Case {
    const char* name;
    const char* section;
    std::string error;  // "ok" when the pass goes on
    std::vector<std::string> logged;
  };
  const Case cases[] = {
      {"linking", "linking",
       "the module is a relocatable object file (it has the custom section `linking`): process the linked module "
       "instead",
       {}},
      {"reloc.CODE", "reloc.CODE",
       "the module is a relocatable object file (it has the custom section `reloc.CODE`): process the linked module "
       "instead",
       {}},
      {"code metadata", "metadata.code.branch_hint", "ok",
       {" WARN zarvane::processor: dropped a custom section whose indices the pass changes "
        "name=\"metadata.code.branch_hint\""}},
      {"an index-free section stays", "notes", "ok", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes module = testing::with_custom_section(guest, c.section, "\x01\x02");
    std::optional<wasm::WasmModule> m =
        testing::read(testing::with_custom_section(module, "__externrefs", testing::export_record("f", "10")));
    ASSERT_TRUE(m);
    trace::testing::CaptureScope capture("zarvane::processor=warn");
    Result<void, ProcessingError> result = Processor().process(*m);
    EXPECT_EQ(outcome(result), c.error);
    if (!result) continue;
    EXPECT_EQ(capture.lines(), c.logged);
    std::vector<std::string> kept;
    for (const wasm::CustomSection& s : m->custom_sections()) kept.emplace_back(s.name);
    EXPECT_EQ(kept, c.logged.empty() ? std::vector<std::string>{c.section} : std::vector<std::string>{});
    testing::write_checked(*m);
  }
}

}  // namespace
}  // namespace zarvane
