// The value check of --drop-fn: splits `module::name` into the import module
// and the function name of the drop hook.
#pragma once

#include <string>
#include <string_view>

#include "zarvane/base/result.h"

namespace zarvane::cli {

struct DropFn {
  std::string module;
  std::string name;

  friend bool operator==(const DropFn&, const DropFn&) = default;
};

// Splits at the first "::". The module must be non-empty ASCII; the name
// (everything after the separator, further colons included) likewise.
// Nothing is trimmed. Fails with one fixed message, checked in this order:
// the separator, the module's two rules, the name's two rules.
Result<DropFn, std::string_view> parse_drop_fn(std::string_view text);

}  // namespace zarvane::cli
