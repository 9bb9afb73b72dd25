// Routing of spans and events to the subscriber in play: the process-wide
// subscriber, the per-thread scoped ones, the per-thread span stack, and the
// registry of callsites whose cached interest must follow the subscribers.
#include <cassert>
#include <mutex>
#include <vector>

#include "zarvane/trace/trace.h"

namespace zarvane::trace {

namespace detail {
// Picks the subscriber for a span or event and tells it what happened. A scoped subscriber on the
// current thread hides the global one; with neither, nothing is reported. Callsites keep a cached
// interest, which the registry works out again under its mutex when the global subscriber is set
// or the number of scoped ones leaves or returns to zero. For a span, span_subscriber gives a
// first answer without fields, Span::enter decides with them and pushes onto the thread's stack,
// and Span::exit pops it; for an event, event_subscriber comes before dispatch_event.
std::atomic<std::uint8_t> max_level{static_cast<std::uint8_t>(LevelFilter::Off)};
}  // namespace detail

namespace {

std::atomic<Subscriber*> global_subscriber{nullptr};

struct ThreadState {
  std::vector<SpanEntry> spans;
  std::vector<Subscriber*> owners;  // who decided about each span, parallel to `spans`
  Subscriber* scoped = nullptr;
};

ThreadState& thread_state() {
  thread_local ThreadState state;
  return state;
}

Subscriber* current_subscriber(ThreadState& state) {
  if (state.scoped != nullptr) return state.scoped;
  return global_subscriber.load(std::memory_order_acquire);
}

}  // namespace

// Every callsite that has been reached once, in a list threaded through the
// callsites themselves, so that a change of subscribers can re-decide them.
struct CallsiteRegistry {
  std::mutex mutex;
  Callsite* head = nullptr;
  int scoped_count = 0;  // ScopedSubscribers alive on any thread

  static CallsiteRegistry& get() {
    static CallsiteRegistry registry;
    return registry;
  }

  // Caller holds the mutex.
  Interest decide(const Callsite& callsite) const {
    // Interest is cached for the whole process but a scoped subscriber counts for one thread, so
    // no fixed yes or no fits all threads while one is alive.
    if (scoped_count > 0) return Interest::Sometimes;
    Subscriber* global = global_subscriber.load(std::memory_order_acquire);
    if (global == nullptr) return Interest::Never;
    return global->register_callsite(callsite.metadata_);
  }

  LevelFilter decide_max_level() const {
    if (scoped_count > 0) return LevelFilter::Trace;
    Subscriber* global = global_subscriber.load(std::memory_order_acquire);
    return global == nullptr ? LevelFilter::Off : global->max_level_hint();
  }

