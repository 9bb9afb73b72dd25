// Levels of spans and events, and the level filters that directives carry.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zarvane::trace {

// Numbered from least to most verbose so that "is this level enabled" is one
// compare against a filter: a level passes a filter when it is not greater.
enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Off lets nothing through; every other value lets its level and all less
// verbose ones through.
enum class LevelFilter : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

constexpr bool allows(LevelFilter filter, Level level) {
  return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(filter);
}

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);
// "off", "error", ... "trace".
std::string_view filter_name(LevelFilter filter);

// A level as a filter directive writes it: off, error, warn, info, debug or
// trace in any letter case, or one digit from 0 (off) to 5 (trace).
std::optional<LevelFilter> parse_level_filter(std::string_view text);

}  // namespace zarvane::trace
