// Parsing of filter directives and the decision which statements they enable;
// the syntax and the matching rules are described in filter.h.
#include "zarvane/trace/filter.h"

#include <algorithm>
#include <tuple>

#include "zarvane/base/result.h"

namespace zarvane::trace {

namespace {

using DirectiveResult = Result<Directive, std::string>;

// Turns a comma-separated directive text into a Filter and answers from it whether events and
// spans are enabled. Filter::parse cuts the text into pieces, parse_directive splits off the
// level, and parse_selector and parse_fields read the rest; a bad piece becomes a message in
// `ignored` while the others still count. The constructor ranks the directives once, and
// deciding() takes the first match in that order. interest() works out beforehand whether that
// answer can depend on the span stack.
std::string_view trim(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// Position of the first `wanted` character at or after `from` that is not
// inside a closed `[...]`, or npos.
std::size_t find_outside_brackets(std::string_view text, char wanted, std::size_t from = 0) {
  // In `net[req{id=7}]=info` the search for `=` jumps from `[` to `]` and finds the one before
  // `info`. An unclosed `[` counts as a plain character, so `a[b,info` still splits at its comma.
  for (std::size_t i = from; i < text.size(); ++i) {
    if (text[i] == '[') {
      std::size_t close = text.find(']', i + 1);
      if (close != std::string_view::npos) {
        i = close;
        continue;
      }
    }
    if (text[i] == wanted) return i;
  }
  return std::string_view::npos;
}

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '`';
  out += text;
  out += '`';
  return out;
}

// Characters that cannot be part of a target or span name.
std::optional<char> bad_name_char(std::string_view name) {
  for (char c : name)
    if (c == '[' || c == ']' || c == '{' || c == '}' || c == '=' || c == '"' || c == ' ' || c == '\t')
      return c;
  return std::nullopt;
}

std::string bad_char_reason(char c, std::string_view what) {
  return "unexpected " + quoted(std::string_view(&c, 1)) + " in " + std::string(what);
}

Result<std::vector<FieldMatch>, std::string> parse_fields(std::string_view text) {
  std::vector<FieldMatch> fields;
  if (trim(text).empty()) return fail(std::string("empty field list `{}`"));
  std::size_t start = 0;
  // `<=` gives a trailing comma its own turn: `a,` yields `a` and then an empty item, which is
  // refused.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view item = trim(text.substr(start, comma - start));
    start = comma + 1;
    if (item.empty()) return fail(std::string("empty field in field list"));
    FieldMatch match;
    std::size_t eq = item.find('=');
    std::string_view name = trim(item.substr(0, eq));
    if (name.empty()) return fail("missing field name in " + quoted(item));
    if (auto c = bad_name_char(name)) return fail(bad_char_reason(*c, "field name"));
    match.name = std::string(name);
    // Only the first `=` splits, so `a=b=c` asks for the value `b=c`. `a=` asks for an empty
    // value, while a bare `a` accepts whatever value.
    if (eq != std::string_view::npos) match.value = std::string(trim(item.substr(eq + 1)));
    fields.push_back(std::move(match));
  }
  return fields;
}

// `target`, `target[span{fields}]` or `[span]`: everything before the level.
Result<Directive, std::string> parse_selector(std::string_view text) {
  Directive directive;
  std::size_t open = text.find('[');
  std::string_view target = text.substr(0, open);
  if (auto c = bad_name_char(target)) return fail(bad_char_reason(*c, "target"));
  directive.target = std::string(target);
  if (open == std::string_view::npos) return directive;

  std::size_t close = text.find(']', open);
  if (close == std::string_view::npos) return fail(std::string("unclosed `[`"));
  if (close + 1 != text.size()) return fail("unexpected " + quoted(text.substr(close + 1)) + " after `]`");
  std::string_view inside = text.substr(open + 1, close - open - 1);
  directive.has_span = true;
  std::size_t brace = inside.find('{');
  std::string_view span = trim(inside.substr(0, brace));
  if (auto c = bad_name_char(span)) return fail(bad_char_reason(*c, "span name"));
  directive.span = std::string(span);
  if (brace == std::string_view::npos) {
    // An empty name is accepted only together with fields: `[{id=7}]` means a span of whatever
    // name that has this field.
    if (span.empty()) return fail(std::string("empty span filter `[]`"));
    return directive;
  }
  std::size_t brace_close = inside.find('}', brace);
  if (brace_close == std::string_view::npos) return fail(std::string("unclosed `{`"));
  if (!trim(inside.substr(brace_close + 1)).empty())
    return fail("unexpected " + quoted(trim(inside.substr(brace_close + 1))) + " after `}`");
  auto fields = parse_fields(inside.substr(brace + 1, brace_close - brace - 1));
  if (!fields) return fail(std::move(fields).error());
  directive.fields = std::move(fields).value();
  return directive;
}

constexpr std::string_view level_words = "expected off, error, warn, info, debug, trace or 0 to 5";

DirectiveResult parse_directive(std::string_view piece) {
  std::size_t eq = find_outside_brackets(piece, '=');
  if (eq == std::string_view::npos) {
    // Level words win over targets: a lone `info` is a level for everything, not a target of that
    // name.
    if (auto level = parse_level_filter(piece)) {
      Directive directive;
      directive.level = *level;
      return directive;
    }
    if (piece.find_first_not_of("0123456789") == std::string_view::npos)
      return fail("invalid level " + quoted(piece) + ": " + std::string(level_words));
    return parse_selector(piece);  // a bare target or span enables everything
  }
  std::string_view selector = trim(piece.substr(0, eq));
  std::string_view level_text = trim(piece.substr(eq + 1));
  if (selector.empty()) return fail(std::string("missing target or span before `=`"));
  if (level_text.empty()) return fail(std::string("missing level after `=`"));
  auto level = parse_level_filter(level_text);
  if (!level) return fail("invalid level " + quoted(level_text) + ": " + std::string(level_words));
  auto directive = parse_selector(selector);
  if (!directive) return directive;
  directive->level = *level;
  return directive;
}

// Plain prefix test: `net` matches `net` and also `network`, and an empty target matches
// everything.
bool target_matches(const Directive& directive, std::string_view target) {
  return target.substr(0, directive.target.size()) == directive.target;
}

}  // namespace

