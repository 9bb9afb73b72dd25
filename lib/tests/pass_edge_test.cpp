// The processing pass on whole modules: which section counts, what a failing
// step leaves behind, which reference imports are taken and replaced, uses
// of them the pass cannot remove, the guard import that stays in use, and a
// typical guest module coming out valid.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pass_support.h"
#include "state/state.h"
#include "zarvane/processor/processor.h"
#include "zarvane/trace/testing.h"
#include "zarvane/wasm/threads.h"
#include "zarvane/wasm/writer.h"

namespace zarvane {
namespace {

using testing::body_text;
using testing::outcome;

// Gives one string per import in handle order, such as "env::use function". The tests compare
// whole lists, so a changed order, a leftover import or a wrong kind fails as surely as a missing
// one.
std::vector<std::string> imports_of(const wasm::WasmModule& module) {
  std::vector<std::string> out;
  for (wasm::ImportHandle i : module.import_handles()) {
    const wasm::Import& import = module.import(i);
    out.push_back(std::string(import.module) + "::" + std::string(import.name) + " " +
                  std::string(wasm::to_string(import.kind)));
  }
  return out;
}

// The export counterpart of imports_of, with strings such as "externrefs table". The kind is part
// of the string because a memory or a function could hold the name a test expects on a table.
std::vector<std::string> exports_of(const wasm::WasmModule& module) {
  std::vector<std::string> out;
  for (wasm::ExportHandle e : module.export_handles()) {
    const wasm::Export& ex = module.get_export(e);
    out.push_back(std::string(ex.name()) + " " + std::string(wasm::to_string(ex.kind)));
  }
  return out;
}

// Names of the live local functions, "-" for an unnamed one.
std::vector<std::string> local_functions_of(const wasm::WasmModule& module) {
  std::vector<std::string> out;
  // The functions the pass puts in place of imports carry no name, so they show up as "-". The
  // tests count these dashes to see how many replacements were added.
  for (wasm::FuncHandle f : module.local_function_handles()) out.emplace_back(module.function_name(f).value_or("-"));
  return out;
}

// A guest module as the interface expects it: `store` hands a reference to
// insert, `f` keeps the result of get in a local and passes it on to an
// import that takes a reference.
constexpr std::string_view kGuest = R"((module
  (import "externref" "insert" (func $insert (param i32) (result i32)))
  (import "externref" "get" (func $get (param i32) (result i32)))
  (import "externref" "drop" (func $drop (param i32)))
  (import "externref" "guard" (func $guard))
  (import "env" "use" (func $use (param i32)))
  (global $sp (mut i32) (i32.const 1024))
  (func $store (export "store") (param $ref i32) (result i32)
    local.get $ref
    call $insert)
  (func $f (export "f") (param $h i32) (local $r i32)
    global.get $sp
    i32.const 16
    i32.sub
    global.set $sp
    call $guard
    local.get $h
    call $get
    local.set $r
    local.get $r
    call $use
    local.get $h
    call $drop)
  (func $unused (result i32) i32.const 7))
)";

// In the order kGuest declares them, because imports_of keeps that order. Tests in which the pass
// must leave the imports alone compare against this list.
const std::vector<std::string> kGuestImports = {"externref::insert function", "externref::get function",
                                                "externref::drop function", "externref::guard function",
                                                "env::use function"};

// A record has one digit per parameter and then one per result, where 1 turns that i32 into a
// reference. `store` is (i32) -> (i32), so "10" makes it (externref) -> (i32); `use` has one
// parameter and no result, so "1" makes it (externref) -> (). The reference imports themselves
// need no record.
std::string guest_section() {
  return testing::export_record("store", "10") + testing::import_record("env", "use", "1");
}

