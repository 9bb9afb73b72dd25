// Escaping of texts and characters in their debugging form, and the forms of
// floating-point values.
#include "zarvane/trace/value.h"

#include <charconv>
#include <cmath>

#include "zarvane/trace/env.h"

namespace zarvane::trace {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

void append_unicode_escape(std::string& out, std::uint32_t code) {
  out += "\\u{";
  char buffer[8];
  int n = 0;
  do {
    buffer[n++] = hex_digits[code & 0xf];
    code >>= 4;
  } while (code != 0);
  while (n > 0) out += buffer[--n];
  out += '}';
}

// Escapes shared by texts and characters; false when `c` needs none.
bool append_simple_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '\\': out += "\\\\"; return true;
    case '\n': out += "\\n"; return true;
    case '\t': out += "\\t"; return true;
    case '\r': out += "\\r"; return true;
    case '\0': out += "\\0"; return true;
    default: break;
  }
  // The named escapes have returned by now, so what arrives here is the rest of the controls below
  // space, and DEL.
  if (c < 0x20 || c == 0x7f) {
    append_unicode_escape(out, c);
    return true;
  }
  return false;
}

// Length of the well-formed UTF-8 sequence at the start of `text`, or 0.
std::size_t utf8_sequence(std::string_view text, std::uint32_t& code) {
  // `text` must not be empty, since the lead byte is read before any size check. `code` may hold a
  // partial value when the result is 0, so callers must look at the length first.
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  std::size_t length;
  std::uint32_t min;
  // 0xc0 and 0xc1 are left out because they could only start overlong forms of ASCII. Continuation
  // bytes, 0x80 to 0xbf, cannot lead either and end in the last branch.
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2, min = 0x80, code = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3, min = 0x800, code = lead & 0x0f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4, min = 0x10000, code = lead & 0x07;
  } else {
    return 0;
  }
  // This has to come before the loop, which reads up to `length` bytes without checking the end of
  // the text.
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return 0;
    // Each continuation byte adds six bits: for e2 82 ac, `code` goes from 0x2 to 0x82 to 0x20ac.
    code = (code << 6) | (byte(i) & 0x3f);
  }
  // The lead byte alone does not rule out every bad form: e0 80 80 decodes to 0, below its minimum
  // 0x800; f4 90 80 80 gives 0x110000; ed a0 80 gives the surrogate 0xd800.
  if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
  return length;
}

}  // namespace

void append_debug_text(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c == '"') {
        out += "\\\"";
      } else if (!append_simple_escape(out, c)) {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    std::uint32_t code = 0;
    std::size_t length = utf8_sequence(text.substr(i), code);
    // A malformed sequence costs one byte, not the whole run, and scanning resumes at the next
    // one. A text ending in the cut-off e2 82 therefore shows `\xe2\x82`, and no input byte is
    // lost.
    if (length == 0) {
      out += "\\x";
      out += hex_digits[c >> 4];
      out += hex_digits[c & 0xf];
      ++i;
      continue;
    }
    if (code < 0xa0) {
      append_unicode_escape(out, code);  // C1 control characters
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  out += '"';
}

bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    std::uint32_t code = 0;
    std::size_t length = utf8_sequence(text.substr(i), code);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

namespace detail {

void append_char_debug(std::string& out, char c) {
  out += '\'';
  auto u = static_cast<unsigned char>(c);
  if (c == '\'') {
    out += "\\'";
  } else if (u >= 0x80) {
    // A single char from 0x80 up cannot be a complete UTF-8 sequence, so it is shown as a raw
    // byte.
    out += "\\x";
    out += hex_digits[u >> 4];
    out += hex_digits[u & 0xf];
  } else if (!append_simple_escape(out, u)) {
    out += c;
  }
  out += '\'';
}

void append_floating(std::string& out, double value, bool is_float) {
  // NaN and infinity must leave before the digits are made: their spellings hold neither `.` nor
  // `e`, so the last step would append `.0` to them.
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  char buffer[40];
  // Without a precision, `to_chars` gives the shortest text that reads back as the same value of
  // that type. Narrowing first makes 0.1f print as `0.1` rather than `0.10000000149011612`.
  auto result = is_float ? std::to_chars(buffer, buffer + sizeof buffer, static_cast<float>(value))
                         : std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string_view digits(buffer, static_cast<std::size_t>(result.ptr - buffer));
  out += digits;
  // Keeps a whole number recognisable as floating-point: 3 becomes `3.0`, while `1e+20` stays as
  // it is.
  if (digits.find_first_of(".e") == std::string_view::npos) out += ".0";
}

}  // namespace detail

std::optional<std::string_view> FieldList::find(std::string_view name) const {
  // With duplicate names the first entry wins. An absent field gives `nullopt`, which differs from
  // a field whose value is empty.
  for (Entry entry : *this)
    if (entry.name == name) return entry.value;
  return std::nullopt;
}

}  // namespace zarvane::trace
