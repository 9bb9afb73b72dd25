// Files through iostreams in binary mode: no translation of the bytes.
#include "zarvane/testing/files.h"

#include <fstream>
#include <iterator>

namespace zarvane::testing {

namespace {

// Moves whole files between disk and memory for the tests. Both write_file overloads hand their
// bytes to write_bytes, which replaces what the file held, while read_file and read_text take a
// file to its end as bytes or as a string.
void write_bytes(const std::string& path, const char* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data, static_cast<std::streamsize>(size));
}

}  // namespace

// A file that cannot be opened gives an empty vector, the same result as an empty file.
std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, std::span<const uint8_t> bytes) {
  write_bytes(path, reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void write_file(const std::string& path, std::string_view bytes) { write_bytes(path, bytes.data(), bytes.size()); }

}  // namespace zarvane::testing