// Takes kGuest through the entire pass and checks each product of it: the log, the imports, the
// exports, the functions left and the rewritten body of `f`. A change to kGuest or guest_section
// therefore has to be carried into the expected lists and ids below.
TEST(PassTest, GuestModuleComesOutConverted) {
  std::optional<wasm::WasmModule> module = testing::guest(kGuest, guest_section());
  ASSERT_TRUE(module);
  Processor processor;
  processor.drop_hook = DropHook{"env", "on_drop"};
  trace::testing::CaptureScope capture("zarvane::processor=info");
  Result<void, ProcessingError> result = processor.process(*module);
  ASSERT_TRUE(result.ok()) << result.error().message();
  // replaced_count is 3 for the call of insert in `store` and the calls of get and drop in `f`;
  // the guard call is removed but not counted. The order is fixed as well: calls are replaced
  // before any signature changes, and the recorded import is transformed before the recorded
  // export.
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{
                " INFO process: zarvane::processor: parsed custom section functions.len=2",
                " INFO process:replace_functions: zarvane::processor::state: replaced calls to externref imports "
                "replaced_count=3",
                " INFO process:process_functions:transform_import{module=\"env\" name=\"use\"}: "
                "zarvane::processor::state: replaced function signature params=[i32] results=[] "
                "new_params=[externref] new_results=[]",
                " INFO process:process_functions:transform_export{name=\"store\"}: zarvane::processor::state: "
                "replaced function signature params=[i32] results=[i32] new_params=[externref] new_results=[i32]"}));

  // The four externref imports are gone and the guest's own `use` stays. The hook's import comes
  // after it, added because drop is imported here and a drop hook is configured.
  EXPECT_EQ(imports_of(*module), (std::vector<std::string>{"env::use function", "env::on_drop function"}));
  EXPECT_EQ(exports_of(*module), (std::vector<std::string>{"store function", "f function", "externrefs table"}));
  // `unused` is neither exported nor called, and it is no longer there. The three unnamed
  // functions stand for insert, get and drop, in that order; the guard gets no replacement.
  EXPECT_EQ(local_functions_of(*module), (std::vector<std::string>{"store", "f", "-", "-", "-"}));
  EXPECT_TRUE(module->custom_sections().empty());
  // The stored result of get lives in the added local 2; the guard call is gone.
  wasm::FuncHandle f = testing::function_named(*module, "f");
  // Positions 0 and 1 are `store` and `f`, and position 2 is the replacement of insert, which
  // leaves 3 for get and 4 for drop. The text names a function by its handle id, which is not its
  // position in this list, so the id is looked up.
  std::string get = "$f" + std::to_string(module->local_function_handles()[3].id);
  std::string drop = "$f" + std::to_string(module->local_function_handles()[4].id);
  // Local 0 is the parameter `h` and local 1 the declared i32 `r`, which cannot hold a reference;
  // that is why both uses of `r` now name local 2. `$f4` is still `use`: it was the fifth import,
  // and handle ids do not shift when the four before it are removed.
  EXPECT_EQ(body_text(*module, f), "global.get $g0\ni32.const 16\ni32.sub\nglobal.set $g0\nlocal.get 0\ncall " + get +
                                       "\nlocal.set 2\nlocal.get 2\ncall $f4\nlocal.get 0\ncall " + drop + "\n");
  testing::write_checked(*module);
}

TEST(PassTest, NoSectionLeavesTheModuleAsItWas) {
  testing::Bytes input = testing::wat(kGuest);
  // The same bytes are read twice so that the processed module can be compared with one that only
  // went through the reader and the writer. Differences that these two make on their own then do
  // not count against the pass.
  std::optional<wasm::WasmModule> processed = testing::read(input);
  std::optional<wasm::WasmModule> untouched = testing::read(input);
  ASSERT_TRUE(processed && untouched);
  trace::testing::CaptureScope capture("trace");
  ASSERT_TRUE(Processor().process(*processed).ok());
  // The filter lets through every target at its finest level, so this single line also shows that
  // no later step of the pass logged anything.
  EXPECT_EQ(capture.lines(),
            std::vector<std::string>{" INFO process: zarvane::processor: module contains no custom section; skipping"});
  EXPECT_EQ(imports_of(*processed), kGuestImports);
  EXPECT_EQ(wasm::write_module(*processed), wasm::write_module(*untouched));
}