  // Caller holds the mutex, which keeps the list still during the walk.
  void rebuild() {
    for (Callsite* c = head; c != nullptr; c = c->next_)
      c->interest_.store(static_cast<std::uint8_t>(decide(*c)), std::memory_order_relaxed);
    detail::max_level.store(static_cast<std::uint8_t>(decide_max_level()), std::memory_order_relaxed);
  }
};

std::uint8_t Callsite::register_slow() {
  CallsiteRegistry& registry = CallsiteRegistry::get();
  std::lock_guard lock(registry.mutex);
  std::uint8_t interest = interest_.load(std::memory_order_relaxed);
  // Linking the callsite twice could make next_ point to itself, and rebuild() would then loop for
  // ever.
  if (interest != unregistered) return interest;  // another thread was first
  next_ = registry.head;
  registry.head = this;
  interest = static_cast<std::uint8_t>(registry.decide(*this));
  interest_.store(interest, std::memory_order_relaxed);
  return interest;
}

bool set_global_subscriber(std::unique_ptr<Subscriber> subscriber) {
  if (!subscriber) return false;
  CallsiteRegistry& registry = CallsiteRegistry::get();
  std::lock_guard lock(registry.mutex);
  // The exchange succeeds only while the pointer is null, so the first subscriber stays. Ownership
  // is given up after that, so a refused one is still freed by its unique_ptr.
  Subscriber* expected = nullptr;
  // Never deleted: statements may run until the very end of the process.
  if (!global_subscriber.compare_exchange_strong(expected, subscriber.get(), std::memory_order_acq_rel))
    return false;
  subscriber.release();
  registry.rebuild();
  return true;
}

bool has_global_subscriber() { return global_subscriber.load(std::memory_order_acquire) != nullptr; }

// Scopes nest through previous_, so they must end in reverse order on the thread that made them.
// Only the step from 0 to 1 rebuilds; a second scope finds the callsites at Sometimes already.
ScopedSubscriber::ScopedSubscriber(Subscriber& subscriber) {
  ThreadState& state = thread_state();
  previous_ = state.scoped;
  state.scoped = &subscriber;
  CallsiteRegistry& registry = CallsiteRegistry::get();
  std::lock_guard lock(registry.mutex);
  if (registry.scoped_count++ == 0) registry.rebuild();
}

ScopedSubscriber::~ScopedSubscriber() {
  thread_state().scoped = previous_;
  CallsiteRegistry& registry = CallsiteRegistry::get();
  std::lock_guard lock(registry.mutex);
  if (--registry.scoped_count == 0) registry.rebuild();
}

// Interest Always means shown without asking. A Context span goes on the stack too, so that
// filters can match it, but the subscriber is not told of it.
void Span::enter(Subscriber& subscriber, const Callsite& callsite, FieldList fields) {
  ThreadState& state = thread_state();
  const Metadata& metadata = callsite.metadata();
  SpanVisibility visibility = callsite.interest() == Interest::Always
                                  ? SpanVisibility::Shown
                                  : subscriber.span_visibility(metadata, fields, state.spans);
  if (visibility == SpanVisibility::Skip) return;
  shown_ = visibility == SpanVisibility::Shown;
  state.spans.push_back(SpanEntry{&metadata, std::move(fields), shown_});
  // Kept so that exit() reports to the same subscriber even if the scoped one has changed
  // meanwhile; it must outlive the span.
  state.owners.push_back(&subscriber);
  depth_ = static_cast<std::uint32_t>(state.spans.size());
  if (shown_) {
    // Taken after the push, which may move the elements; the parents are the entries before the
    // new last one.
    SpanStack all(state.spans);
    subscriber.on_span_enter(all.back(), all.first(all.size() - 1));
  }
}

void Span::exit() {
  ThreadState& state = thread_state();
  assert(depth_ == state.spans.size() && "spans must be left in the reverse order of entering");
  // Reported before the pop, while the entry still exists.
  if (shown_) state.owners.back()->on_span_exit(state.spans.back());
  state.spans.pop_back();
  state.owners.pop_back();
  depth_ = 0;
  shown_ = false;
}

namespace detail {

Subscriber* event_subscriber(const Callsite& callsite) {
  ThreadState& state = thread_state();
  Subscriber* subscriber = current_subscriber(state);
  if (subscriber == nullptr) return nullptr;
  if (callsite.interest() != Interest::Always && !subscriber->event_enabled(callsite.metadata(), state.spans))
    return nullptr;
  return subscriber;
}

Subscriber* span_subscriber(const Callsite& callsite) {
  ThreadState& state = thread_state();
  Subscriber* subscriber = current_subscriber(state);
  if (subscriber == nullptr) return nullptr;
  if (callsite.interest() != Interest::Always &&
      !subscriber->span_may_enter(callsite.metadata(), state.spans))
    return nullptr;
  return subscriber;
}

void dispatch_event(Subscriber& subscriber, const Metadata& metadata, const FieldList& fields) {
  subscriber.on_event(Event{metadata, fields}, thread_state().spans);
}

}  // namespace detail

}  // namespace zarvane::trace
