// The receiving side of the logging facility: what a span or event statement
// hands over (static metadata, recorded fields, the thread's span stack) and
// the Subscriber interface that decides and records.
//
// One subscriber is installed process-wide, at most once. A thread can put a
// subscriber of its own in front of it for a while (ScopedSubscriber); tests
// do that to capture what a library call emits (see testing.h).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "zarvane/trace/level.h"
#include "zarvane/trace/value.h"

namespace zarvane::trace {

enum class Kind : std::uint8_t { Span, Event };

// What a span or event statement knows at compile time. `name` is the span's
// name; events have none (their message is a field).
struct Metadata {
  Kind kind;
  Level level;
  std::string_view target;
  std::string_view name;
  const char* file;
  std::uint32_t line;
};

// A span on a thread's stack: entered and not yet left. A span that the
// subscriber keeps only to decide about what happens inside it has `shown`
// false and is left out of every event's context.
struct SpanEntry {
  const Metadata* metadata;
  FieldList fields;
  bool shown;
};

// The current thread's spans, outermost first.
using SpanStack = std::span<const SpanEntry>;

struct Event {
  const Metadata& metadata;
  const FieldList& fields;
};

// A subscriber's standing answer for one statement, cached at the statement so
// that the disabled path costs one compare: Never and Always are final until
// the set of subscribers changes; Sometimes asks the subscriber each time.
enum class Interest : std::uint8_t { Never = 1, Sometimes = 2, Always = 3 };

enum class SpanVisibility : std::uint8_t {
  Skip,     // not entered at all
  Context,  // entered but not shown: only the filter looks at it
  Shown,    // entered, shown in the context of events inside it
};

// Implementations must be safe to call from any thread (the process-wide one)
// and must answer enabled()/span_visibility() fully, whatever interest they
// gave: statements ask them whenever more than one subscriber is in play.
class Subscriber {
 public:
  virtual ~Subscriber() = default;

  virtual Interest register_callsite(const Metadata& metadata) const = 0;
  // The most verbose level any statement can be enabled at.
  virtual LevelFilter max_level_hint() const = 0;

  // Events and spans with Sometimes interest. `stack` holds the enclosing
  // spans; `fields` are the span's own.
  virtual bool event_enabled(const Metadata& metadata, SpanStack stack) const = 0;
  virtual SpanVisibility span_visibility(const Metadata& metadata, const FieldList& fields,
                                         SpanStack stack) const = 0;
  // Asked before a span's fields are evaluated: false when span_visibility
  // would be Skip whatever the fields.
  virtual bool span_may_enter(const Metadata& metadata, SpanStack stack) const {
    (void)metadata;
    (void)stack;
    return true;
  }

  // Only for shown spans. `parents` excludes the span itself.
  virtual void on_span_enter(const SpanEntry& span, SpanStack parents) {
    (void)span;
    (void)parents;
  }
  virtual void on_span_exit(const SpanEntry& span) { (void)span; }
  virtual void on_event(const Event& event, SpanStack stack) = 0;
};

// Installs the process-wide subscriber. Returns false, and drops `subscriber`,
// when one is already installed. The installed one lives until the process
// ends and is never replaced.
bool set_global_subscriber(std::unique_ptr<Subscriber> subscriber);
bool has_global_subscriber();

// For its lifetime, the current thread's spans and events go to `subscriber`
// instead of the process-wide one. Scopes nest; each must end on the thread
// that began it, innermost first. While any scope exists on any thread every
// statement asks its subscriber each time, so scopes are for tests.
class ScopedSubscriber {
 public:
  explicit ScopedSubscriber(Subscriber& subscriber);
  ~ScopedSubscriber();
  ScopedSubscriber(const ScopedSubscriber&) = delete;
  ScopedSubscriber& operator=(const ScopedSubscriber&) = delete;

 private:
  Subscriber* previous_;
};

}  // namespace zarvane::trace
