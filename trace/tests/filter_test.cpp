// The log filter: parsing of directive texts and the decisions they make.
#include <gtest/gtest.h>

#include "test_support.h"
#include "zarvane/trace/filter.h"

namespace zarvane::trace {
namespace {

using test::SpanSpec;

// Turns the parsed directives back into text, which lets the table compare them as strings and
// also tests `to_string`. The result is the normalised spelling, not the input: `WARN` returns as
// `warn` and `4` as `debug`.
std::vector<std::string> written_back(const Filter& filter) {
  std::vector<std::string> out;
  for (const Directive& d : filter.directives()) out.push_back(d.to_string());
  return out;
}

// Shared ending of the messages about an invalid level; the rows put the directive and the
// offending level in front of it.
constexpr const char* levels = "expected off, error, warn, info, debug, trace or 0 to 5";

// A faulty directive is dropped by itself with one message, and its neighbours survive:
// `info,foo=bogus` keeps `info`. Both lists follow the order of the text.
TEST(FilterParse, Table) {
  struct Row {
    std::string_view text;
    std::vector<std::string> directives;
    std::vector<std::string> ignored;
  };
  // Blank parts between commas vanish without a message. A target or span without a level means
  // `trace`, but a lone `7` is reported as a bad level, not taken as a target. A comma inside
  // closed brackets does not split, so `[{name="f", kind}]=debug,info` is two directives; with
  // `foo[bar,info` the bracket stays open and `info` is still read on its own. Outside brackets
  // the first `=` ends the target, so `x=1=2` has the level `1=2`.
  const Row rows[] = {
      {"", {}, {}},
      {" , ,", {}, {}},
      {"info", {"info"}, {}},
      {"INFO,Debug , 2,0,5,oFf", {"info", "debug", "warn", "off", "trace", "off"}, {}},
      {"zarvane::processor=debug", {"zarvane::processor=debug"}, {}},
      {"zarvane::processor = WARN", {"zarvane::processor=warn"}, {}},
      {"zarvane::processor=4", {"zarvane::processor=debug"}, {}},
      {"zarvane::processor", {"zarvane::processor=trace"}, {}},
      {"zarvane[process]=info", {"zarvane[process]=info"}, {}},
      {"[process]", {"[process]=trace"}, {}},
      {"[transform_local_fn{fn_id=FuncHandle(3)}]=trace", {"[transform_local_fn{fn_id=FuncHandle(3)}]=trace"}, {}},
      {"[{name=\"f\", kind}]=debug,info", {"[{name=\"f\",kind}]=debug", "info"}, {}},
      {"[a{x=1=2}]=info", {"[a{x=1=2}]=info"}, {}},
      {"info,foo=bogus", {"info"}, {std::string("ignoring `foo=bogus`: invalid level `bogus`: ") + levels}},
      {"foo=6", {}, {std::string("ignoring `foo=6`: invalid level `6`: ") + levels}},
      {"7", {}, {std::string("ignoring `7`: invalid level `7`: ") + levels}},
      {"=info", {}, {"ignoring `=info`: missing target or span before `=`"}},
      {"foo=", {}, {"ignoring `foo=`: missing level after `=`"}},
      {"foo[bar,info", {"info"}, {"ignoring `foo[bar`: unclosed `[`"}},
      {"foo[bar]x=info", {}, {"ignoring `foo[bar]x=info`: unexpected `x` after `]`"}},
      {"[]=info", {}, {"ignoring `[]=info`: empty span filter `[]`"}},
      {"[x{}]=info", {}, {"ignoring `[x{}]=info`: empty field list `{}`"}},
      {"[x{a=1]=info", {}, {"ignoring `[x{a=1]=info`: unclosed `{`"}},
      {"[x{a}y]=info", {}, {"ignoring `[x{a}y]=info`: unexpected `y` after `}`"}},
      {"[x{=1}]=info", {}, {"ignoring `[x{=1}]=info`: missing field name in `=1`"}},
      {"[x{a,}]=info", {}, {"ignoring `[x{a,}]=info`: empty field in field list"}},
      {"a b=info", {}, {"ignoring `a b=info`: unexpected ` ` in target"}},
      {"a}=info", {}, {"ignoring `a}=info`: unexpected `}` in target"}},
      {"[a b]=info", {}, {"ignoring `[a b]=info`: unexpected ` ` in span name"}},
      {"x=1=2", {}, {std::string("ignoring `x=1=2`: invalid level `1=2`: ") + levels}},
      {"bad=x,info, also=bad", {"info"},
       {std::string("ignoring `bad=x`: invalid level `x`: ") + levels,
        std::string("ignoring `also=bad`: invalid level `bad`: ") + levels}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    ParsedFilter parsed = Filter::parse(row.text);
    EXPECT_EQ(written_back(parsed.filter), row.directives);
    EXPECT_EQ(parsed.ignored, row.ignored);
  }
}

// The maximum is taken over all directives, whatever target or span they are limited to:
// `error,[process]=trace` gives TRACE although most statements would stop at ERROR. That makes it
// an upper bound, which the decision table below checks again.
TEST(FilterParse, MaxLevelIsTheMostVerboseDirective) {
  struct Row {
    std::string_view text;
    LevelFilter expected;
  };
  const Row rows[] = {
      {"", LevelFilter::Off},
      {"off", LevelFilter::Off},
      {"warn,zarvane::processor=debug", LevelFilter::Debug},
      {"error,[process]=trace", LevelFilter::Trace},
  };
  for (const Row& row : rows) EXPECT_EQ(Filter::parse(row.text).filter.max_level(), row.expected) << row.text;
}

// One statement decided under a filter: an event (or span, with `span_name`)
// at `level` with `target`, inside `stack`.
struct Case {
  const char* name;
  Level level;
  std::string_view target;
  // Enclosing spans, outermost first. An entry can be marked unshown, and span rules must still
  // match it.
  std::vector<SpanSpec> stack;
  bool expected;
  // The defaults describe an event, so event rows can stop after `expected`; span rows go on with
  // a name and perhaps fields.
  Kind kind = Kind::Event;
  std::string_view span_name = {};
  // Values are given as already formatted, so a text carries its quotes: `"\"f\""` stands for the
  // text f.
  std::vector<std::pair<std::string_view, std::string_view>> span_fields = {};
};

// One filter with the statements tried under it, so that neighbouring cases show both sides of a
// rule.
struct FilterRows {
  std::string_view filter;
  std::vector<Case> cases;
};

TEST(FilterDecision, Table) {
  // Shorthand for the commonest enclosing span, one without fields.
  const SpanSpec process{"process"};
  // Together the rows fix how one directive is chosen among those that match. A span rule beats a
  // plain target, even a longer one; among targets the longer prefix wins; among rules for a span,
  // more fields win; between equals the later wins, so `debug,info` acts as `info`. The chosen
  // directive then decides alone, even to forbid: `trace,[process]=off` silences an ERROR inside
  // `process`. Prefixes are compared as text, so `zarvane::processor` also covers
  // `zarvane::processorx`. All fields of a rule must match on the same span.
  const FilterRows rows[] = {
      {"",
       {{"empty filter enables nothing", Level::Error, "zarvane::processor", {}, false},
        {"not even a span", Level::Error, "zarvane::processor", {}, false, Kind::Span, "process"}}},
      {"off", {{"off", Level::Error, "t", {}, false}}},
      {"info",
       {{"info passes", Level::Info, "any::target", {}, true},
        {"error passes", Level::Error, "t", {}, true},
        {"debug does not", Level::Debug, "t", {}, false},
        {"trace span does not", Level::Trace, "t", {}, false, Kind::Span, "transform_local_fn"}}},
      {"warn,zarvane::processor=debug",
       {{"longer prefix decides", Level::Debug, "zarvane::processor::state", {}, true},
        {"exact target", Level::Debug, "zarvane::processor", {}, true},
        {"text prefix, not path", Level::Debug, "zarvane::processorx", {}, true},
        {"other target falls back", Level::Debug, "zarvane::wasm", {}, false},
        {"fallback level", Level::Warn, "zarvane::wasm", {}, true},
        {"target longer than statement's", Level::Error, "zarvane", {}, true}}},
      {"zarvane::processor=trace,zarvane::processor::state=off",
       {{"more specific off", Level::Error, "zarvane::processor::state", {}, false},
        {"sibling keeps trace", Level::Trace, "zarvane::processor::functions", {}, true},
        {"no directive for target", Level::Error, "zarvane::wasm", {}, false}}},
      {"debug,info",
       {{"later of equals wins", Level::Debug, "t", {}, false}, {"later level", Level::Info, "t", {}, true}}},
      {"info,[transform_export]=trace",
       {{"inside span", Level::Trace, "zarvane::processor::state", {process, {"transform_export"}}, true},
        {"inside, any depth", Level::Trace, "t", {{"transform_export"}, {"inner"}}, true},
        {"outside span", Level::Trace, "t", {process}, false},
        {"outside, info", Level::Info, "t", {process}, true},
        {"the span itself", Level::Trace, "t", {process}, true, Kind::Span, "transform_export"},
        {"span inside it", Level::Trace, "t", {{"transform_export"}}, true, Kind::Span, "function_id"},
        {"unshown span still counts", Level::Trace, "t", {{"transform_export", {}, false}}, true}}},
      {"trace,[process]=off",
       {{"span rule beats plain", Level::Error, "t", {process}, false},
        {"outside", Level::Trace, "t", {}, true},
        {"span itself off", Level::Info, "t", {}, false, Kind::Span, "process"}}},
      {"[transform_export{name=f}]=debug",
       {{"unquoted text matches", Level::Debug, "t", {{"transform_export", {{"name", "\"f\""}}}}, true},
        {"other value", Level::Debug, "t", {{"transform_export", {{"name", "\"g\""}}}}, false},
        {"other span name", Level::Debug, "t", {{"transform_import", {{"name", "\"f\""}}}}, false},
        {"field missing", Level::Debug, "t", {{"transform_export"}}, false},
        {"span itself by its fields", Level::Info, "t", {}, true, Kind::Span, "transform_export", {{"name", "\"f\""}}},
        {"span itself, other value", Level::Info, "t", {}, false, Kind::Span, "transform_export",
         {{"name", "\"g\""}}}}},
      {"[transform_export{name=\"f\"}]=debug",
       {{"quoted text matches", Level::Debug, "t", {{"transform_export", {{"name", "\"f\""}}}}, true}}},
      {"[{fn_id=FuncHandle(3)}]=trace",
       {{"any span with the value", Level::Trace, "t", {{"transform_local_fn", {{"fn_id", "FuncHandle(3)"}}}}, true},
        {"other value", Level::Trace, "t", {{"transform_local_fn", {{"fn_id", "FuncHandle(4)"}}}}, false},
        {"prefix of value is not enough", Level::Trace, "t", {{"s", {{"fn_id", "FuncHandle(31)"}}}}, false}}},
      {"[process{kind}]=debug",
       {{"field present", Level::Debug, "t", {{"process", {{"kind", "Export"}}}}, true},
        {"field absent", Level::Debug, "t", {process}, false}}},
      {"[a{x=1,y=2}]=debug",
       {{"all fields match", Level::Debug, "t", {{"a", {{"x", "1"}, {"y", "2"}}}}, true},
        {"one field differs", Level::Debug, "t", {{"a", {{"x", "1"}, {"y", "3"}}}}, false},
        {"fields on different spans", Level::Debug, "t", {{"a", {{"x", "1"}}}, {"a", {{"y", "2"}}}}, false}}},
      {"zarvane::processor::state[process]=debug,info",
       {{"target and span match", Level::Debug, "zarvane::processor::state", {process}, true},
        {"span of another target", Level::Debug, "zarvane::processor::state",
         {{"process", {}, true, Level::Info, "zarvane::wasm"}}, true},
        {"statement of other target", Level::Debug, "zarvane::processor", {process}, false},
        {"not in span", Level::Debug, "zarvane::processor::state", {}, false}}},
      {"zarvane::processor::state=trace,[process]=warn",
       {{"span rule beats longer target", Level::Info, "zarvane::processor::state", {process}, false},
        {"longer target outside span", Level::Trace, "zarvane::processor::state", {}, true}}},
      {"[process]=debug,[process{id=1}]=error",
       {{"more fields more specific", Level::Debug, "t", {{"process", {{"id", "1"}}}}, false},
        {"fewer fields when others miss", Level::Debug, "t", {{"process", {{"id", "2"}}}}, true}}},
  };
  for (const FilterRows& row : rows) {
    Filter filter = Filter::parse(row.filter).filter;
    for (const Case& c : row.cases) {
      SCOPED_TRACE(std::string(row.filter) + ": " + c.name);
      // A new builder for each case keeps the spans of one case out of the next.
      test::StackBuilder builder;
      SpanStack stack = builder.build(c.stack);
      Metadata metadata{c.kind, c.level, c.target, c.span_name, "", 0};
      bool enabled;
      if (c.kind == Kind::Span) {
        FieldList fields = test::formatted_fields(c.span_fields);
        // Only `Shown` counts as enabled. Under `trace,[process]=off` the span `process` is kept
        // as context for its rule, yet the case expects false.
        enabled = filter.span_visibility(metadata, fields, stack) == SpanVisibility::Shown;
        // `span_may_enter` answers without the field values, so it can serve as an early test
        // before they are formatted. A refusal has to be final: the full decision must then be
        // `Skip`. The reverse is not required, since the fields may still rule out a span that was
        // let through.
        if (!filter.span_may_enter(metadata, stack)) {
          EXPECT_EQ(filter.span_visibility(metadata, fields, stack), SpanVisibility::Skip);
        }
      } else {
        enabled = filter.event_enabled(metadata, stack);
      }
      EXPECT_EQ(enabled, c.expected);
      // The cached interest must never contradict the full decision.
      Interest interest = filter.interest(metadata);
      // `Always` and `Never` are promises for any context, so each is broken by a single case that
      // goes the other way. `Sometimes` passes both checks, as it leaves the decision to the stack
      // and the fields.
      EXPECT_FALSE(interest == Interest::Always && !enabled) << "interest Always";
      EXPECT_FALSE(interest == Interest::Never && enabled) << "interest Never";
      // Guards the upper bound: if `max_level` were too low, a caller that compares levels first
      // would drop statements the filter enables.
      EXPECT_FALSE(!allows(filter.max_level(), c.level) && enabled) << "above max level";
    }
  }
}

// Pins the exact interest, where the table above would accept `Sometimes` everywhere. It also
// separates the two ways in which a span can fail to be shown.
TEST(FilterDecision, InterestAndVisibility) {
  struct Row {
    std::string_view filter;
    Kind kind;
    Level level;
    std::string_view target;
    std::string_view name;
    Interest interest;
  };
  // Under `info,[process]=trace` a TRACE event passes inside `process` and fails elsewhere, hence
  // `Sometimes`, while an INFO event passes either way, hence `Always`. With `trace,[process]=off`
  // the same INFO event becomes `Sometimes`, because the span can now forbid it.
  const Row rows[] = {
      {"", Kind::Event, Level::Error, "t", {}, Interest::Never},
      {"info", Kind::Event, Level::Info, "t", {}, Interest::Always},
      {"info", Kind::Span, Level::Trace, "t", "transform_local_fn", Interest::Never},
      {"zarvane::processor=info", Kind::Event, Level::Info, "zarvane::wasm", {}, Interest::Never},
      {"info,[process]=trace", Kind::Event, Level::Trace, "t", {}, Interest::Sometimes},
      {"info,[process]=trace", Kind::Event, Level::Info, "t", {}, Interest::Always},
      {"info,[process]=trace", Kind::Span, Level::Trace, "t", "other", Interest::Sometimes},
      {"trace,[process]=off", Kind::Event, Level::Info, "t", {}, Interest::Sometimes},
      // A span named in a span rule is watched even when its target is not
      // the rule's: it can enclose the rule's statements.
      {"zarvane::processor[process]=trace", Kind::Span, Level::Info, "zarvane::wasm", "process", Interest::Sometimes},
      {"zarvane::processor[process]=trace", Kind::Span, Level::Info, "zarvane::wasm", "other", Interest::Never},
      {"zarvane::processor[process]=trace", Kind::Event, Level::Info, "zarvane::wasm", {}, Interest::Never},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.filter) + " " + std::string(row.target) + " " + std::string(row.name));
    // The first row's kind and level matter as much as the target: the same filter gives different
    // interests for a TRACE event and an INFO one.
    Metadata metadata{row.kind, row.level, row.target, row.name, "", 0};
    EXPECT_EQ(Filter::parse(row.filter).filter.interest(metadata), row.interest);
  }

