// Editing the model: every edit is written, checked (our reader,
// wasm-validate, a second write), and compared with what wasm2wat shows.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "test_support.h"
#include "zarvane/wasm/remove_unused.h"
#include "zarvane/wasm/threads.h"
#include "zarvane/wasm/printer.h"
#include "zarvane/wasm/reader.h"
#include "zarvane/wasm/validate.h"
#include "zarvane/wasm/writer.h"

namespace zarvane::wasm {
namespace {

using testing::Bytes;
using testing::Features;

// An empty optional stands for text that could not be read, so each test asserts on the result
// before dereferencing it. The names flag is for tests that look at function names, such as the
// one for set_body; the others leave it off and work with indexes.
std::optional<WasmModule> read_wat(std::string_view text, bool names = false) {
  return testing::read(testing::wat(text, Features::Default, names));
}

// The module as wasm2wat shows it after the write checks.
std::string written_text(const WasmModule& m) { return testing::wasm2wat(testing::write_checked(m)); }

// Settles the trees of these functions (made before) at once; the trees go
// back for the next ones to be made into. Nothing is settled where a tree
// does not settle.
void settle_all(WasmModule& m, const std::vector<FuncHandle>& fns) {
  std::vector<SettledBody> settled(fns.size());
  std::vector<const SettledBody*> bodies;
  for (size_t i = 0; i < fns.size(); ++i) {
    if (!settle_tree(m, fns[i], settled[i])) {
      ADD_FAILURE() << "function " << fns[i].id << " does not settle";
      return;
    }
    bodies.push_back(&settled[i]);
  }
  std::vector<std::unique_ptr<Body>> trees(fns.size());
  m.settle_bodies(fns, bodies, trees);
  for (std::unique_ptr<Body>& tree : trees) m.recycle_tree(std::move(tree));
}

TEST(Editing, DeleteAnImportAndItsFunction) {
  auto m = read_wat(R"((module
      (import "env" "unused" (func (param i32)))
      (import "env" "used" (func (result i32)))
      (func (export "f") (result i32) call 1)))");
  ASSERT_TRUE(m);
  ImportHandle unused = m->find_import("env", "unused");
  // Taken before the import is deleted, because the import's item is what leads to the function
  // here.
  FuncHandle fn(m->import(unused).item);
  m->delete_import(unused);
  // The function stays until it is deleted too, with neither import nor
  // body; the writer leaves it out already.
  EXPECT_TRUE(m->function_live(fn));
  EXPECT_FALSE(m->is_imported(fn));
  m->delete_function(fn);
  EXPECT_FALSE(m->function_live(fn));
  // Handles stay put while written indexes close up: the used import moves from 1 to 0 and f from
  // 2 to 1, so the body's call 1 comes out as call 0. The type of the deleted function is still
  // written, since deleting a function leaves its type alone.
  EXPECT_EQ(written_text(*m),
            "(module\n"
            "  (type (;0;) (func (param i32)))\n"
            "  (type (;1;) (func (result i32)))\n"
            "  (import \"env\" \"used\" (func (;0;) (type 1)))\n"
            "  (func (;1;) (type 1) (result i32)\n"
            "    call 0)\n"
            "  (export \"f\" (func 1)))\n");

  // Deleting the function alone takes its import with it.
  auto other = read_wat(R"((module
      (import "env" "unused" (func (param i32)))
      (import "env" "used" (func (result i32)))
      (func (export "f") (result i32) call 1)))");
  ASSERT_TRUE(other);
  other->delete_function(FuncHandle(0));
  EXPECT_FALSE(other->import_live(ImportHandle(0)));
  EXPECT_EQ(written_text(*other), written_text(*m));
}

TEST(Editing, AddedImportsComeFirstInTheIndexSpace) {
  auto m = read_wat(R"((module
      (import "env" "old" (func (param i32)))
      (func $local (export "f") (param i32)
        local.get 0
        call 0
        local.get 0
        call $local)))");
  ASSERT_TRUE(m);
  const ValueType i32[] = {ValueType::i32()};
  // An equal type is already there from the old import, so this hands back type 0 and the output
  // keeps a single type.
  TypeHandle t = m->find_or_add_func_type(i32, {});
  FuncHandle added = m->add_imported_function("env", "new", t);
  EXPECT_TRUE(m->is_imported(added));
  EXPECT_EQ(m->find_import("env", "new").id, 1u);
  // Handle 1 still means $local although an import was added after it; the new import does not
  // renumber existing handles.
  Body& body = m->body(FuncHandle(1));
  body.append(body.entry(), body.make_local(Op::LocalGet, m->param(FuncHandle(1), 0)));
  body.append(body.entry(), body.make_func(Op::Call, added));
  // Imports have to precede defined functions in the index space, so the writer gives old 0, new 1
  // and $local 2. The recursive call that was read as call 1 is therefore written as call 2, and
  // the call appended for the new import as call 1.
  EXPECT_EQ(written_text(*m),
            "(module\n"
            "  (type (;0;) (func (param i32)))\n"
            "  (import \"env\" \"old\" (func (;0;) (type 0)))\n"
            "  (import \"env\" \"new\" (func (;1;) (type 0)))\n"
            "  (func (;2;) (type 0) (param i32)\n"
            "    local.get 0\n"
            "    call 0\n"
            "    local.get 0\n"
            "    call 2\n"
            "    local.get 0\n"
            "    call 1)\n"
            "  (export \"f\" (func 2)))\n");
}

