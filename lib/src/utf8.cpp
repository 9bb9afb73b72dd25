// Strict UTF-8 decoding after the Unicode standard's table of well-formed
// byte sequences; an invalid sequence is measured as its "maximal subpart".
#include "zarvane/processor/utf8.h"

#include "zarvane/trace/value.h"

namespace zarvane {

namespace {

constexpr bool is_continuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// The range allowed for the second byte after each lead byte; the later
// bytes of a sequence are plain continuation bytes.
struct Lead {
  uint8_t width;  // 0: not a lead byte
  uint8_t second_min;
  uint8_t second_max;
};

constexpr Lead classify(uint8_t b) {
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};  // no surrogates
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
  return {0, 0, 0};
}

// The sequence at `i` is not plain ASCII: its length when valid, or why not.
struct Step {
  size_t width;                  // > 0: a valid sequence of this many bytes
  std::optional<size_t> length;  // width == 0: length of the invalid sequence
};

Step step_at(std::span<const uint8_t> bytes, size_t i) {
  Lead lead = classify(bytes[i]);
  if (lead.width == 0) return {0, 1};
  size_t left = bytes.size() - i;
  if (left < 2) return {0, std::nullopt};
  uint8_t second = bytes[i + 1];
  if (second < lead.second_min || second > lead.second_max) return {0, 1};
  for (size_t k = 2; k < lead.width; ++k) {
    if (left <= k) return {0, std::nullopt};
    if (!is_continuation(bytes[i + k])) return {0, k};
  }
  return {lead.width, std::nullopt};
}

}  // namespace

std::string Utf8Error::message() const {
  if (length_)
    return "invalid utf-8 sequence of " + std::to_string(*length_) + " bytes from index " + std::to_string(index_);
  return "incomplete utf-8 byte sequence from index " + std::to_string(index_);
}

std::optional<Utf8Error> check_utf8(std::span<const uint8_t> bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    if (bytes[i] < 0x80) {
      ++i;
      continue;
    }
    Step step = step_at(bytes, i);
    if (step.width == 0) return Utf8Error(i, step.length);
    i += step.width;
  }
  return std::nullopt;
}

std::optional<Utf8Error> check_utf8(std::string_view text) {
  return check_utf8(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::string to_utf8_lossy(std::string_view text) {
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < bytes.size()) {
    if (bytes[i] < 0x80) {
      out += text[i++];
      continue;
    }
    Step step = step_at(bytes, i);
    if (step.width != 0) {
      out.append(text.substr(i, step.width));
      i += step.width;
    } else {
      out += "\xEF\xBF\xBD";
      // An incomplete sequence runs to the end of the bytes.
      i += step.length.value_or(bytes.size() - i);
    }
  }
  return out;
}

void trace_debug(std::string& out, const Utf8Error& error) {
  out += "Utf8Error { index: ";
  trace::trace_debug(out, error.index());
  out += ", length: ";
  trace::trace_debug(out, error.length());
  out += " }";
}

}  // namespace zarvane
