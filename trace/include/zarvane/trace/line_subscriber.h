// The subscriber of the command-line tool: filters spans and events with a
// Filter and writes each enabled event as one line (format.h) to a sink,
// standard error by default.
#pragma once

#include <functional>
#include <mutex>
#include <string_view>

#include "zarvane/trace/filter.h"
#include "zarvane/trace/subscriber.h"

namespace zarvane::trace {

class LineSubscriber final : public Subscriber {
 public:
  // Receives one complete line, line end included. Calls are serialised.
  using Sink = std::function<void(std::string_view line)>;

  // Writes each line to standard error with one write; failures to write are
  // ignored, logging never stops a run.
  static Sink standard_error();

  LineSubscriber(Filter filter, bool colour, Sink sink = standard_error());

  Interest register_callsite(const Metadata& metadata) const override;
  LevelFilter max_level_hint() const override;
  bool event_enabled(const Metadata& metadata, SpanStack stack) const override;
  SpanVisibility span_visibility(const Metadata& metadata, const FieldList& fields,
                                 SpanStack stack) const override;
  bool span_may_enter(const Metadata& metadata, SpanStack stack) const override;
  void on_event(const Event& event, SpanStack stack) override;

 private:
  Filter filter_;
  bool colour_;
  Sink sink_;
  std::mutex mutex_;
};

}  // namespace zarvane::trace
