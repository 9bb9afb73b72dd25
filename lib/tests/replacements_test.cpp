// The replacement functions that import patching adds, instruction by
// instruction: by default they are the fixed bodies of the slot convention
// (insert scans from the top of the table; drop clears the slot after the
// hook has seen the reference), with no state of their own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pass_support.h"
#include "zarvane/processor/processor.h"

namespace zarvane {
namespace {

using testing::body_text;

constexpr std::string_view kGuest = R"((module
  (import "externref" "insert" (func $insert (param i32) (result i32)))
  (import "externref" "get" (func $get (param i32) (result i32)))
  (import "externref" "drop" (func $drop (param i32)))
  (func $keep (export "keep") (param i32) (result i32)
    local.get 0
    call $insert)
  (func $fetch (export "fetch") (param i32) (result i32)
    local.get 0
    call $get)
  (func $release (export "release") (param i32)
    local.get 0
    call $drop))
)";

// The insert body as the slot convention gives it, step by step: a null
// reference gives -1; a non-empty table is scanned from its top slot down
// to the first free one (none free: the slot is the table size); then the
// table grows by one slot holding the value, or the free slot is set.
constexpr std::string_view kInsertBody = R"(local.get 0
ref.is_null
if
  i32.const -1
  return
end
table.size $tab0
if
  table.size $tab0
  i32.const 1
  i32.sub
  local.set 1
  block
    loop
      local.get 1
      table.get $tab0
      ref.is_null
      if
        br 2
      else
        local.get 1
        if
          local.get 1
          i32.const 1
          i32.sub
          local.set 1
          br 2
        else
          table.size $tab0
          local.set 1
          br 3
        end
      end
    end
  end
end
local.get 1
table.size $tab0
i32.eq
if
  local.get 0
  i32.const 1
  table.grow $tab0
  i32.const -1
  i32.eq
  if
    unreachable
  end
else
  local.get 1
  local.get 0
  table.set $tab0
end
local.get 1
)";

constexpr std::string_view kGetBody = R"(local.get 0
i32.const -1
i32.eq
if (result externref)
  ref.null extern
else
  local.get 0
  table.get $tab0
end
)";

TEST(ReplacementsTest, DefaultBodiesAreTheFixedOnes) {
  std::optional<wasm::WasmModule> module =
      testing::guest(kGuest, testing::export_record("keep", "10") + testing::export_record("fetch", "01"));
  ASSERT_TRUE(module);
  Processor processor;
  processor.drop_hook = DropHook{"host", "on_drop"};
  ASSERT_TRUE(processor.process(*module).ok());

  std::string hook;
  for (wasm::ImportHandle i : module->import_handles())
    if (module->import(i).name == "on_drop") hook = "$f" + std::to_string(module->import(i).item);
  ASSERT_FALSE(hook.empty());
  // Appended after the guest's functions, in the order insert, get, drop.
  std::vector<wasm::FuncHandle> locals = module->local_function_handles();
  ASSERT_EQ(locals.size(), 6u);
  EXPECT_EQ(body_text(*module, locals[3]), kInsertBody);
  EXPECT_EQ(body_text(*module, locals[4]), kGetBody);
  EXPECT_EQ(body_text(*module, locals[5]),
            "local.get 0\ntable.get $tab0\ncall " + hook + "\nlocal.get 0\nref.null extern\ntable.set $tab0\n");
  // The slots live in the table alone: no global keeps state between calls.
  EXPECT_EQ(module->global_slots(), 0u);
  testing::write_checked(*module);
}

}  // namespace
}  // namespace zarvane
