// The log line of one event; the layout is described in format.h.
#include "zarvane/trace/format.h"

namespace zarvane::trace {

namespace {

// Builds the text of one log line: the level padded to five characters, the shown spans from
// outermost to innermost, the target and the fields. LineWriter puts escape sequences around a
// piece of text when colour is on and appends the bare text otherwise, so both forms read the same
// apart from the escapes. Text is appended to the caller's string, with no line break at the end.
constexpr std::string_view reset = "\x1b[0m";
constexpr std::string_view bold = "\x1b[1m";
constexpr std::string_view dimmed = "\x1b[2m";
constexpr std::string_view italic = "\x1b[3m";

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
  }
  return "";
}

class LineWriter {
 public:
  LineWriter(std::string& out, bool colour) : out_(out), colour_(colour) {}

  void styled(std::string_view style, std::string_view text) {
    if (colour_) {
      out_ += style;
      out_ += text;
      out_ += reset;
    } else {
      out_ += text;
    }
  }
  void plain(std::string_view text) { out_ += text; }

  void fields(const FieldList& fields) {
    bool first = true;
    for (FieldList::Entry field : fields) {
      if (!first) plain(" ");
      first = false;
      // The message is printed without its name, so a message `done` and a field `id` of 7 give
      // `done id=7`.
      if (field.name == FieldList::message_name) {
        plain(field.value);
        continue;
      }
      styled(italic, field.name);
      styled(dimmed, "=");
      plain(field.value);
    }
  }

 private:
  std::string& out_;
  bool colour_;
};

}  // namespace

void format_line(std::string& out, const Event& event, SpanStack stack, bool colour) {
  LineWriter line(out, colour);
  std::string_view name = level_name(event.metadata.level);
  // `WARN` gets one space and `ERROR` none; a name longer than five would wrap the unsigned
  // subtraction.
  std::string_view padding = std::string_view("     ").substr(0, 5 - name.size());
  if (colour) {
    out += level_colour(event.metadata.level);
    out += padding;
    out += name;
    out += reset;
  } else {
    out += padding;
    out += name;
  }
  out += ' ';

  bool any_span = false;
  for (const SpanEntry& span : stack) {
    // Context spans are on the stack for the filter's sake and are left out.
    if (!span.shown) continue;
    any_span = true;
    line.styled(bold, span.metadata->name);
    if (!span.fields.empty()) {
      line.styled(bold, "{");
      line.fields(span.fields);
      line.styled(bold, "}");
    }
    line.styled(dimmed, ":");
  }
  // Ends the span part, as in ` INFO req{id=7}: net: done`; without shown spans the line is ` INFO
  // net: done`.
  if (any_span) out += ' ';

  line.styled(dimmed, event.metadata.target);
  line.styled(dimmed, ":");
  out += ' ';
  line.fields(event.fields);
}

std::string format_line(const Event& event, SpanStack stack, bool colour) {
  std::string out;
  format_line(out, event, stack, colour);
  return out;
}

}  // namespace zarvane::trace