TEST(Editing, FindOrAddFuncTypeReusesEqualTypes) {
  auto m = read_wat(R"((module
      (type (func (param i32) (result i64)))
      (type (func))
      (func (type 1))))");
  ASSERT_TRUE(m);
  const ValueType i32[] = {ValueType::i32()};
  const ValueType i64[] = {ValueType::i64()};
  const ValueType ext[] = {ValueType::externref()};
  struct Row {
    const char* name;
    std::span<const ValueType> params, results;
    uint32_t expected;
  };
  // The rows share one module and depend on their order: the third adds type 2, the fourth must
  // find it again, and the last adds type 3 because an i32 result differs from the i32 parameter
  // of type 0.
  const Row rows[] = {
      {"existing", i32, i64, 0},
      {"existing, empty", {}, {}, 1},
      {"new", ext, {}, 2},
      {"the new one again", ext, {}, 2},
      {"results are not parameters", {}, i32, 3},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(m->find_or_add_func_type(r.params, r.results).id, r.expected);
  }
  // Two types read and two added; the three rows that found a match added nothing.
  EXPECT_EQ(m->type_count(), 4u);
}

// The first of identical types is found; once it is deleted, a later
// identical one that is still live.
TEST(Editing, FindOrAddFuncTypeWithDuplicatesAndDeletions) {
  auto m = read_wat(R"((module
      (type (func (param i32)))
      (type (func))
      (type (func (param i32)))
      (func (export "f") (type 2))))");
  ASSERT_TRUE(m);
  const ValueType i32[] = {ValueType::i32()};
  EXPECT_EQ(m->find_or_add_func_type(i32, {}).id, 0u);
  // The exported f uses type 2, so types 0 and 1 have no user and are deleted, while type 2 stays
  // as the live duplicate.
  remove_unused_items(*m);
  ASSERT_FALSE(m->type_live(TypeHandle(0)));
  EXPECT_EQ(m->find_or_add_func_type(i32, {}).id, 2u);
  EXPECT_EQ(m->find_or_add_func_type({}, {}).id, 3u) << "a deleted type is not reused";
  // The count includes deleted types: three were read and one was added, though 0 and 1 are no
  // longer live. Handles of later types thus keep their value.
  EXPECT_EQ(m->type_count(), 4u);
}

TEST(Editing, AddTableAndExportIt) {
  auto m = read_wat(R"((module
      (table 1 funcref)
      (func (export "f"))))");
  ASSERT_TRUE(m);
  Limits limits;
  limits.min = 0;
  TableHandle t = m->add_table(ValueType::externref(), limits);
  // The export holds a plain index, and the kind tells which index space it belongs to; here it is
  // the id of the table just added.
  m->add_export("externrefs", ExternKind::Table, t.id);
  EXPECT_EQ(m->get_export(m->find_export("externrefs")).item, t.id);
  EXPECT_EQ(written_text(*m),
            "(module\n"
            "  (type (;0;) (func))\n"
            "  (func (;0;) (type 0))\n"
            "  (table (;0;) 1 funcref)\n"
            "  (table (;1;) 0 externref)\n"
            "  (export \"f\" (func 0))\n"
            "  (export \"externrefs\" (table 1)))\n");
}

