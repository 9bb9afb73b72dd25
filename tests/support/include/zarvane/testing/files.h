// Whole files read and written in one call, for fixtures and for what a
// program under test leaves behind. A file that cannot be read reads as
// empty: the comparison that follows reports it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zarvane::testing {

std::vector<uint8_t> read_file(const std::string& path);
// The same bytes as a string, for comparing with a captured output.
std::string read_text(const std::string& path);

// Replaces the file's content.
void write_file(const std::string& path, std::span<const uint8_t> bytes);
void write_file(const std::string& path, std::string_view bytes);

}  // namespace zarvane::testing
