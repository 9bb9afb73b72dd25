// The value check of --drop-fn.
#include "drop_fn.h"

#include <algorithm>

namespace zarvane::cli {

namespace {

bool is_ascii(std::string_view text) {
  // The cast matters where char is signed: the byte 0xC3 would be negative there and pass the
  // comparison.
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

Result<DropFn, std::string_view> parse_drop_fn(std::string_view text) {
  // `a::b::c` gives module `a` and name `b::c`; `a:::b` gives module `a` and name `:b`.
  size_t separator = text.find("::");
  if (separator == std::string_view::npos)
    return fail(std::string_view("function must be specified in the `module::name` format"));
  std::string_view module = text.substr(0, separator);
  std::string_view name = text.substr(separator + 2);
  if (module.empty()) return fail(std::string_view("module cannot be empty"));
  if (!is_ascii(module)) return fail(std::string_view("module must contain ASCII chars only"));
  if (name.empty()) return fail(std::string_view("name cannot be empty"));
  if (!is_ascii(name)) return fail(std::string_view("name must contain ASCII chars only"));
  // Copies both parts, so the result stays valid after the text behind the view is gone.
  return DropFn{std::string(module), std::string(name)};
}

}  // namespace zarvane::cli