// Written local numbering: parameters, declared locals, then added locals
// in the order they were added (a replaced parameter among them); a
// function nobody touched keeps every index. Both for a body still encoded
// and for one turned into a tree.
TEST(Editing, AddedLocalsAndReplacedParametersAreNumberedAfterTheDeclaredOnes) {
  const char* text = R"((module
      (func (export "a") (param i32 i32) (result i32) (local i64)
        local.get 0
        local.get 1
        i32.add
        local.set 1
        local.get 1)
      (func (export "b") (param f32) (local i32 i64)
        local.get 0
        drop
        i32.const 1
        local.set 1
        i64.const 2
        local.set 2)))";
  const char* expected =
      "(module\n"
      "  (type (;0;) (func (param i32 i32) (result i32)))\n"
      "  (type (;1;) (func (param f32)))\n"
      "  (func (;0;) (type 0) (param i32 i32) (result i32)\n"
      "    (local i64 f32 i32)\n"
      "    local.get 4\n"
      "    local.get 1\n"
      "    i32.add\n"
      "    local.set 1\n"
      "    local.get 1)\n"
      "  (func (;1;) (type 1) (param f32)\n"
      "    (local i32 i64)\n"
      "    local.get 0\n"
      "    drop\n"
      "    i32.const 1\n"
      "    local.set 1\n"
      "    i64.const 2\n"
      "    local.set 2)\n"
      "  (export \"a\" (func 0))\n"
      "  (export \"b\" (func 1)))\n";
  for (bool tree : {false, true}) {
    SCOPED_TRACE(tree ? "tree" : "encoded body");
    auto m = read_wat(text);
    ASSERT_TRUE(m);
    FuncHandle a(0);
    LocalHandle old_param = m->param(a, 0);
    // Called for its effect alone: it decodes the function into a tree, so the same edits then run
    // on that form instead of on the encoded bytes.
    if (tree) m->body(a);
    LocalHandle extra = m->add_local(a, ValueType::f32());
    // Without a function argument the local belongs to no function's list until replace_param puts
    // it in the parameter's place.
    LocalHandle replacement = m->add_local(ValueType::i32());
    // The body is not rewritten. Its first local.get still names the old parameter, which is now
    // an ordinary local at the end of the list: two parameters, i64 at 2, f32 at 3, the old i32 at
    // 4. Hence local.get 0 becomes local.get 4.
    m->replace_param(a, 0, replacement);
    EXPECT_EQ(m->param(a, 0), replacement);
    // Read from the module, a's two parameters and its declared i64 have consecutive handles, so
    // old_param.id + 2 is the i64. The added locals follow in order, and the old parameter comes
    // after extra because it was replaced later.
    std::vector<LocalHandle> want = {replacement, m->param(a, 1), LocalHandle(old_param.id + 2), extra, old_param};
    EXPECT_EQ(m->locals(a), want);
    EXPECT_EQ(written_text(*m), expected);
    EXPECT_EQ(print_function(*m, a), "local.get 4\nlocal.get 1\ni32.add\nlocal.set 1\nlocal.get 1\n");
  }
}

// Locals a pass added lie anywhere among the module's locals: next to one
// another or far apart, and a tree may name one the function does not list
// (it is declared after the others). The writer and the validation of the
// changed function number them alike either way.
TEST(Editing, AddedLocalsNearOrFarApartAndUnlistedOnes) {
  // No gap: the unlisted local comes after both; a small gap holds it; a
  // large one keeps the added locals far apart.
  for (uint32_t gap : {0u, 10u, 1000u}) {
    SCOPED_TRACE("locals between the added ones: " + std::to_string(gap));
    auto m = read_wat(R"((module (func (export "a") (param i32) (result i32) local.get 0)))");
    ASSERT_TRUE(m);
    FuncHandle a(0);
    Body& body = m->body(a);
    LocalHandle first = m->add_local(a, ValueType::i64());
    LocalHandle unlisted;
    for (uint32_t i = 0; i < gap; ++i) {
      // With a gap of 10 the unlisted local is made after five fillers, with 1000 after five
      // hundred, so its handle lies between those of first and second.
      if (i == gap / 2) unlisted = m->add_local(ValueType::i32());
      // Fillers spread the handles apart. No function lists or uses them, so they must not show up
      // in the written locals.
      m->add_local(ValueType::f32());
    }
    LocalHandle second = m->add_local(a, ValueType::f64());
    if (gap == 0) unlisted = m->add_local(ValueType::i32());
    // The order of use differs on purpose from the order of declaration, so numbering by first use
    // would give other indexes than the expected 2, 3, 1.
    for (LocalHandle l : {second, unlisted, first}) {
      body.append(body.entry(), body.make_local(Op::LocalGet, l));
      // Each value read is dropped again, which leaves the parameter from the original body as the
      // i32 result.
      body.append(body.entry(), Instr{Op::Drop, 0, 0});
    }
    EXPECT_TRUE(validate_function(*m, a)) << validate_function(*m, a).error().message();
    // One expected text serves all gaps: the parameter is 0, the listed i64 and f64 are 1 and 2,
    // and the unlisted i32 is 3, even where its handle is lower than that of the f64.
    EXPECT_EQ(written_text(*m),
              "(module\n"
              "  (type (;0;) (func (param i32) (result i32)))\n"
              "  (func (;0;) (type 0) (param i32) (result i32)\n"
              "    (local i64 f64 i32)\n"
              "    local.get 0\n"
              "    local.get 2\n"
              "    drop\n"
              "    local.get 3\n"
              "    drop\n"
              "    local.get 1\n"
              "    drop)\n"
              "  (export \"a\" (func 0)))\n");
  }
}

