// Level names and the level words of filter directives.
#include "zarvane/trace/level.h"

#include <array>

namespace zarvane::trace {

namespace {

// Translates between level values and their words. Both tables are indexed by the numeric value,
// so their order must follow the enums, and parse_level_filter turns a position in the first one
// back into a value.
constexpr std::array<std::string_view, 6> filter_names{"off", "error", "warn", "info", "debug", "trace"};
// The empty slot 0 stands opposite `off` and keeps `ERROR` at index 1.
constexpr std::array<std::string_view, 6> level_names{"", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};

// Only `text` is folded, and only A to Z, so `lower` must already be lower case.
bool equal_ignoring_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

std::string_view level_name(Level level) { return level_names[static_cast<std::size_t>(level)]; }

std::string_view filter_name(LevelFilter filter) { return filter_names[static_cast<std::size_t>(filter)]; }

// `3`, `info` and `INFO` give the same result; `6`, `03` and text with spaces around it give
// nullopt.
std::optional<LevelFilter> parse_level_filter(std::string_view text) {
  if (text.size() == 1 && text[0] >= '0' && text[0] <= '5') return static_cast<LevelFilter>(text[0] - '0');
  for (std::size_t i = 0; i < filter_names.size(); ++i)
    if (equal_ignoring_case(text, filter_names[i])) return static_cast<LevelFilter>(i);
  return std::nullopt;
}

}  // namespace zarvane::trace
