// The tool's subscriber: the filter decides, each event becomes one line.
#include "zarvane/trace/line_subscriber.h"

#include <cstdio>
#include <string>

#include "zarvane/trace/format.h"

namespace zarvane::trace {

// Writes each event it is given as one line of text to a sink, with standard error as the
// ready-made one. A Filter answers the questions about levels, events and spans; on_event formats
// the event and passes the finished line on.
LineSubscriber::Sink LineSubscriber::standard_error() {
  return [](std::string_view line) {
    // Standard error is unbuffered: one fwrite is one write of the whole line.
    (void)std::fwrite(line.data(), 1, line.size(), stderr);
  };
}

LineSubscriber::LineSubscriber(Filter filter, bool colour, Sink sink)
    : filter_(std::move(filter)), colour_(colour), sink_(std::move(sink)) {}

Interest LineSubscriber::register_callsite(const Metadata& metadata) const {
  return filter_.interest(metadata);
}

LevelFilter LineSubscriber::max_level_hint() const { return filter_.max_level(); }

bool LineSubscriber::event_enabled(const Metadata& metadata, SpanStack stack) const {
  return filter_.event_enabled(metadata, stack);
}

SpanVisibility LineSubscriber::span_visibility(const Metadata& metadata, const FieldList& fields,
                                               SpanStack stack) const {
  return filter_.span_visibility(metadata, fields, stack);
}

bool LineSubscriber::span_may_enter(const Metadata& metadata, SpanStack stack) const {
  return filter_.span_may_enter(metadata, stack);
}

void LineSubscriber::on_event(const Event& event, SpanStack stack) {
  std::string line;
  format_line(line, event, stack, colour_);
  line += '\n';
  // Formatting needs no lock because the string is local. The lock covers the sink alone, so calls
  // to it do not overlap and lines from several threads stay whole; a sink must not log through
  // this subscriber, since the lock is held.
  std::lock_guard lock(mutex_);
  sink_(line);
}

}  // namespace zarvane::trace