// A function listed twice is decoded once, with the others, side by side.
TEST(Editing, MakeTreesOfAListWithRepeats) {
  auto m = read_wat(R"((module
      (func (export "a") (result i32) i32.const 1)
      (func (export "b") (result i32) i32.const 2)))");
  ASSERT_TRUE(m);
  std::vector<FuncHandle> list = {FuncHandle(1), FuncHandle(0), FuncHandle(1), FuncHandle(1)};
  m->make_trees(list);
  // Both functions must have a tree, and each its own body: a returns 1 and b returns 2, so trees
  // mixed up by the repeated entries would show in the printed constants.
  for (uint32_t f = 0; f < 2; ++f) {
    ASSERT_NE(m->tree_if_made(FuncHandle(f)), nullptr);
    EXPECT_EQ(print_function(*m, FuncHandle(f)), "i32.const " + std::to_string(f + 1) + "\n");
  }
}

// Trees made in tasks of the caller's own: opening readies the functions
// without a tree, each task makes one, and closing leaves a function whose
// tree was not made as it was, while a tree made before stays and an edit
// with locals of its own is kept. Spare trees come back in the order they
// were given.
TEST(Editing, TreesMadeInTasksOfTheCallersOwn) {
  const char* text = R"((module
      (func (export "a") (result i32) i32.const 1)
      (func (export "b") (result i32) i32.const 2)
      (func (export "c") (result i32) i32.const 3)
      (func (export "d") (result i32) i32.const 4)))";
  auto m = read_wat(text);
  ASSERT_TRUE(m);
  const Bytes before = testing::write_checked(*m);
  const FuncHandle a(0), b(1), c(2), d(3);
  m->make_trees(std::vector<FuncHandle>{b});
  const Body* b_tree = m->tree_if_made(b);
  const LocalHandle added = m->add_local(d, ValueType::i64());

  auto spare = std::make_unique<Body>();
  const Body* spare_at = spare.get();
  m->recycle_tree(std::move(spare));
  std::vector<std::unique_ptr<Body>> spares(2);
  m->take_spare_trees(spares);
  EXPECT_EQ(spares[0].get(), spare_at);
  EXPECT_EQ(spares[1], nullptr);

  const std::vector<FuncHandle> fns = {a, b, c, d};
  set_thread_count(3);
  m->open_tree_slots(fns);
  parallel_for(2, [&](uint32_t task, uint32_t) {
    if (task == 0) m->make_opened_tree(a, std::move(spares[0]));
  });
  m->close_tree_slots(fns);
  set_thread_count(0);
  EXPECT_EQ(m->tree_if_made(a), spare_at);
  EXPECT_EQ(print_function(*m, a), "i32.const 1\n");
  EXPECT_EQ(m->tree_if_made(b), b_tree);
  EXPECT_EQ(m->tree_if_made(c), nullptr);
  EXPECT_EQ(m->tree_if_made(d), nullptr);
  EXPECT_EQ(m->locals(d).back(), added);
  // Only d changed: a local more.
  auto expected = read_wat(text);
  ASSERT_TRUE(expected);
  expected->add_local(d, ValueType::i64());
  EXPECT_TRUE(testing::write_checked(*m) == testing::write_checked(*expected));
  EXPECT_FALSE(testing::write_checked(*m) == before);
}

