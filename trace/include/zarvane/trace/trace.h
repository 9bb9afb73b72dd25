// The emitting side of the logging facility: span and event statements.
//
//   ZARVANE_SPAN(span, trace::Level::Info, "zarvane::processor", "process");
//   ZARVANE_SPAN(span, trace::Level::Trace, target, "transform_local_fn",
//                trace::field("fn_id", fn));
//   ZARVANE_EVENT(trace::Level::Info, target, "parsed custom section",
//                 trace::field("functions.len", records.size()));
//   ZARVANE_EVENT(trace::Level::Error, target,
//                 trace::field("error", trace::display(error.message())));
//
// A span is a named guard variable: entered where it is declared, left at the
// end of its scope. An event's first argument after the target is its message
// when it is a text; every other argument is a trace::field. The level and the
// target must be constant expressions, field names literals.
//
// Each statement owns a static Callsite. The disabled path is one load and
// compare of the process-wide maximum level against the statement's constant
// level, then one load of the callsite's cached interest; neither formats,
// allocates nor evaluates a field argument.
#pragma once

#include <atomic>
#include <cstdint>

#include "zarvane/trace/level.h"
#include "zarvane/trace/subscriber.h"
#include "zarvane/trace/value.h"

namespace zarvane::trace {

namespace detail {

// The most verbose level any subscriber in play can enable (a LevelFilter).
extern std::atomic<std::uint8_t> max_level;

inline bool level_enabled(Level level) {
  return static_cast<std::uint8_t>(level) <= max_level.load(std::memory_order_relaxed);
}

}  // namespace detail

// The static part of one span or event statement and its cached interest.
class Callsite {
 public:
  constexpr explicit Callsite(Metadata metadata) : metadata_(metadata) {}
  Callsite(const Callsite&) = delete;
  Callsite& operator=(const Callsite&) = delete;

  const Metadata& metadata() const { return metadata_; }

  // Whether the statement may be enabled; registers the callsite on first use.
  bool interested() {
    std::uint8_t interest = interest_.load(std::memory_order_relaxed);
    if (interest == unregistered) [[unlikely]]
      interest = register_slow();
    return interest != static_cast<std::uint8_t>(Interest::Never);
  }
  Interest interest() const { return static_cast<Interest>(interest_.load(std::memory_order_relaxed)); }

 private:
  friend struct CallsiteRegistry;
  static constexpr std::uint8_t unregistered = 0;

  std::uint8_t register_slow();

  const Metadata metadata_;
  std::atomic<std::uint8_t> interest_{unregistered};
  Callsite* next_ = nullptr;
};

// The guard of a span statement. Not movable: spans are left in the reverse
// order of entering, on the thread that entered them.
class Span {
 public:
  Span() = default;
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
  ~Span() {
    if (depth_ != 0) exit();
  }

  // Entered and shown in the context of events inside it.
  bool shown() const { return shown_; }

 private:
  template <class... Fields>
  friend void enter_span(Span& span, Subscriber& subscriber, const Callsite& callsite,
                         const Fields&... fields);

  void enter(Subscriber& subscriber, const Callsite& callsite, FieldList fields);
  void exit();

  std::uint32_t depth_ = 0;  // position on the thread's stack plus one; 0 when not entered
  bool shown_ = false;
};

namespace detail {

// The subscriber an event goes to, or null when the subscriber in play turns
// it down. Asked before any field argument is evaluated.
Subscriber* event_subscriber(const Callsite& callsite);
// The subscriber a span may be entered with, or null when it is skipped
// whatever its fields.
Subscriber* span_subscriber(const Callsite& callsite);
void dispatch_event(Subscriber& subscriber, const Metadata& metadata, const FieldList& fields);

template <class T>
struct IsField : std::false_type {};
template <class T>
struct IsField<Field<T>> : std::true_type {};

template <class T>
constexpr bool is_message = std::is_convertible_v<const T&, std::string_view>;

inline void record_fields(FieldList&) {}
template <class First, class... Rest>
void record_fields(FieldList& list, const First& first, const Rest&... rest) {
  static_assert((IsField<Rest>::value && ...),
                "event arguments after the message must be trace::field(name, value)");
  if constexpr (is_message<First>) {
    list.add_message(std::string_view(first));
  } else {
    static_assert(IsField<First>::value,
                  "an event's first argument is its message text or a trace::field(name, value)");
    list.add(first);
  }
  (list.add(rest), ...);
}

template <class... Args>
void emit_event(Subscriber& subscriber, const Callsite& callsite, const Args&... args) {
  FieldList fields;
  record_fields(fields, args...);
  dispatch_event(subscriber, callsite.metadata(), fields);
}

}  // namespace detail

template <class... Fields>
void enter_span(Span& span, Subscriber& subscriber, const Callsite& callsite, const Fields&... fields) {
  static_assert((detail::IsField<Fields>::value && ...),
                "span arguments after the name must be trace::field(name, value)");
  FieldList list;
  (list.add(fields), ...);
  span.enter(subscriber, callsite, std::move(list));
}

}  // namespace zarvane::trace

#define ZARVANE_TRACE_CALLSITE_(callsite_, kind_, level_, target_, name_)            \
  static constinit ::zarvane::trace::Callsite callsite_ {                            \
    ::zarvane::trace::Metadata { kind_, level_, target_, name_, __FILE__, __LINE__ } \
  }

// Declares the span guard `var_` and enters the span if it is enabled.
#define ZARVANE_SPAN(var_, level_, target_, name_, ...)                                                 \
  ZARVANE_TRACE_CALLSITE_(zarvane_trace_callsite_##var_, ::zarvane::trace::Kind::Span, level_, target_, \
                          name_);                                                                       \
  ::zarvane::trace::Span var_;                                                                          \
  if (::zarvane::trace::detail::level_enabled(level_) && zarvane_trace_callsite_##var_.interested())    \
      [[unlikely]]                                                                                      \
    if (::zarvane::trace::Subscriber* zarvane_trace_subscriber_##var_ =                                 \
            ::zarvane::trace::detail::span_subscriber(zarvane_trace_callsite_##var_))                   \
      ::zarvane::trace::enter_span(var_, *zarvane_trace_subscriber_##var_,                              \
                                   zarvane_trace_callsite_##var_ __VA_OPT__(, ) __VA_ARGS__)

// Emits an event: optional message text first, then trace::field arguments.
#define ZARVANE_EVENT(level_, target_, ...)                                                               \
  do {                                                                                                    \
    ZARVANE_TRACE_CALLSITE_(zarvane_trace_callsite_, ::zarvane::trace::Kind::Event, level_, target_, {}); \
    if (::zarvane::trace::detail::level_enabled(level_) && zarvane_trace_callsite_.interested())          \
        [[unlikely]]                                                                                      \
      if (::zarvane::trace::Subscriber* zarvane_trace_subscriber_ =                                       \
              ::zarvane::trace::detail::event_subscriber(zarvane_trace_callsite_))                        \
        ::zarvane::trace::detail::emit_event(*zarvane_trace_subscriber_,                                  \
                                             zarvane_trace_callsite_ __VA_OPT__(, ) __VA_ARGS__);         \
  } while (false)
