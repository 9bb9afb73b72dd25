// Cost of span and event statements. The processor puts TRACE spans in loops
// over every function of modules with tens of thousands of them, so a
// disabled statement must cost a few nanoseconds at most.
//
// Runs in two phases in one process: first with no subscriber installed (as
// when ZARVANE_LOG is unset), then with the tool's subscriber installed with
// the filter `zarvane::processor=info`, writing to a sink that drops lines.
// Each iteration is one statement.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string_view>

#include "zarvane/trace/filter.h"
#include "zarvane/trace/line_subscriber.h"
#include "zarvane/trace/trace.h"

namespace {

using zarvane::trace::Level;

// Benchmarks run in registration order: those of the second phase install
// the subscriber first, those of the first refuse to run after that.
bool installed = false;

void install() {
  if (installed) return;
  installed = true;
  auto parsed = zarvane::trace::Filter::parse("zarvane::processor=info");
  zarvane::trace::set_global_subscriber(std::make_unique<zarvane::trace::LineSubscriber>(
      std::move(parsed.filter), true, [](std::string_view line) { benchmark::DoNotOptimize(line.data()); }));
}

template <void (*run)(benchmark::State&)>
void without_subscriber(benchmark::State& state) {
  if (installed) {
    state.SkipWithError("the subscriber is already installed");
    return;
  }
  run(state);
}

template <void (*run)(benchmark::State&)>
void with_subscriber(benchmark::State& state) {
  install();
  run(state);
}
using zarvane::trace::field;

constexpr std::string_view target = "zarvane::processor::state";

void empty_loop(benchmark::State& state) {
  std::uint32_t fn = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(fn);
    ++fn;
  }
}

void disabled_trace_span(benchmark::State& state) {
  std::uint32_t fn = 0;
  for (auto _ : state) {
    ZARVANE_SPAN(span, Level::Trace, target, "transform_local_fn", field("fn_id", fn));
    benchmark::DoNotOptimize(fn);
    ++fn;
  }
}

void disabled_trace_event(benchmark::State& state) {
  std::uint32_t fn = 0;
  for (auto _ : state) {
    ZARVANE_EVENT(Level::Trace, target, "no new locals; skipping function transform", field("fn_id", fn));
    benchmark::DoNotOptimize(fn);
    ++fn;
  }
}

// Passes the level check (INFO under an `info` maximum) and is turned down
// by the callsite's cached interest: its target has no directive.
void disabled_info_event_by_target(benchmark::State& state) {
  std::uint32_t fn = 0;
  for (auto _ : state) {
    ZARVANE_EVENT(Level::Info, "zarvane::wasm", "read function", field("fn_id", fn));
    benchmark::DoNotOptimize(fn);
    ++fn;
  }
}

// For comparison: an enabled event, formatted and handed to the sink.
void enabled_info_event(benchmark::State& state) {
  std::uint32_t fn = 0;
  for (auto _ : state) {
    ZARVANE_EVENT(Level::Info, target, "replaced function signature", field("fn_id", fn));
    ++fn;
  }
}

void enabled_info_span(benchmark::State& state) {
  std::uint32_t fn = 0;
  for (auto _ : state) {
    ZARVANE_SPAN(span, Level::Info, target, "transform_export", field("fn_id", fn));
    benchmark::DoNotOptimize(fn);
    ++fn;
  }
}

}  // namespace

BENCHMARK(without_subscriber<empty_loop>)->Name("no_subscriber/empty_loop");
BENCHMARK(without_subscriber<disabled_trace_span>)->Name("no_subscriber/disabled_trace_span");
BENCHMARK(without_subscriber<disabled_trace_event>)->Name("no_subscriber/disabled_trace_event");
BENCHMARK(with_subscriber<empty_loop>)->Name("filter_info/empty_loop");
BENCHMARK(with_subscriber<disabled_trace_span>)->Name("filter_info/disabled_trace_span");
BENCHMARK(with_subscriber<disabled_trace_event>)->Name("filter_info/disabled_trace_event");
BENCHMARK(with_subscriber<disabled_info_event_by_target>)->Name("filter_info/disabled_info_event_by_target");
BENCHMARK(with_subscriber<enabled_info_span>)->Name("filter_info/enabled_info_span");
BENCHMARK(with_subscriber<enabled_info_event>)->Name("filter_info/enabled_info_event");

BENCHMARK_MAIN();