// A changed tree, settled: the module is written byte for byte as from the
// tree, the function reads as an encoded body again (with its facts and
// its locals in the written order), and its tree goes to the next body
// decoded. What does not validate, or has a select to retype, stays a tree.
TEST(Editing, SettleATreeAndDecodeTheNextIntoIt) {
  const char* text = R"((module
      (table 1 funcref)
      (elem declare func 1)
      (func (export "a") (param i32 i32) (result i32) (local i64)
        local.get 0
        local.get 1
        i32.add)
      (func (export "b") (param f32) (result i32)
        ref.func 1
        drop
        i32.const 7)))";
  auto m = read_wat(text);
  ASSERT_TRUE(m);
  FuncHandle a(0), b(1);
  // a gets a replaced parameter, an added local and a call of b.
  Body& body = m->body(a);
  LocalHandle added = m->add_local(a, ValueType::f32());
  m->replace_param(a, 1, m->add_local(ValueType::i32()));
  // The sum is dropped to make room for b's result: b takes the added f32 and returns the i32 that
  // a must return.
  body.append(body.entry(), Instr{Op::Drop, 0, 0});
  body.append(body.entry(), body.make_local(Op::LocalGet, added));
  body.append(body.entry(), body.make(Op::Call, [&] {
    Immediates imm;
    imm.index = b.id;
    return imm;
  }()));
  // Both forms are recorded while the tree is still in place; after settling, the bytes and the
  // printed text are compared with them.
  const Bytes from_tree = testing::write_checked(*m);
  const std::string printed = print_function(*m, a);

  SettledBody settled;
  // Settling takes two steps. settle_tree fills the settled form and reports whether that worked;
  // settle_body then installs it in the function and passes ownership of the old tree to the
  // caller.
  ASSERT_TRUE(settle_tree(*m, a, settled));
  std::unique_ptr<Body> tree = m->settle_body(a, settled);
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(m->tree_if_made(a), nullptr);
  EXPECT_FALSE(m->encoded_body(a).empty());
  EXPECT_TRUE(testing::write_checked(*m) == from_tree);
  std::vector<std::pair<Op, uint32_t>> refs;
  // References are now found in the encoded body. The call of b was added by the edit, so finding
  // exactly that one shows that the new bytes are being read and not the original ones.
  m->for_each_func_ref(a, [&](Op op, FuncHandle f) { refs.emplace_back(op, f.id); });
  EXPECT_EQ(refs, (std::vector<std::pair<Op, uint32_t>>{{Op::Call, b.id}}));
  EXPECT_TRUE(validate_function(*m, a));

  // Decoded again, the settled body reads as before, with no input offsets.
  m->recycle_tree(std::move(tree));
  EXPECT_EQ(print_function(*m, a), printed);
  for (const std::string& at : testing::code_offsets(*m, a)) EXPECT_TRUE(at.ends_with("@-")) << at;
  // The recycled tree went to a; b comes out of a new one as from a fresh read.
  auto fresh = read_wat(text);
  ASSERT_TRUE(fresh);
  // The settled form is used a second time, which fits because a has been printed but not edited
  // since it was filled.
  m->recycle_tree(m->settle_body(a, settled));
  m->make_trees(std::vector<FuncHandle>{b});
  // b has not been edited, so it must print like the fresh copy; anything left over from a's tree
  // would make the two differ.
  EXPECT_EQ(print_function(*m, b), print_function(*fresh, b));

  // b's tree no longer validates (an i64 result): nothing is settled.
  Body& bad = m->body(b);
  // The i32 result 7 is dropped and replaced by 1 extended to i64, while b's type still promises
  // an i32.
  bad.append(bad.entry(), Instr{Op::Drop, 0, 0});
  bad.append(bad.entry(), bad.make_i32(1));
  bad.append(bad.entry(), Instr{Op::I64ExtendI32S, 0, 0});
  EXPECT_FALSE(settle_tree(*m, b, settled));
  // After a failed settle_tree the function keeps its tree, so the edits are not lost and
  // settle_body must not be called.
  EXPECT_NE(m->tree_if_made(b), nullptr);
}

// Where the module owns the input, settled bodies take the place of the
// input's code that they replace, and what none takes goes back to the
// system once settling is done; bytes shared by an owner that did not give
// them up stay as they were.
TEST(Editing, SettledCodeTakesTheInputOnlyWhereTheModuleOwnsIt) {
  set_thread_count(1);
  std::string text = "(module\n";
  std::string steps;
  for (int i = 0; i < 40; ++i) steps += " local.get 0 i32.const 1 i32.add local.set 0";
  for (int i = 0; i < 2000; ++i)
    text += "  (func (export \"f" + std::to_string(i) + "\") (param i32) (result i32)" + steps + " local.get 0)\n";
  text += ")";
  const Bytes input = testing::wat(text);
  ASSERT_FALSE(input.empty());
  const long page = sysconf(_SC_PAGESIZE);
  // Whether every page of the bytes is in memory.
  auto resident = [&](const uint8_t* data, size_t size) {
    const auto begin = reinterpret_cast<uintptr_t>(data) & ~static_cast<uintptr_t>(page - 1);
    const size_t length = reinterpret_cast<uintptr_t>(data) + size - begin;
    std::vector<unsigned char> pages((length + page - 1) / page);
    EXPECT_EQ(mincore(reinterpret_cast<void*>(begin), length, pages.data()), 0);
    return std::all_of(pages.begin(), pages.end(), [](unsigned char p) { return (p & 1) != 0; });
  };
  for (bool owned : {true, false}) {
    SCOPED_TRACE(owned ? "the module's own copy" : "bytes shared by their owner");
    auto shared = std::make_shared<const Bytes>(input);
    auto read = [&] {
      auto module = owned ? read_module(input) : read_module(shared, std::span<const uint8_t>(*shared));
      EXPECT_TRUE(module);
      return std::make_unique<WasmModule>(std::move(*module));
    };
    std::unique_ptr<WasmModule> m = read();
    const std::vector<FuncHandle> fns = m->local_function_handles();
    // The input's code section, and a function's code in the middle of it.
    const uint8_t* const code_begin = m->encoded_body(fns.front()).data();
    const uint8_t* const code_end = m->encoded_body(fns.back()).data() + m->encoded_body(fns.back()).size();
    auto in_input_code = [&](FuncHandle f) {
      const uint8_t* at = m->encoded_body(f).data();
      return at >= code_begin && at < code_end;
    };
    m->make_trees(fns);
    const Bytes from_trees = testing::write_checked(*m);
    settle_all(*m, fns);
    // The bodies are as large as they were: each fits where the code was.
    EXPECT_EQ(std::count_if(fns.begin(), fns.end(), in_input_code), owned ? static_cast<long>(fns.size()) : 0);
    EXPECT_TRUE(*shared == input) << "the owner's bytes changed";
    EXPECT_TRUE(testing::write_checked(*m) == from_trees);
    // Settled twice, the bodies have no code in the input left to free:
    // most go to memory of the module's own (a few to where the headers
    // between the old bodies were), and the rest of the input (the export
    // names among it) stays.
    m->make_trees(fns);
    settle_all(*m, fns);
    EXPECT_LT(std::count_if(fns.begin(), fns.end(), in_input_code), static_cast<long>(fns.size() / 10));
    EXPECT_TRUE(testing::write_checked(*m) == from_trees);

    // Bodies made much smaller leave most of the input's code free, and
    // once settling is done it goes back.
    m = read();
    const std::span<const uint8_t> middle = m->encoded_body(fns[1000]);
    ASSERT_GT(middle.size(), 200u);
    ASSERT_TRUE(resident(middle.data(), middle.size()));
    const ValueType i32[] = {ValueType::i32()};
    for (FuncHandle f : fns) {
      Body small = m->make_body(i32, i32);
      small.append(small.entry(), small.make_local(Op::LocalGet, m->param(f, 0)));
      m->set_body(f, std::move(small));
    }
    settle_all(*m, fns);
    m->release_spare_memory();
    EXPECT_EQ(resident(middle.data(), middle.size()), !owned);
    EXPECT_TRUE(*shared == input) << "the owner's bytes changed";
    EXPECT_FALSE(testing::write_checked(*m).empty());
  }
  set_thread_count(0);
}