// The level is written out as a word: `net[req{id=7}]=3` gives `net[req{id=7}]=info`, and a
// directive without target or span gives just `info`.
std::string Directive::to_string() const {
  std::string out = target;
  if (has_span) {
    out += '[';
    out += span;
    if (!fields.empty()) {
      out += '{';
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) out += ',';
        out += fields[i].name;
        if (fields[i].value) out += '=' + *fields[i].value;
      }
      out += '}';
    }
    out += ']';
  }
  if (out.empty()) return std::string(filter_name(level));
  out += '=';
  out += filter_name(level);
  return out;
}

Filter::Filter(std::vector<Directive> directives) : directives_(std::move(directives)) {
  by_rank_.resize(directives_.size());
  for (std::size_t i = 0; i < by_rank_.size(); ++i) by_rank_[i] = i;
  // Most specific first: span directives before plain ones, then the longer target, a named span,
  // more fields. The index breaks ties in favour of the later directive, so in `net=info,net=warn`
  // the second decides.
  auto rank = [&](std::size_t i) {
    const Directive& d = directives_[i];
    return std::make_tuple(d.has_span, d.target.size(), !d.span.empty(), d.fields.size(), i);
  };
  std::sort(by_rank_.begin(), by_rank_.end(),
            [&](std::size_t a, std::size_t b) { return rank(a) > rank(b); });

  // Holds each wanted value as debug_string writes it, in step with the fields, so that a field
  // recorded in that form matches too. The empty string only fills the slot of a field without a
  // value and is not compared.
  quoted_.resize(directives_.size());
  for (std::size_t i = 0; i < directives_.size(); ++i) {
    for (const FieldMatch& field : directives_[i].fields)
      quoted_[i].push_back(field.value ? debug_string(std::string_view(*field.value)) : std::string());
    max_level_ = std::max(max_level_, directives_[i].level);
    has_field_constraints_ = has_field_constraints_ || !directives_[i].fields.empty();
  }
}

ParsedFilter Filter::parse(std::string_view text) {
  std::vector<Directive> directives;
  std::vector<std::string> ignored;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = find_outside_brackets(text, ',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view piece = trim(text.substr(start, comma - start));
    start = comma + 1;
    if (piece.empty()) continue;
    DirectiveResult directive = parse_directive(piece);
    if (directive) {
      directives.push_back(std::move(directive).value());
    } else {
      ignored.push_back("ignoring " + quoted(piece) + ": " + directive.error());
    }
  }
  return ParsedFilter{Filter(std::move(directives)), std::move(ignored)};
}

