// Reading the logging settings from the environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zarvane::trace {

// The variable that holds the log filter.
inline constexpr const char* filter_variable = "ZARVANE_LOG";

// The value of an environment variable when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name);

// Colour is on unless NO_COLOR holds a non-empty text; `no_color` is its
// value as env_text gives it.
bool colour_from_no_color(const std::optional<std::string>& no_color);

bool is_utf8(std::string_view text);

}  // namespace zarvane::trace