// Settled bodies' locals take the ids of the locals of bodies settled
// before, in order, where no local has a name (a name is found by its
// local's id); the module writes as its trees did either way.
TEST(Editing, SettledLocalsTakeTheIdsOfLocalsTheyReplace) {
  std::string text = "(module\n";
  constexpr uint32_t kFunctions = 300;
  for (uint32_t i = 0; i < kFunctions; ++i)
    text += "  (func $f" + std::to_string(i) + " (export \"f" + std::to_string(i) +
            "\") (param $p i32) (result i32) (local $wide i64) (local $x f32)\n"
            "    local.get $p i64.extend_i32_u local.set $wide local.get $wide i32.wrap_i64)\n";
  text += ")";
  for (bool names : {false, true}) {
    SCOPED_TRACE(names ? "with local names" : "without");
    auto m = read_wat(text, names);
    ASSERT_TRUE(m);
    const std::vector<FuncHandle> fns = m->local_function_handles();
    // Settles every function, which then writes as its tree did.
    auto settle_checked = [&] {
      m->make_trees(fns);
      const Bytes from_trees = testing::write_checked(*m);
      settle_all(*m, fns);
      EXPECT_TRUE(testing::write_checked(*m) == from_trees);
      for (FuncHandle f : fns) EXPECT_TRUE(validate_function(*m, f));
    };
    const uint32_t before = m->local_count();
    settle_checked();
    // Three locals each, in the places they had, or after them all.
    EXPECT_EQ(m->local_count(), names ? before + 3 * kFunctions : before);
    // One more local each: the first fit where the old ones were.
    for (FuncHandle f : fns) (void)m->add_local(f, ValueType::f64());
    const uint32_t added = m->local_count();
    settle_checked();
    if (names)
      EXPECT_EQ(m->local_count(), added + 4 * kFunctions);
    else
      EXPECT_LT(m->local_count(), added + 4 * kFunctions - 3 * kFunctions / 2);
    if (names) {
      const std::string printed = testing::wasm2wat(testing::write_checked(*m));
      EXPECT_NE(printed.find("(local $wide i64) (local $x f32)"), std::string::npos) << printed.substr(0, 400);
    }
  }
}

// A function the module made has no locals of its own in the module's
// list (its parameters are given): settling it frees none, and the locals
// of the functions read keep their types.
TEST(Editing, SettlingAMadeFunctionFreesNoLocalsOfAnother) {
  auto m = read_wat(R"((module
      (func $a (export "a") (param i32) (result i32) (local i64)
        local.get 0 i64.extend_i32_u local.set 1 local.get 1 i32.wrap_i64)))");
  ASSERT_TRUE(m);
  const ValueType f64s[] = {ValueType::f64(), ValueType::f64()};
  const ValueType f64[] = {ValueType::f64()};
  Body body = m->make_body(f64s, f64);
  const LocalHandle params[] = {m->add_local(ValueType::f64()), m->add_local(ValueType::f64())};
  body.append(body.entry(), body.make_local(Op::LocalGet, params[1]));
  FuncHandle c = m->add_function(m->find_or_add_func_type(f64s, f64), params, {}, std::move(body));
  m->add_export("c", ExternKind::Func, c.id);
  const std::vector<FuncHandle> fns = m->local_function_handles();
  m->make_trees(fns);
  const Bytes from_trees = testing::write_checked(*m);
  settle_all(*m, fns);
  EXPECT_TRUE(testing::write_checked(*m) == from_trees);
  for (FuncHandle f : fns) EXPECT_TRUE(validate_function(*m, f));
}

