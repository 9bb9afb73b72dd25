// Field values of spans and events: their debugging form, the plain display
// form, and the list of recorded fields that a span or event carries.
//
// The debugging form of a value is produced by `trace_debug(out, value)`,
// which appends to `out`. It is a customization point found by
// argument-dependent lookup: a library gives its own types a debugging form by
// declaring, in the type's namespace,
//   void trace_debug(std::string& out, const MyType& value);
// Built in: integers (digits), bool (true/false), char ('a'), floating point,
// texts (double-quoted, escaped as Rust's `{:?}` does for str), std::optional
// (None / Some(...)), std::vector, std::array and std::span ([a, b]).
//
// `display(x)` marks a field for plain display: the value's text without
// quotes, through `trace_display(out, value)` (built in for texts, integers,
// char and bool; found by argument-dependent lookup for other types).
#pragma once

#include <array>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace zarvane::trace {

// Appends `text` double-quoted, with `"`, `\`, line feed, tab, carriage
// return and NUL as `\"`, `\\`, `\n`, `\t`, `\r`, `\0`, other control
// characters as `\u{..}` (hex, no leading zeros) and bytes that are not UTF-8
// as `\x..`.
void append_debug_text(std::string& out, std::string_view text);

// --- debugging form: built-in overloads ------------------------------------
// All are declared before any is defined, so that the container forms find
// each other for nested values (optional of vector, vector of optional).

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>;

// Templates constrained to the exact type, so that a pointer or a text never
// converts to bool or char on the way.
template <Integer T>
void trace_debug(std::string& out, T value);
template <std::same_as<bool> T>
void trace_debug(std::string& out, T value);
template <std::same_as<char> T>
void trace_debug(std::string& out, T value);
template <std::floating_point T>
void trace_debug(std::string& out, T value);
inline void trace_debug(std::string& out, std::string_view text) { append_debug_text(out, text); }
template <class T>
void trace_debug(std::string& out, const std::optional<T>& value);
template <class T, class A>
void trace_debug(std::string& out, const std::vector<T, A>& values);
template <class T, std::size_t N>
void trace_debug(std::string& out, const std::array<T, N>& values);
template <class T, std::size_t N>
void trace_debug(std::string& out, std::span<T, N> values);

template <class T>
concept Debuggable = requires(std::string& out, const T& value) {
  trace_debug(out, value);
};

