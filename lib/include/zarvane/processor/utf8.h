// Strict UTF-8 checking, with the position and length of the first bad
// sequence: the strings of the reference signature section and the text
// arguments of the command line must be valid UTF-8, and their errors name
// where the bytes went wrong.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zarvane/base/error_source.h"

namespace zarvane {

// Why a byte string is not UTF-8: the index of the first byte that does not
// start a valid sequence, and the length of the invalid sequence found there
// (the longest prefix of a well-formed sequence, at least 1 byte). The length
// is absent when the bytes end inside a sequence that could still have been
// completed.
class Utf8Error final : public ErrorSource {
 public:
  Utf8Error(size_t index, std::optional<size_t> length) : index_(index), length_(length) {}

  size_t index() const { return index_; }
  std::optional<size_t> length() const { return length_; }

  std::string message() const override;

  friend bool operator==(const Utf8Error& a, const Utf8Error& b) {
    return a.index_ == b.index_ && a.length_ == b.length_;
  }

 private:
  size_t index_;
  std::optional<size_t> length_;
};

// Rejects overlong forms, surrogates and code points above U+10FFFF.
std::optional<Utf8Error> check_utf8(std::span<const uint8_t> bytes);
std::optional<Utf8Error> check_utf8(std::string_view text);

// The text with every invalid sequence replaced by U+FFFD, for showing bytes
// that should have been text (paths) in messages.
std::string to_utf8_lossy(std::string_view bytes);

// Debugging form: Utf8Error { index: 0, length: Some(1) }.
void trace_debug(std::string& out, const Utf8Error& error);

}  // namespace zarvane