TEST(PassTest, EmptySectionStillPatchesTheModule) {
  // Nothing is recorded, so only what get returns may reach insert.
  std::optional<wasm::WasmModule> module = testing::guest(R"((module
  (import "externref" "insert" (func $insert (param i32) (result i32)))
  (import "externref" "get" (func $get (param i32) (result i32)))
  (import "externref" "drop" (func $drop (param i32)))
  (import "externref" "guard" (func $guard))
  (func $f (export "f") (param i32)
    call $guard
    local.get 0
    call $get
    call $insert
    call $drop)
  (func $unused))
)",
                                                          "");
  ASSERT_TRUE(module);
  trace::testing::CaptureScope capture("zarvane::processor=info");
  ASSERT_TRUE(Processor().process(*module).ok());
  // A section without records still counts as a section: it is parsed, with functions.len=0, and
  // the pass goes on, unlike the early return when there is none. The count of 3 is get, insert
  // and drop, again without the guard.
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{
                " INFO process: zarvane::processor: parsed custom section functions.len=0",
                " INFO process:replace_functions: zarvane::processor::state: replaced calls to externref imports "
                "replaced_count=3"}));
  // The guard's import goes too, since its one call was removed and nothing else names it.
  EXPECT_EQ(imports_of(*module), std::vector<std::string>{});
  EXPECT_EQ(exports_of(*module), (std::vector<std::string>{"f function", "externrefs table"}));
  EXPECT_EQ(local_functions_of(*module), (std::vector<std::string>{"f", "-", "-", "-"}));
  testing::write_checked(*module);
}

TEST(PassTest, NoLocalFunctionsOrWholeBatchesOfThem) {
  // Functions are processed in batches, larger on more threads: no function
  // at all, and exactly one batch, leave the last batch empty.
  for (uint32_t threads : {1u, 2u}) {
    // This setting is global and the batch size depends on it, so it has to be set before
    // function_batch_size() is read in the loop below. Otherwise the second round would test a
    // batch size that does not belong to its thread count.
    wasm::set_thread_count(threads);
    for (int functions : {0, static_cast<int>(function_batch_size())}) {
      SCOPED_TRACE(functions);
      std::string text = R"((module
  (import "externref" "get" (func $get (param i32) (result i32)))
  (import "env" "use" (func $use (param i32)))
)";
      // Each function is exported under its own name so that none is dropped as unused, which
      // would leave fewer than a full batch. The record for `use` makes it take the reference that
      // get now returns; without it the bodies would not type-check.
      for (int i = 0; i < functions; ++i)
        text += "  (func (export \"f" + std::to_string(i) + "\") i32.const 0 call $get call $use)\n";
      text += ")";
      std::optional<wasm::WasmModule> module = testing::guest(text, testing::import_record("env", "use", "1"));
      ASSERT_TRUE(module);
      ASSERT_EQ(testing::outcome(Processor().process(*module)), "ok");
      testing::write_checked(*module);
    }
  }
  // Undoes the setting of the last round, which would otherwise carry over into tests that run
  // later in the same process.
  wasm::set_thread_count(0);
}

// The section is parsed before the module is touched. A parse error must therefore return with all
// five imports in place and no reference table added, and the logged error must carry the same
// message as the returned one.
TEST(PassTest, DamagedSectionFailsBeforeAnyImportIsTaken) {
  std::optional<wasm::WasmModule> module = testing::guest(kGuest, "\xFF\xFF\xFF\xFF\x01");
  ASSERT_TRUE(module);
  trace::testing::CaptureScope capture("zarvane::processor=info");
  Result<void, ProcessingError> result = Processor().process(*module);
  const std::string message =
      "failed reading WASM custom section: failed reading length for function name: reached end of input";
  EXPECT_EQ(outcome(result), message);
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"ERROR process: zarvane::processor: error=" + message});
  EXPECT_EQ(imports_of(*module), kGuestImports);
  EXPECT_EQ(module->table_slots(), 0u);
}