TEST(Editing, AddFunctionWithAMadeBody) {
  auto m = read_wat(R"((module
      (func $double (param i32) (result i32) local.get 0 local.get 0 i32.add)))");
  ASSERT_TRUE(m);
  const ValueType i32[] = {ValueType::i32()};
  // The spans give the parameter and result types of the body to be built, here i32 to i32,
  // matching the type passed to add_function below.
  Body body = m->make_body(i32, i32);
  // Both locals start out unlisted; add_function makes p the parameter, index 0, and tmp a
  // declared local, index 1.
  LocalHandle p = m->add_local(ValueType::i32());
  LocalHandle tmp = m->add_local(ValueType::i64());
  BlockType result(ValueType::i32());
  // A new sequence is not part of the code until an instruction refers to it, which the Block
  // label appended to the entry sequence does next.
  SeqHandle block = body.add_seq(result, SeqKind::Block);
  body.append(body.entry(), body.make_label(Op::Block, block));
  body.append(block, body.make_local(Op::LocalGet, p));
  // The two arms are made together with consecutive ids and the handle of the first is returned.
  // The If instruction names just the then arm, so the else arm is reached as the id after it.
  SeqHandle then_arm = body.add_if_arms(result);
  SeqHandle else_arm(then_arm.id + 1);
  body.append(block, body.make_label(Op::If, then_arm));
  body.append(then_arm, body.make_i32(-5));
  // A branch names its target sequence, not a depth. The writer works out the depth: from inside
  // the if, the if itself is 0 and the block 1, hence br 1.
  body.append(then_arm, body.make_label(Op::Br, block));
  body.append(else_arm, body.make_local(Op::LocalGet, p));
  body.append(else_arm, body.make_func(Op::Call, FuncHandle(0)));
  Immediates wide;
  // This is -1099511627776, minus two to the 40th, which does not fit in 32 bits and so shows that
  // the full 64-bit immediate survives.
  wide.value = static_cast<uint64_t>(int64_t{-1} << 40);
  body.append(else_arm, body.make(Op::I64Const, wide));
  // Storing the i64 takes it off the stack and leaves the result of the call as the i32 value of
  // the else arm.
  body.append(else_arm, body.make_local(Op::LocalSet, tmp));
  const LocalHandle params[] = {p};
  const LocalHandle locals[] = {tmp};
  // The body is moved into the module and must not be used afterwards. The type lookup finds type
  // 0, the one $double has, so no second type is written.
  FuncHandle f = m->add_function(m->find_or_add_func_type(i32, i32), params, locals, std::move(body));
  m->add_export("g", ExternKind::Func, f.id);
  EXPECT_EQ(m->local_function_handles().back(), f);
  EXPECT_EQ(written_text(*m),
            "(module\n"
            "  (type (;0;) (func (param i32) (result i32)))\n"
            "  (func (;0;) (type 0) (param i32) (result i32)\n"
            "    local.get 0\n"
            "    local.get 0\n"
            "    i32.add)\n"
            "  (func (;1;) (type 0) (param i32) (result i32)\n"
            "    (local i64)\n"
            "    block (result i32)  ;; label = @1\n"
            "      local.get 0\n"
            "      if (result i32)  ;; label = @2\n"
            "        i32.const -5\n"
            "        br 1 (;@1;)\n"
            "      else\n"
            "        local.get 0\n"
            "        call 0\n"
            "        i64.const -1099511627776\n"
            "        local.set 1\n"
            "      end\n"
            "    end)\n"
            "  (export \"g\" (func 1)))\n");
}

TEST(Editing, SetBodyChangesTheTypeAndKeepsHandleNameAndParameters) {
  auto m = read_wat(R"((module
      (func $f (export "f") (param i32) (result i32) local.get 0)))",
                    true);
  ASSERT_TRUE(m);
  FuncHandle f(0);
  LocalHandle p = m->param(f, 0);
  const ValueType i32[] = {ValueType::i32()};
  const ValueType i64[] = {ValueType::i64()};
  Body body = m->make_body(i32, i64);
  // The new body uses the parameter handle of the old one, which works because set_body keeps the
  // function's parameters.
  body.append(body.entry(), body.make_local(Op::LocalGet, p));
  body.append(body.entry(), Instr{Op::I64ExtendI32U, 0, 0});
  // The function's type follows from the body: i32 to i64 matches no existing type, so type 1 is
  // added, while the old type 0 stays in the module.
  m->set_body(f, std::move(body));
  EXPECT_EQ(m->func_type(m->function_type(f)).results[0], ValueType::i64());
  EXPECT_EQ(m->param(f, 0), p);
  EXPECT_EQ(m->function_name(f), "f");
  Bytes out = testing::write_checked(*m);
  // Debug names are switched off so that the text shows indexes; the name itself is checked below
  // by reading the written bytes again.
  EXPECT_EQ(testing::wasm2wat(out, "--no-debug-names"),
            "(module\n"
            "  (type (;0;) (func (param i32) (result i32)))\n"
            "  (type (;1;) (func (param i32) (result i64)))\n"
            "  (func (;0;) (type 1) (param i32) (result i64)\n"
            "    local.get 0\n"
            "    i64.extend_i32_u)\n"
            "  (export \"f\" (func 0)))\n");
  auto again = testing::read(out);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->function_name(f), "f");
}

