// The value check of --drop-fn: every accepted form and the five messages in
// their order of precedence.
#include "drop_fn.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace zarvane::cli {
namespace {

// One value of the option with its outcome. The alternative held by `expected` also tells the test
// whether the value must be accepted or rejected.
struct DropFnCase {
  const char* name;
  std::string text;
  std::variant<DropFn, std::string> expected;  // the pair, or the message
};

TEST(ParseDropFnTest, SplitsOrRejects) {
  const std::string format = "function must be specified in the `module::name` format";
  // Rows that break two rules fix the order of the checks: "::" lacks both parts but reports the
  // module, and a non-ASCII module is reported before the empty name after it. In "a:::b" the
  // first separator starts at index 1, so the third colon stays in the name as ":b".
  const DropFnCase cases[] = {
      {"plain", "env::on_drop", DropFn{"env", "on_drop"}},
      {"split at the first separator only", "a::b::c", DropFn{"a", "b::c"}},
      {"three colons", "a:::b", DropFn{"a", ":b"}},
      {"spaces stay", "a :: b", DropFn{"a ", " b"}},
      {"control characters stay", "\t::\x01", DropFn{"\t", "\x01"}},
      {"empty", "", format},
      {"one colon", "a:b", format},
      {"no module", "::b", "module cannot be empty"},
      {"only the separator", "::", "module cannot be empty"},
      {"no name", "a::", "name cannot be empty"},
      {"non-ASCII module, empty name", "m\xC3\xB6::", "module must contain ASCII chars only"},
      {"non-ASCII module and name", "\xC3\xA9::\xC3\xA9", "module must contain ASCII chars only"},
      {"non-ASCII name", "env::dr\xC3\xB6p", "name must contain ASCII chars only"},
      {"non-ASCII before a later separator", "a::\xC3\xA9::b", "name must contain ASCII chars only"},
  };
  for (const DropFnCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result<DropFn, std::string_view> result = parse_drop_fn(c.text);
    // get_if gives null when the row holds a message, which sends the row to the rejection branch.
    if (const DropFn* expected = std::get_if<DropFn>(&c.expected)) {
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(result->module, expected->module);
      EXPECT_EQ(result->name, expected->name);
    } else {
      ASSERT_FALSE(result.ok());
      // std::get would throw on the other alternative; this branch is reached only when the row
      // holds a string.
      EXPECT_EQ(result.error(), std::get<std::string>(c.expected));
    }
  }
}

}  // namespace
}  // namespace zarvane::cli