TEST(PassTest, ReferenceImportsThatAreNotFunctions) {
  struct Case {
    const char* name;
    const char* imports;
    std::string error;
    std::vector<std::string> left;  // imports after the failure
  };
  // The expected leftovers show that imports are taken in the order insert, get, drop, guard,
  // whatever order the module declares, and that a failure does not put back those already taken.
  // In the second case insert and get are gone although declared last, drop fails, and guard,
  // though declared first, has not been reached.
  const Case cases[] = {
      {"a global named guard",
       R"((import "externref" "insert" (func (param i32) (result i32)))
          (import "externref" "get" (func (param i32) (result i32)))
          (import "externref" "drop" (func (param i32)))
          (import "externref" "guard" (global i32)))",
       "unexpected type of import `externref::guard`; expected a function",
       {"externref::guard global"}},
      {"a table named drop",
       R"((import "externref" "guard" (func))
          (import "externref" "drop" (table 1 funcref))
          (import "externref" "get" (func (param i32) (result i32)))
          (import "externref" "insert" (func (param i32) (result i32))))",
       "unexpected type of import `externref::drop`; expected a function",
       {"externref::guard function", "externref::drop table"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<wasm::WasmModule> module = testing::guest("(module " + std::string(c.imports) + ")", "");
    ASSERT_TRUE(module);
    EXPECT_EQ(outcome(Processor().process(*module)), c.error);
    EXPECT_EQ(imports_of(*module), c.left);
  }
}

TEST(PassTest, OnlyTheImportsThereAreReplaced) {
  // Only insert: the drop hook is not imported although it is configured.
  std::optional<wasm::WasmModule> module = testing::guest(R"((module
  (import "externref" "insert" (func $insert (param i32) (result i32)))
  (func $store (export "store") (param i32) (result i32)
    local.get 0
    call $insert))
)",
                                                          testing::export_record("store", "10"));
  ASSERT_TRUE(module);
  Processor processor;
  processor.drop_hook = DropHook{"env", "on_drop"};
  // The more specific targets override the general one: `state` is silenced, so its count of
  // replaced calls is absent from the expected lines, while `functions` is opened to debug to show
  // one line per replaced import.
  trace::testing::CaptureScope capture(
      "zarvane::processor=info,zarvane::processor::state=off,zarvane::processor::functions=debug");
  ASSERT_TRUE(processor.process(*module).ok());
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{" INFO process: zarvane::processor: parsed custom section functions.len=1",
                                      "DEBUG process:patch_imports: zarvane::processor::functions: replaced import "
                                      "name=\"externref::insert\""}));
  EXPECT_EQ(imports_of(*module), std::vector<std::string>{});
  EXPECT_EQ(local_functions_of(*module), (std::vector<std::string>{"store", "-"}));
  testing::write_checked(*module);
}

TEST(PassTest, OnlyTheFirstOfTwoInsertImportsIsTaken) {
  // The second import of the name stays an ordinary import, and so do its calls.
  std::optional<wasm::WasmModule> module = testing::guest(R"((module
  (import "externref" "insert" (func $first (param externref) (result i32)))
  (import "externref" "insert" (func $second (param i32) (result i32)))
  (func $f (export "f") (result i32)
    ref.null extern
    call $first
    call $second))
)",
                                                          "");
  ASSERT_TRUE(module);
  ASSERT_TRUE(Processor().process(*module).ok());
  EXPECT_EQ(imports_of(*module), std::vector<std::string>{"externref::insert function"});
  // Position 0 is `f`, so position 1 is the replacement of the first import.
  std::string insert = "$f" + std::to_string(module->local_function_handles()[1].id);
  // `$f1` is the second import under its original id. Taking both imports of the name, or
  // redirecting calls by name rather than by function, would change this line.
  EXPECT_EQ(body_text(*module, testing::function_named(*module, "f")),
            "ref.null extern\ncall " + insert + "\ncall $f1\n");
  testing::write_checked(*module);
}