TEST(Editing, RemoveIfKeepsOrderAndOffsets) {
  auto m = read_wat(R"((module
      (func (export "f") (result i32)
        nop
        i32.const 1
        nop
        block (result i32)
          nop
          i32.const 2
          nop
          nop
        end
        i32.add
        nop)))");
  ASSERT_TRUE(m);
  FuncHandle f(0);
  Body& body = m->body(f);
  PrintOptions offsets;
  offsets.offsets = true;
  std::string before = print_function(*m, f, offsets);
  auto is_nop = [](const Instr& in, uint32_t) { return in.op == Op::Nop; };
  // Removal covers one sequence and does not descend into nested ones: the entry sequence has
  // three nops of its own, and the three inside the block need a second call.
  EXPECT_EQ(body.remove_if(body.entry(), is_nop), 3u);
  // With the nops gone the entry sequence is i32.const, block, i32.add, so the block is at
  // position 1. Its immediate holds the id of its sequence. Looked up before the removal, position
  // 1 would have been the constant.
  SeqHandle block(body.instrs(body.entry())[1].imm);
  EXPECT_EQ(body.remove_if(block, is_nop), 3u);
  // The lines left are those of the kept instructions, unchanged.
  std::string kept;
  size_t at = 0;
  while (at < before.size()) {
    // The end lies just past the newline, so kept lines retain theirs. The loop relies on the
    // printed text ending in a newline.
    size_t end = before.find('\n', at) + 1;
    std::string line = before.substr(at, end - at);
    if (line.find("nop") == std::string::npos) kept += line;
    at = end;
  }
  EXPECT_EQ(print_function(*m, f, offsets), kept);
  EXPECT_EQ(written_text(*m),
            "(module\n"
            "  (type (;0;) (func (result i32)))\n"
            "  (func (;0;) (type 0) (result i32)\n"
            "    i32.const 1\n"
            "    block (result i32)  ;; label = @1\n"
            "      i32.const 2\n"
            "    end\n"
            "    i32.add)\n"
            "  (export \"f\" (func 0)))\n");
}

TEST(Editing, ChangeTheTargetOfACall) {
  auto m = read_wat(R"((module
      (import "env" "old" (func (param i32)))
      (func $new (param i32))
      (func (export "f")
        i32.const 7
        call 0)))");
  ASSERT_TRUE(m);
  FuncHandle f(2);
  Body& body = m->body(f);
  // The immediate of a call is the id of the function handle, so it can be changed in place.
  // Function 1 is $new, which takes an i32 like the old import, so the operand still fits.
  for (Instr& in : body.instrs(body.entry()))
    if (in.op == Op::Call) in.imm = 1;
  std::vector<uint32_t> targets;
  // The walk must report the new target, which shows that it reads the edited tree and not the
  // bytes it was decoded from.
  m->for_each_func_ref(f, [&](Op, FuncHandle target) { targets.push_back(target.id); });
  EXPECT_EQ(targets, std::vector<uint32_t>{1});
  // The old import is written although nothing calls it any more; the writer does not remove live
  // items for lack of use.
  EXPECT_EQ(written_text(*m),
            "(module\n"
            "  (type (;0;) (func (param i32)))\n"
            "  (type (;1;) (func))\n"
            "  (import \"env\" \"old\" (func (;0;) (type 0)))\n"
            "  (func (;1;) (type 0) (param i32))\n"
            "  (func (;2;) (type 1)\n"
            "    i32.const 7\n"
            "    call 1)\n"
            "  (export \"f\" (func 2)))\n");
}

TEST(Editing, SetImportFunctionType) {
  auto m = read_wat(R"((module
      (import "env" "f" (func (param i32) (result i32)))
      (export "f" (func 0))))");
  ASSERT_TRUE(m);
  const ValueType ext[] = {ValueType::externref()};
  // The import switches to a newly added type 1. The old type 0 has no user left but is still
  // written, as types go away when they are deleted, not when they fall out of use.
  m->set_import_function_type(FuncHandle(0), m->find_or_add_func_type(ext, ext));
  EXPECT_EQ(written_text(*m),
            "(module\n"
            "  (type (;0;) (func (param i32) (result i32)))\n"
            "  (type (;1;) (func (param externref) (result externref)))\n"
            "  (import \"env\" \"f\" (func (;0;) (type 1)))\n"
            "  (export \"f\" (func 0)))\n");
}

}  // namespace
}  // namespace zarvane::wasm
