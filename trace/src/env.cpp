// The logging settings read from the environment.
#include "zarvane/trace/env.h"

#include <cstdlib>

namespace zarvane::trace {

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_utf8(value)) return std::nullopt;
  return std::string(value);
}

bool colour_from_no_color(const std::optional<std::string>& no_color) {
  return !no_color || no_color->empty();
}

}  // namespace zarvane::trace