TEST(PassTest, ReplacedImportStillNamedOutsideCode) {
  struct Case {
    const char* name;
    const char* items;
    const char* error;
    bool all_features = true;
  };
  // Calls in code can be redirected to a replacement, but these items name the import from outside
  // any body, so the pass refuses. Where an index is reported, a harmless item often comes first:
  // segment 0 holds `f` and global 0 a constant, so the message must say 1 and not merely the
  // first of its kind.
  const Case cases[] = {
      {"export", R"((export "g" (func $get)))",
       "import `externref::get` cannot be removed: it is still used by export `g`"},
      {"start function", "(start $drop)",
       "import `externref::drop` cannot be removed: it is still used by the start function"},
      {"element segment", "(table 2 funcref) (elem (i32.const 0) $f) (elem (i32.const 1) $insert)",
       "import `externref::insert` cannot be removed: it is still used by element segment 1"},
      {"element segment of expressions", "(table 1 funcref) (elem (i32.const 0) funcref (ref.func $get))",
       "import `externref::get` cannot be removed: it is still used by element segment 0"},
      {"global initialiser", "(global i32 (i32.const 0)) (global funcref (ref.func $insert))",
       "import `externref::insert` cannot be removed: it is still used by the initialiser of global 1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // drop is declared without parameters here because a start function must take and return
    // nothing; with its usual i32 the start case would not be a valid module.
    std::optional<wasm::WasmModule> module = testing::guest(R"((module
  (import "externref" "insert" (func $insert (param i32) (result i32)))
  (import "externref" "get" (func $get (param i32) (result i32)))
  (import "externref" "drop" (func $drop))
  (func $f (export "f"))
  )" + std::string(c.items) + ")",
                                                            "", c.all_features);
    ASSERT_TRUE(module);
    EXPECT_EQ(outcome(Processor().process(*module)), c.error);
  }

  // A table initialiser, which wat2wasm 1.0.32 cannot assemble: the import
  // get, and table 0 of funcref filled with ref.func of it.
  using namespace std::string_literals;
  // The s suffix matters: the bytes contain zeros, and a string built from a plain literal would
  // end at the first one. The literal is also split before "externref" on purpose, because `e` is
  // a hex digit and would be read as part of the escape in front of it.
  const std::string bytes =
      "\0asm\x01\0\0\0"
      "\x01\x06\x01\x60\x01\x7f\x01\x7f"
      "\x02\x11\x01\x09"
      "externref\x03get\x00\x00"
      "\x04\x09\x01\x40\x00\x70\x00\x01\xd2\x00\x0b"s;
  std::optional<wasm::WasmModule> module =
      testing::read(testing::with_custom_section(testing::Bytes(bytes.begin(), bytes.end()), "__externrefs", ""));
  ASSERT_TRUE(module);
  EXPECT_EQ(outcome(Processor().process(*module)),
            "import `externref::get` cannot be removed: it is still used by the initialiser of table 0");
}

