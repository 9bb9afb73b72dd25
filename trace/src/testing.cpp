// The capturing subscriber behind trace::testing::CaptureScope.
#include "zarvane/trace/testing.h"

#include "zarvane/trace/format.h"
#include "zarvane/trace/subscriber.h"

namespace zarvane::trace::testing {

namespace {

// Records the events and spans that a filter lets through, for tests to look at. CaptureScope
// parses the filter text and owns an Impl, which holds a Recorder and makes it the scoped
// subscriber of the current thread; dispatch then calls the Recorder, whose filter decides and
// whose callbacks append to two vectors that the accessors read. Text is copied into strings, so
// that records do not depend on the lifetime of the span or event.
std::vector<CapturedField> copy_fields(const FieldList& fields, std::string* message) {
  std::vector<CapturedField> out;
  for (FieldList::Entry entry : fields) {
    if (message != nullptr && entry.name == FieldList::message_name) {
      *message = std::string(entry.value);
      continue;
    }
    out.push_back({std::string(entry.name), std::string(entry.value)});
  }
  return out;
}

// Context spans are left out, as they are in the formatted line.
std::vector<std::string> shown_names(SpanStack stack) {
  std::vector<std::string> names;
  for (const SpanEntry& span : stack)
    if (span.shown) names.emplace_back(span.metadata->name);
  return names;
}

}  // namespace

class CaptureScope::Recorder final : public Subscriber {
 public:
  explicit Recorder(Filter filter) : filter_(std::move(filter)) {}

  Interest register_callsite(const Metadata& metadata) const override { return filter_.interest(metadata); }
  LevelFilter max_level_hint() const override { return filter_.max_level(); }
  bool event_enabled(const Metadata& metadata, SpanStack stack) const override {
    return filter_.event_enabled(metadata, stack);
  }
  SpanVisibility span_visibility(const Metadata& metadata, const FieldList& fields,
                                 SpanStack stack) const override {
    return filter_.span_visibility(metadata, fields, stack);
  }
  bool span_may_enter(const Metadata& metadata, SpanStack stack) const override {
    return filter_.span_may_enter(metadata, stack);
  }
  // `parents` does not contain the span itself, since Span::enter cuts the last entry off, and
  // spans kept only as Context do not get here.
  void on_span_enter(const SpanEntry& span, SpanStack parents) override {
    spans.push_back(CapturedSpan{span.metadata->level, std::string(span.metadata->target),
                                 std::string(span.metadata->name), copy_fields(span.fields, nullptr),
                                 shown_names(parents)});
  }
  void on_event(const Event& event, SpanStack stack) override {
    CapturedEvent captured{event.metadata.level, std::string(event.metadata.target), {}, {},
                           shown_names(stack),   format_line(event, stack, false)};
    // The message goes to its own member and not into the fields, so CapturedEvent::field() does
    // not find it.
    captured.fields = copy_fields(event.fields, &captured.message);
    events.push_back(std::move(captured));
  }

  std::vector<CapturedEvent> events;
  std::vector<CapturedSpan> spans;

 private:
  Filter filter_;
};

struct CaptureScope::Impl {
  explicit Impl(ParsedFilter parsed)
      : ignored(std::move(parsed.ignored)), recorder(std::move(parsed.filter)), scope(recorder) {}

  std::vector<std::string> ignored;
  Recorder recorder;
  // Declared last, so that it is built after the recorder it refers to and ends before the
  // recorder is destroyed.
  ScopedSubscriber scope;
};

CaptureScope::CaptureScope(std::string_view filter) : impl_(std::make_unique<Impl>(Filter::parse(filter))) {}

// Defined here, where Impl is complete, as unique_ptr needs for deleting it.
CaptureScope::~CaptureScope() = default;

const std::vector<CapturedEvent>& CaptureScope::events() const { return impl_->recorder.events; }

const std::vector<CapturedSpan>& CaptureScope::spans() const { return impl_->recorder.spans; }

std::vector<std::string> CaptureScope::lines() const {
  std::vector<std::string> lines;
  for (const CapturedEvent& event : impl_->recorder.events) lines.push_back(event.line);
  return lines;
}

const std::vector<std::string>& CaptureScope::ignored() const { return impl_->ignored; }

// Spans still open stay on the thread's stack, so later events go on naming them; the ignored
// directives are kept too.
void CaptureScope::clear() {
  impl_->recorder.events.clear();
  impl_->recorder.spans.clear();
}

// With duplicate names the first one wins.
std::optional<std::string> CapturedEvent::field(std::string_view name) const {
  for (const CapturedField& f : fields)
    if (f.name == name) return f.value;
  return std::nullopt;
}

}  // namespace zarvane::trace::testing