// The first match settles it: with `info,net=warn` an info event in `net` is refused although
// `info` would allow it. The target is compared with the callsite asked about, not with the
// enclosing spans. `self` is the span being entered, which is not on the stack yet but may match
// its own directive.
const Directive* Filter::deciding(const Metadata& metadata, SpanStack stack, const Self* self) const {
  for (std::size_t index : by_rank_) {
    const Directive& d = directives_[index];
    if (!target_matches(d, metadata.target)) continue;
    if (!d.has_span) return &d;
    for (const SpanEntry& span : stack)
      if (span_matches(index, span.metadata->name, span.fields)) return &d;
    if (self != nullptr && span_matches(index, self->metadata->name, *self->fields)) return &d;
  }
  return nullptr;
}

bool Filter::span_matches(std::size_t index, std::string_view name, const FieldList& fields) const {
  const Directive& d = directives_[index];
  if (!d.span.empty() && d.span != name) return false;
  // All wanted fields must be found. If a name occurs twice in the span, one entry with a fitting
  // value is enough.
  for (std::size_t f = 0; f < d.fields.size(); ++f) {
    const FieldMatch& wanted = d.fields[f];
    bool found = false;
    for (FieldList::Entry entry : fields) {
      if (entry.name != wanted.name) continue;
      if (!wanted.value || entry.value == *wanted.value || entry.value == quoted_[index][f]) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

// Leaves the fields out because they are unknown at this point, so it may say yes for a span that
// will not match in the end.
bool Filter::could_enclose(const Metadata& span) const {
  return std::any_of(directives_.begin(), directives_.end(), [&](const Directive& d) {
    return d.has_span && (d.span.empty() || d.span == span.name);
  });
}

Interest Filter::interest(const Metadata& metadata) const {
  // The deciding directive is one of the matching span directives or, below
  // them all, the best plain one: when all of them agree the answer is fixed.
  std::optional<bool> verdict;
  // Take `net=info,net[req]=debug` and a debug event in `net`: the span directive says yes, the
  // plain one no, so it depends on the stack. An info event gets yes from both and is Always.
  bool varying = false;
  bool fallback_seen = false;
  for (std::size_t index : by_rank_) {
    const Directive& d = directives_[index];
    if (!target_matches(d, metadata.target)) continue;
    bool enabled = allows(d.level, metadata.level);
    if (verdict && *verdict != enabled) varying = true;
    verdict = enabled;
    if (!d.has_span) {
      fallback_seen = true;
      break;
    }
  }
  // Without a plain directive to fall back on, the answer outside the spans is no, so a yes from a
  // span directive holds only inside them.
  if (!fallback_seen) {
    if (verdict && *verdict) varying = true;
    verdict = false;
  }
  if (!varying && *verdict) return Interest::Always;
  if (varying) return Interest::Sometimes;
  // A disabled span may still be needed as Context for a span directive, so Never would be wrong.
  if (metadata.kind == Kind::Span && could_enclose(metadata)) return Interest::Sometimes;
  return Interest::Never;
}

bool Filter::event_enabled(const Metadata& metadata, SpanStack stack) const {
  const Directive* d = deciding(metadata, stack, nullptr);
  return d != nullptr && allows(d->level, metadata.level);
}

// With `net[req]=info`, a debug span `req` is not shown, but it is kept as Context so that info
// events in `net` inside it can match. The target is left out of that second test since it applies
// to those events.
SpanVisibility Filter::span_visibility(const Metadata& metadata, const FieldList& fields,
                                       SpanStack stack) const {
  Self self{&metadata, &fields};
  const Directive* d = deciding(metadata, stack, &self);
  if (d != nullptr && allows(d->level, metadata.level)) return SpanVisibility::Shown;
  for (std::size_t i = 0; i < directives_.size(); ++i)
    if (directives_[i].has_span && span_matches(i, metadata.name, fields)) return SpanVisibility::Context;
  return SpanVisibility::Skip;
}

bool Filter::span_may_enter(const Metadata& metadata, SpanStack stack) const {
  // The fields are not known yet, so a directive that asks for some cannot be ruled out;
  // span_visibility decides later with the real ones.
  if (has_field_constraints_) return true;
  return span_visibility(metadata, FieldList(), stack) != SpanVisibility::Skip;
}

}  // namespace zarvane::trace