TEST(PassTest, TableExportNameAlreadyTaken) {
  // Two exports may not share a name: the table's name must be free, or
  // the export of the table left out.
  constexpr const char* kModule = R"((module
  (import "externref" "get" (func $get (param i32) (result i32)))
  (memory (export "externrefs") 1)))";
  // Export names are unique across all kinds, so a memory is enough to block the name of the
  // table.
  std::optional<wasm::WasmModule> module = testing::guest(kModule, "");
  ASSERT_TRUE(module);
  EXPECT_EQ(outcome(Processor().process(*module)),
            "cannot export the reference table as `externrefs`: the module already has an export of that name");

  // Read afresh, since a failed run can leave the module partly changed, as
  // ReferenceImportsThatAreNotFunctions shows.
  module = testing::guest(kModule, "");
  ASSERT_TRUE(module);
  Processor other;
  other.table_export_name = "refs";
  EXPECT_EQ(outcome(other.process(*module)), "ok");
  EXPECT_EQ(exports_of(*module), (std::vector<std::string>{"externrefs memory", "refs table"}));
}

TEST(PassTest, AGuardWithValuesIsRefusedWhereItIsCalled) {
  // Removing the call (or making a tail call a return) would change what
  // the function computes: unprocessed, g returns the guard's result.
  struct Case {
    const char* name;
    const char* guard;
    const char* body;
    std::string outcome;
  };
  const std::string refused =
      "the externref guard is imported with parameters or results, and g calls it; the guard takes and gives "
      "nothing: declare it as a function without either, as the header does.";
  // In the first body 7 lies below the guard's result, and `return` takes the top value. With the
  // call removed the function would still validate but return 7 instead of that result, and a tail
  // call turned into a return would do the same. In the third body the guard consumes the 7, so
  // removing the call would leave two values where one is expected. A guard that is never called
  // does no harm and is accepted.
  const Case cases[] = {
      {"a result, called", "(result i32)", "i32.const 7 i32.const 0 global.set $sp call $guard return", refused},
      {"a result, tail-called", "(result i32)", "i32.const 7 i32.const 0 global.set $sp return_call $guard",
       refused},
      {"a parameter, called", "(param i32)", "i32.const 7 i32.const 0 global.set $sp call $guard i32.const 1",
       refused},
      {"a result, never called", "(result i32)", "i32.const 1", "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<wasm::WasmModule> module = testing::guest(std::string(R"((module
  (import "externref" "guard" (func $guard )") + c.guard + R"())
  (global $sp (mut i32) (i32.const 0))
  (func $g (export "g") (result i32) )" + c.body + "))",
                                                            "");
    ASSERT_TRUE(module);
    EXPECT_EQ(outcome(Processor().process(*module)), c.outcome);
  }
}

TEST(PassTest, GuardImportStaysWhileTheFunctionIsUsed) {
  struct Case {
    const char* name;
    const char* items;
    bool kept;
  };
  // Unlike insert, get and drop, a guard that is still named elsewhere is no error: its import
  // simply stays. Calls and tail calls can be rewritten away, so they do not keep it, whereas
  // `ref.func`, an export, an element segment and the start function do.
  const Case cases[] = {
      {"only called", "", false},
      {"ref.func", "(elem declare func $guard) (func (export \"r\") ref.func $guard drop)", true},
      {"tail call, the guard then return", "(func (export \"t\") return_call $guard)", false},
      {"export", "(export \"g\" (func $guard))", true},
      {"element segment", "(table 1 funcref) (elem (i32.const 0) $guard)", true},
      {"start function", "(start $guard)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<wasm::WasmModule> module = testing::guest(R"((module
  (import "externref" "guard" (func $guard))
  (func $f (export "f") call $guard)
  )" + std::string(c.items) + ")",
                                                            "");
    ASSERT_TRUE(module);
    ASSERT_TRUE(Processor().process(*module).ok());
    EXPECT_EQ(imports_of(*module),
              c.kept ? std::vector<std::string>{"externref::guard function"} : std::vector<std::string>{});
    // The call in `f` is removed even where the import stays, so a kept import is due to the added
    // item alone. Dropping the call leaves the stack as it was because this guard takes and gives
    // nothing.
    EXPECT_EQ(body_text(*module, testing::function_named(*module, "f")), "");
    testing::write_checked(*module);
  }
}

}  // namespace
}  // namespace zarvane