namespace detail {

void append_char_debug(std::string& out, char c);
void append_floating(std::string& out, double value, bool is_float);

template <class T>
void append_integer(std::string& out, T value) {
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

template <class Range>
void append_list(std::string& out, const Range& values) {
  out += '[';
  bool first = true;
  for (const auto& value : values) {
    if (!first) out += ", ";
    first = false;
    trace_debug(out, value);
  }
  out += ']';
}

}  // namespace detail

template <Integer T>
void trace_debug(std::string& out, T value) {
  detail::append_integer(out, value);
}
template <std::same_as<bool> T>
void trace_debug(std::string& out, T value) {
  out += value ? "true" : "false";
}
template <std::same_as<char> T>
void trace_debug(std::string& out, T value) {
  detail::append_char_debug(out, value);
}
template <std::floating_point T>
void trace_debug(std::string& out, T value) {
  detail::append_floating(out, static_cast<double>(value), std::is_same_v<T, float>);
}
template <class T>
void trace_debug(std::string& out, const std::optional<T>& value) {
  if (!value) {
    out += "None";
    return;
  }
  out += "Some(";
  trace_debug(out, *value);
  out += ')';
}
template <class T, class A>
void trace_debug(std::string& out, const std::vector<T, A>& values) {
  detail::append_list(out, values);
}
template <class T, std::size_t N>
void trace_debug(std::string& out, const std::array<T, N>& values) {
  detail::append_list(out, values);
}
template <class T, std::size_t N>
void trace_debug(std::string& out, std::span<T, N> values) {
  detail::append_list(out, values);
}

// The debugging form as a text; for tests and for callers that need it
// outside a field.
template <Debuggable T>
std::string debug_string(const T& value) {
  std::string out;
  trace_debug(out, value);
  return out;
}

// --- plain display form ----------------------------------------------------

inline void trace_display(std::string& out, std::string_view text) { out += text; }
template <Integer T>
void trace_display(std::string& out, T value) {
  detail::append_integer(out, value);
}
template <std::same_as<bool> T>
void trace_display(std::string& out, T value) {
  out += value ? "true" : "false";
}
template <std::same_as<char> T>
void trace_display(std::string& out, T value) {
  out += value;
}

template <class T>
concept Displayable = requires(std::string& out, const T& value) {
  trace_display(out, value);
};

// A value marked for plain display. Holds a reference: it lives only within
// the span or event statement that builds it.
template <class T>
struct Display {
  const T& value;
};

template <class T>
Display<T> display(const T& value) {
  return {value};
}

// --- fields ----------------------------------------------------------------

// A field name: a compile-time text, so that recorded fields can keep a view
// of it for as long as a span lives.
struct FieldName {
  consteval FieldName(const char* name) : text(name) {}
  std::string_view text;
};

// One named value of a span or event statement, not yet formatted. Refers to
// its value: only valid within the statement.
template <class T>
struct Field {
  std::string_view name;
  const T& value;
};

template <class T>
Field<T> field(FieldName name, const T& value) {
  return {name.text, value};
}

// The fields a span or event recorded, in order, each as its name and its
// formatted value. The values share one text buffer.
class FieldList {
 public:
  struct Entry {
    std::string_view name;
    std::string_view value;
  };

  // Adds a field in its debugging form. `name` must outlive the list (field
  // names are literals).
  template <class T>
  void add(std::string_view name, const T& value) {
    static_assert(Debuggable<T>,
                  "no trace_debug(std::string&, const T&) for this field type; declare one in the "
                  "type's namespace or wrap the value in trace::display()");
    std::size_t begin = start(name);
    trace_debug(text_, value);
    finish(begin);
  }

  // Adds a field in its display form.
  template <class T>
  void add(std::string_view name, const Display<T>& value) {
    static_assert(Displayable<T>, "no trace_display(std::string&, const T&) for this field type");
    std::size_t begin = start(name);
    trace_display(text_, value.value);
    finish(begin);
  }

  template <class T>
  void add(const Field<T>& f) {
    add(f.name, f.value);
  }

  // The message of an event: the field "message", shown as bare text.
  void add_message(std::string_view text) { add(message_name, display(text)); }

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  Entry operator[](std::size_t i) const {
    const Slot& s = entries_[i];
    return {s.name, std::string_view(text_).substr(s.begin, s.end - s.begin)};
  }
  // The value of the first field of that name, if any.
  std::optional<std::string_view> find(std::string_view name) const;

  class Iterator {
   public:
    Iterator(const FieldList* list, std::size_t i) : list_(list), i_(i) {}
    Entry operator*() const { return (*list_)[i_]; }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const Iterator& other) const { return i_ == other.i_; }

   private:
    const FieldList* list_;
    std::size_t i_;
  };
  Iterator begin() const { return {this, 0}; }
  Iterator end() const { return {this, entries_.size()}; }

  static constexpr std::string_view message_name = "message";

 private:
  struct Slot {
    std::string_view name;
    std::uint32_t begin;
    std::uint32_t end;
  };

  std::size_t start(std::string_view name) {
    entries_.push_back({name, 0, 0});
    return text_.size();
  }
  void finish(std::size_t begin) {
    entries_.back().begin = static_cast<std::uint32_t>(begin);
    entries_.back().end = static_cast<std::uint32_t>(text_.size());
  }

  std::string text_;
  std::vector<Slot> entries_;
};

}  // namespace zarvane::trace