  // A disabled span is kept, unshown, only when a span rule matches it.
  struct SpanRow {
    std::string_view filter;
    std::string_view name;
    std::vector<std::pair<std::string_view, std::string_view>> fields;
    SpanVisibility expected;
  };
  // `Context` needs a matching span rule that does not enable the span. With
  // `[process{id=1}]=off`, a span with `id` 1 is therefore kept for what happens inside it, while
  // `id` 2 matches no rule and is skipped.
  const SpanRow span_rows[] = {
      {"info", "transform_local_fn", {}, SpanVisibility::Skip},
      {"info,[process]=trace", "process", {}, SpanVisibility::Shown},
      {"trace,[process]=off", "process", {}, SpanVisibility::Context},
      {"[process{id=1}]=off", "process", {{"id", "1"}}, SpanVisibility::Context},
      {"[process{id=1}]=off", "process", {{"id", "2"}}, SpanVisibility::Skip},
  };
  for (const SpanRow& row : span_rows) {
    SCOPED_TRACE(std::string(row.filter) + " " + std::string(row.name));
    // The level is fixed at TRACE, so a plain `info` cannot show the span and the outcome turns on
    // the span rules.
    Metadata metadata{Kind::Span, Level::Trace, "t", row.name, "", 0};
    FieldList fields = test::formatted_fields(row.fields);
    // The empty stack means that the span is judged by its own name and fields, with no enclosing
    // span to help a rule match.
    EXPECT_EQ(Filter::parse(row.filter).filter.span_visibility(metadata, fields, {}), row.expected);
  }
}

}  // namespace
}  // namespace zarvane::trace
