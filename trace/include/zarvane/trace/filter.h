// The log filter: directives read from a text such as the value of
// ZARVANE_LOG, and the decision which spans and events they enable.
//
// Syntax. The text is split at commas that are not inside `[...]`; pieces are
// trimmed of spaces and empty ones skipped. Each piece is one directive:
//   level                    every target, e.g. `info`, `DEBUG`, `3`
//   target=level             targets that begin with `target`
//   target                   same as target=trace
//   target[span]=level       inside a span named `span`
//   [span{field=value}]=level
//   [span{field}]=level      the span has a field of that name
//   [{field=value}]=level    any span with that field value
// A level is off, error, warn, info, debug or trace in any letter case, or
// one digit from 0 (off) to 5 (trace). Fields inside braces are separated by
// commas. A piece that does not parse is skipped and reported as
// "ignoring `{piece}`: {reason}".
//
// Matching. A directive without `[...]` matches a statement whose target
// begins with its target (plain text prefix; no target matches every target).
// A directive with `[...]` also needs a span on the thread's stack (or the span
// being entered itself) whose name equals the span name (when given) and whose
// recorded fields match every field constraint: a field matches when its
// formatted value equals the given value, or, for a text field, when its
// unquoted text does. The span constraint looks at every span on the stack
// whatever its target; the target constraint applies to the statement being
// decided.
//
// Of the directives that match, the most specific decides: one with `[...]`
// beats one without; then the longer target; then one with a span name; then
// more field constraints; then the later directive. The statement is enabled
// when its level passes the deciding directive's level; with no matching
// directive it is disabled, so an empty filter enables nothing.
//
// A span that is not enabled is still kept on the stack, unshown, when some
// directive could match it as an enclosing span; otherwise it is not entered.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarvane/trace/level.h"
#include "zarvane/trace/subscriber.h"

namespace zarvane::trace {

struct FieldMatch {
  std::string name;
  std::optional<std::string> value;  // absent: the field only has to be there

  bool operator==(const FieldMatch&) const = default;
};

struct Directive {
  std::string target;     // empty: every target
  bool has_span = false;  // the directive had `[...]`
  std::string span;       // empty: any span name
  std::vector<FieldMatch> fields;
  LevelFilter level = LevelFilter::Trace;

  // The directive written back in the filter syntax, with its level by name.
  std::string to_string() const;
  bool operator==(const Directive&) const = default;
};

struct ParsedFilter;

class Filter {
 public:
  Filter() = default;
  explicit Filter(std::vector<Directive> directives);

  // Never fails: invalid pieces are left out and reported in `ignored`.
  static ParsedFilter parse(std::string_view text);

  // In the order of the text.
  const std::vector<Directive>& directives() const { return directives_; }

  Interest interest(const Metadata& metadata) const;
  LevelFilter max_level() const { return max_level_; }
  bool event_enabled(const Metadata& metadata, SpanStack stack) const;
  SpanVisibility span_visibility(const Metadata& metadata, const FieldList& fields, SpanStack stack) const;
  // False when span_visibility is Skip whatever the span's fields.
  bool span_may_enter(const Metadata& metadata, SpanStack stack) const;

 private:
  struct Self {
    const Metadata* metadata;
    const FieldList* fields;
  };
  const Directive* deciding(const Metadata& metadata, SpanStack stack, const Self* self) const;
  bool span_matches(std::size_t index, std::string_view name, const FieldList& fields) const;
  bool could_enclose(const Metadata& span) const;

  std::vector<Directive> directives_;
  std::vector<std::size_t> by_rank_;              // indices into directives_, most specific first
  std::vector<std::vector<std::string>> quoted_;  // per directive and field: the value's debug form
  LevelFilter max_level_ = LevelFilter::Off;
  bool has_field_constraints_ = false;
};

struct ParsedFilter {
  Filter filter;
  // One "ignoring `{piece}`: {reason}" line per skipped piece, without line end.
  std::vector<std::string> ignored;
};

}  // namespace zarvane::trace
