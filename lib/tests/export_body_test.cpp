// The exported function body rewrite: reads of a reference parameter follow
// the stores into it in code order, stored reference results need no guard,
// and the body keeps its structure and branch targets when it moves into
// the body made for the new signature.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pass_support.h"
#include "state/state.h"
#include "zarvane/wasm/builder.h"
#include "zarvane/wasm/validate.h"

namespace zarvane {
namespace {

using testing::body_text;
using testing::outcome;
using wasm::FuncHandle;

// $obj (function 0) returns a reference; the export f (function 1) has the
// parameters $p = 0 and $q = 1 and the local $a = 2; once $p is replaced,
// its old local is 3 and the locals made for stores follow from 4.
std::string export_module(std::string_view body) {
  // The imported $obj takes function index 0 and f takes index 1. f declares no result, so a body
  // passed in has to leave the operand stack empty; hence the drop after a plain read.
  return R"((module
  (import "env" "obj" (func $obj (result i32)))
  (tag $e)
  (func $f (export "f") (param $p i32) (param $q i32) (local $a i32)
)" + std::string(body) +
         "))";
}

// The set is indexed by function id: its single entry marks function 0, $obj, as returning a
// reference. f itself lies past the end and is not marked.
FunctionSet ref_returning() { return FunctionSet{true}; }

// Runs transform_export for f with the bits, which calls rewrite_export_body.
void rewrite(wasm::WasmModule& module, std::string_view bits) {
  // The bytes stay in a named local because the span passed to the reader only points into them.
  std::string payload = testing::export_record("f", bits);
  Result<std::vector<FunctionRecord>, ReadError> records =
      read_signature_section(std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
  // ASSERT_* leaves only this helper, and needs it to return void. A calling test carries on after
  // such a failure, so its text comparison may then run on a module that was not rewritten.
  ASSERT_TRUE(records.ok() && records->size() == 1);
  ChangedFunctions changed;
  ASSERT_EQ(outcome(transform_export(module, (*records)[0], FuncHandle(1), ref_returning(), changed)), "ok");
}

// The bits hold one digit per parameter: "10" marks $p and leaves $q alone. The new parameter
// keeps index 0, and the old local of $p gets index 3 whether or not the body stores into it. That
// is why a stored $obj result lands in local 4 under "10", but in local 3 under "00", where no old
// local is added.
TEST(ExportBodyTest, ReadsOfTheReferenceParameter) {
  struct Case {
    const char* name;
    const char* bits;
    const char* body;
    std::string after;
  };
  const Case cases[] = {
      {"reads before any store read the new parameter", "10", "local.get $p drop local.get $q drop",
       "local.get 0\ndrop\nlocal.get 1\ndrop\n"},
      {"never stored: every read, also nested", "10",
       "block local.get $p drop end loop local.get $p drop end local.get $p drop",
       "block\n  local.get 0\n  drop\nend\nloop\n  local.get 0\n  drop\nend\nlocal.get 0\ndrop\n"},
      {"after a store of another value the old local", "10",
       "local.get $p drop i32.const 1 local.set $p local.get $p drop",
       "local.get 0\ndrop\ni32.const 1\nlocal.set 3\nlocal.get 3\ndrop\n"},
      {"after a stored reference result its local", "10", "local.get $p drop call $obj local.set $p local.get $p drop",
       "local.get 0\ndrop\ncall $f0\nlocal.set 4\nlocal.get 4\ndrop\n"},
      {"top of a loop before the store below it", "10",
       "loop local.get $p drop i32.const 0 local.set $p end local.get $p drop",
       "loop\n  local.get 0\n  drop\n  i32.const 0\n  local.set 3\nend\nlocal.get 3\ndrop\n"},
      {"a stored reference result needs no guard", "10", "call $obj local.set $a local.get $a drop",
       "call $f0\nlocal.set 4\nlocal.get 4\ndrop\n"},
      {"no parameter marked", "00", "local.get $p drop call $obj local.set $a local.get $a drop",
       "local.get 0\ndrop\ncall $f0\nlocal.set 3\nlocal.get 3\ndrop\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case parses its own module, since the rewrite changes it in place and the added locals
    // would shift the expected indices.
    std::optional<wasm::WasmModule> module = testing::read(testing::wat(export_module(c.body)));
    ASSERT_TRUE(module);
    rewrite(*module, c.bits);
    EXPECT_EQ(body_text(*module, FuncHandle(1)), c.after);
  }
}

TEST(ExportBodyTest, StructureAndBranchTargetsAreKept) {
  // Labels by name and by number are mixed on purpose of coverage: $out and $again are reached
  // from different depths, and $p is read in an if arm and in a handler. With no store into $p,
  // both reads must end up as local 0.
  std::optional<wasm::WasmModule> module = testing::read(testing::wat(export_module(R"(
    block $out
      loop $again
        local.get $q
        if
          local.get $p
          drop
          br $again
        else
          local.get $q
          br_table $out $again 0
        end
        try
          local.get $q
          br_if $out
        catch $e
          br $again
        catch_all
          local.get $p
          drop
          rethrow 0
        end
        try
          nop
        delegate $again
      end
    end)")));
  ASSERT_TRUE(module);
  rewrite(*module, "10");
  // Targets print as relative depths. Inside the if, the if is 0, $again 1 and $out 2, so br_table
  // $out $again 0 becomes 2 1 0. The delegate label is counted from outside its own try, so $again
  // is 0 there.
  EXPECT_EQ(body_text(*module, FuncHandle(1)),
            "block\n"
            "  loop\n"
            "    local.get 1\n"
            "    if\n"
            "      local.get 0\n"
            "      drop\n"
            "      br 1\n"
            "    else\n"
            "      local.get 1\n"
            "      br_table 2 1 0\n"
            "    end\n"
            "    try\n"
            "      local.get 1\n"
            "      br_if 2\n"
            "    catch $tag0\n"
            "      br 1\n"
            "    catch_all\n"
            "      local.get 0\n"
            "      drop\n"
            "      rethrow 0\n"
            "    end\n"
            "    try\n"
            "      nop\n"
            "    delegate 0\n"
            "  end\n"
            "end\n");
  // Equal text says nothing about types, so the body is validated too, now that parameter 0 has
  // changed its type.
  EXPECT_EQ(outcome(wasm::validate_function(*module, FuncHandle(1))), "ok");
}

TEST(ExportBodyTest, TryTableKeepsItsCatchTargets) {
  // wat2wasm 1.0.32 cannot assemble try_table, so f's body is built here:
  //   block
  //     try_table (catch $e 0) (catch_all 0)
  //       local.get $p  drop  local.get $q  br_if 0  local.get $q  br_if 1
  //     end
  //   end
  std::optional<wasm::WasmModule> module = testing::read(testing::wat(export_module("")));
  ASSERT_TRUE(module);
  FuncHandle f(1);
  // The handles come from the parsed f, with $p first and $q second, so the hand-built body refers
  // to the locals f already has.
  std::vector<wasm::LocalHandle> locals = module->locals(f);
  const wasm::ValueType params[] = {wasm::ValueType::i32(), wasm::ValueType::i32()};
  wasm::Body body = module->make_body(params, {});
  wasm::BodyBuilder b(body);
  wasm::SeqHandle outer = b.block();
  // This sequence starts out unattached; the try_table instruction refers to it through imm.index.
  // Its contents go in with body.append rather than the builder, so they can follow after b.end()
  // has closed the outer block.
  wasm::SeqHandle inner = body.add_seq({}, wasm::SeqKind::TryTableBody);
  // Both clauses leave to the outer block. Catch labels are counted from outside the try_table, so
  // this target prints as 0, while the br_if to the same block from inside prints as 1. The
  // catch_all clause carries a default tag handle because it matches without a tag.
  const wasm::CatchClause clauses[] = {{wasm::CatchKind::Catch, wasm::TagHandle(0), outer},
                                       {wasm::CatchKind::CatchAll, wasm::TagHandle(), outer}};
  wasm::Immediates imm;
  imm.index = inner.id;
  imm.catches = clauses;
  b.op(wasm::Op::TryTable, imm);
  b.end();
  body.append(inner, body.make_local(wasm::Op::LocalGet, locals[0]));
  body.append(inner, wasm::Instr{wasm::Op::Drop, 0, 0});
  body.append(inner, body.make_local(wasm::Op::LocalGet, locals[1]));
  body.append(inner, body.make_label(wasm::Op::BrIf, inner));
  body.append(inner, body.make_local(wasm::Op::LocalGet, locals[1]));
  body.append(inner, body.make_label(wasm::Op::BrIf, outer));
  module->set_body(f, std::move(body));
  // The % stands for the index of $p and occurs once, so with_p can replace the first one it
  // finds.
  const std::string expected =
      "block\n"
      "  try_table (catch $tag0 0) (catch_all 0)\n"
      "    local.get %\n"
      "    drop\n"
      "    local.get 1\n"
      "    br_if 0\n"
      "    local.get 1\n"
      "    br_if 1\n"
      "  end\n"
      "end\n";
  auto with_p = [&](char p) {
    std::string s = expected;
    s[s.find('%')] = p;
    return s;
  };
  // Checking the hand-built body first makes a later mismatch point at the rewrite, not at the
  // construction above.
  ASSERT_EQ(body_text(*module, f), with_p('0'));
  ASSERT_EQ(outcome(wasm::validate_function(*module, f)), "ok");

  rewrite(*module, "10");
  EXPECT_EQ(body_text(*module, f), with_p('0'));
  // The text is the same before and after the rewrite, so only the type shows that local 0 is now
  // the externref parameter.
  EXPECT_EQ(module->local_type(module->param(f, 0)), wasm::ValueType::externref());
  EXPECT_EQ(outcome(wasm::validate_function(*module, f)), "ok");
}

}  // namespace
}  // namespace zarvane
