// Span and event statements through a capturing subscriber: what reaches it,
// in which span context, and what is never evaluated.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "zarvane/trace/testing.h"
#include "zarvane/trace/trace.h"

namespace zarvane::trace {
namespace {

using testing::CaptureScope;

constexpr std::string_view target = "zarvane::processor";

// Bumped as a side effect of computing a field's value, which reveals whether a statement
// evaluated its arguments. A test has to reset it before each block it measures.
int evaluations = 0;
int counted(int value) {
  ++evaluations;
  return value;
}

// A miniature of an instrumented library call.
void process(int functions, bool fail) {
  // `span` lasts for the whole call and `fn_span` for one pass of the loop. The DEBUG events
  // therefore sit inside both, while the INFO and ERROR events after the loop sit inside `process`
  // alone.
  ZARVANE_SPAN(span, Level::Info, target, "process");
  for (int fn = 0; fn < functions; ++fn) {
    ZARVANE_SPAN(fn_span, Level::Trace, "zarvane::processor::state", "transform_local_fn", field("fn_id", fn));
    ZARVANE_EVENT(Level::Debug, "zarvane::processor::state", "replacing function locals", field("fn_id", fn),
                  field("new_locals.len", std::size_t{1}));
  }
  ZARVANE_EVENT(Level::Info, target, "parsed custom section", field("functions.len", functions));
  if (fail) {
    std::string message = "unexpected call";
    // `display` writes the text bare, so the line reads `error=unexpected call` without quotes.
    ZARVANE_EVENT(Level::Error, target, field("error", display(message)));
  }
}

// A scope built without a filter takes in even TRACE spans. Two functions and a failure make four
// events (two DEBUG, one INFO, one ERROR) and three spans.
TEST(Dispatch, CapturesEventsWithSpanContext) {
  CaptureScope capture;
  process(2, true);
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                 "DEBUG process:transform_local_fn{fn_id=0}: zarvane::processor::state: "
                                 "replacing function locals fn_id=0 new_locals.len=1",
                                 "DEBUG process:transform_local_fn{fn_id=1}: zarvane::processor::state: "
                                 "replacing function locals fn_id=1 new_locals.len=1",
                                 " INFO process: zarvane::processor: parsed custom section functions.len=2",
                                 "ERROR process: zarvane::processor: error=unexpected call",
                             }));
  const testing::CapturedEvent& first = capture.events()[0];
  EXPECT_EQ(first.level, Level::Debug);
  EXPECT_EQ(first.target, "zarvane::processor::state");
  EXPECT_EQ(first.message, "replacing function locals");
  EXPECT_EQ(first.fields, (std::vector<testing::CapturedField>{{"fn_id", "0"}, {"new_locals.len", "1"}}));
  // Enclosing spans are listed from the outermost inwards.
  EXPECT_EQ(first.spans, (std::vector<std::string>{"process", "transform_local_fn"}));
  // A statement without a message yields an empty message, and its error stays an ordinary field.
  EXPECT_EQ(capture.events()[3].message, "");
  EXPECT_EQ(capture.events()[3].field("error"), "unexpected call");

  // Spans are recorded in the order they are opened, so index 0 is `process` and index 2 is the
  // second pass of the loop, with `fn_id` 1.
  ASSERT_EQ(capture.spans().size(), 3u);
  EXPECT_EQ(capture.spans()[0].name, "process");
  EXPECT_EQ(capture.spans()[0].level, Level::Info);
  EXPECT_TRUE(capture.spans()[0].parents.empty());
  EXPECT_EQ(capture.spans()[2].name, "transform_local_fn");
  EXPECT_EQ(capture.spans()[2].fields, (std::vector<testing::CapturedField>{{"fn_id", "1"}}));
  EXPECT_EQ(capture.spans()[2].parents, (std::vector<std::string>{"process"}));
}

TEST(Dispatch, FilterDecidesLinesAndContext) {
  struct Row {
    std::string_view filter;
    std::vector<std::string> lines;
  };
  // Each row sees the same call with one function: two spans, then a DEBUG, an INFO and an ERROR
  // event. An empty filter captures nothing, unlike a scope built with no argument.
  const Row rows[] = {
      {"", {}},
      {"info",
       {" INFO process: zarvane::processor: parsed custom section functions.len=1",
        "ERROR process: zarvane::processor: error=unexpected call"}},
      // The TRACE span is not enabled, so it is not in the DEBUG event's context.
      {"debug",
       {"DEBUG process: zarvane::processor::state: replacing function locals fn_id=0 new_locals.len=1",
        " INFO process: zarvane::processor: parsed custom section functions.len=1",
        "ERROR process: zarvane::processor: error=unexpected call"}},
      {"zarvane::processor::state=debug",
       {"DEBUG zarvane::processor::state: replacing function locals fn_id=0 new_locals.len=1"}},
      // `process` is INFO: not enabled by `error`, so not in the context.
      {"error,[transform_local_fn{fn_id=0}]=trace",
       {"DEBUG transform_local_fn{fn_id=0}: zarvane::processor::state: replacing function locals fn_id=0 "
        "new_locals.len=1",
        "ERROR zarvane::processor: error=unexpected call"}},
      // `process` is disabled, but still rules what happens inside it.
      {"trace,[process]=off", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.filter);
    // Built inside the loop so that one row's scope ends before the next row's filter takes
    // effect.
    CaptureScope capture(row.filter);
    process(1, true);
    EXPECT_EQ(capture.lines(), row.lines);
  }
}

TEST(Dispatch, DisabledStatementsEvaluateNoField) {
  // The last filter is the telling one: its span rule could allow TRACE inside `process`, so the
  // level alone does not settle the matter, yet these statements run outside that span and must
  // still evaluate nothing.
  for (std::string_view filter : {"", "info", "zarvane::other=trace", "info,[process]=trace"}) {
    SCOPED_TRACE(filter);
    CaptureScope capture(filter);
    evaluations = 0;
    {
      ZARVANE_SPAN(span, Level::Trace, target, "transform_local_fn", field("fn_id", counted(1)));
      EXPECT_FALSE(span.shown());
      ZARVANE_EVENT(Level::Trace, target, "skipped", field("n", counted(2)));
      ZARVANE_EVENT(Level::Debug, target, field("n", counted(3)));
    }
    EXPECT_EQ(evaluations, 0);
    EXPECT_TRUE(capture.events().empty());
  }
  // The counterpart under a filter that enables everything. Without it, a counter that never moved
  // would satisfy the checks above.
  CaptureScope capture("trace");
  evaluations = 0;
  {
    ZARVANE_SPAN(span, Level::Trace, target, "transform_local_fn", field("fn_id", counted(1)));
    EXPECT_TRUE(span.shown());
    ZARVANE_EVENT(Level::Trace, target, "counted", field("n", counted(2)));
  }
  // One for the span's field and one for the event's, so neither is evaluated twice.
  EXPECT_EQ(evaluations, 2);
}

// Goes through the shapes a statement may take: bare, message alone, message held in a
// `std::string` plus a field, and fields without a message. The bare one still prints the target,
// the colon and a trailing space.
TEST(Dispatch, EventForms) {
  CaptureScope capture;
  ZARVANE_EVENT(Level::Info, target);
  ZARVANE_EVENT(Level::Info, target, "only a message");
  std::string dynamic = "message from a string";
  ZARVANE_EVENT(Level::Info, target, dynamic, field("n", 1));
  // Without `display`, a text field takes its debugging form: the two characters `f"` come out
  // quoted and escaped, as `"f\""`.
  ZARVANE_EVENT(Level::Warn, target, field("name", std::string_view("f\"")), field("list", std::vector<int>{1, 2}));
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                 " INFO zarvane::processor: ",
                                 " INFO zarvane::processor: only a message",
                                 " INFO zarvane::processor: message from a string n=1",
                                 " WARN zarvane::processor: name=\"f\\\"\" list=[1, 2]",
                             }));
}

TEST(Dispatch, ScopesNestAndSpansEnd) {
  CaptureScope outer;
  {
    ZARVANE_SPAN(span, Level::Info, target, "outer_span");
    {
      // While it lives, the inner scope replaces the outer one on this thread. The INFO event it
      // rejects is not handed on to `outer`, as the final list of lines confirms.
      CaptureScope inner("warn");
      ZARVANE_EVENT(Level::Info, target, "dropped by inner filter");
      ZARVANE_EVENT(Level::Warn, target, "to inner");
      ASSERT_EQ(inner.events().size(), 1u);
      // The span entered before the inner scope stays on the thread's stack.
      EXPECT_EQ(inner.events()[0].spans, (std::vector<std::string>{"outer_span"}));
    }
    ZARVANE_EVENT(Level::Info, target, "to outer");
  }
  // The span ended with its block, so this line carries no span prefix.
  ZARVANE_EVENT(Level::Info, target, "after the span");
  EXPECT_EQ(outer.lines(), (std::vector<std::string>{" INFO outer_span: zarvane::processor: to outer",
                                                     " INFO zarvane::processor: after the span"}));
  // The faulty part is reported, without the `info` beside it being mentioned. The scope is a
  // temporary, gone at the end of the statement.
  EXPECT_EQ(CaptureScope("info,x=").ignored(),
            (std::vector<std::string>{"ignoring `x=`: missing level after `=`"}));
}

TEST(Dispatch, EachThreadHasItsOwnStackAndScope) {
  CaptureScope capture;
  ZARVANE_SPAN(span, Level::Info, target, "main_span");
  // Filled by the worker before its own scope ends and read after `join`, so the two threads do
  // not touch it at the same time.
  std::vector<std::string> thread_lines;
  std::thread worker([&] {
    // Lands in neither list, because the scope in `capture` belongs to the main thread.
    ZARVANE_EVENT(Level::Info, target, "no scope on this thread");
    CaptureScope own;
    // The worker's line shows `worker_span` alone: `main_span`, though still open, is on the other
    // thread's stack.
    ZARVANE_SPAN(worker_span, Level::Info, target, "worker_span");
    ZARVANE_EVENT(Level::Info, target, "on worker");
    thread_lines = own.lines();
  });
  worker.join();
  ZARVANE_EVENT(Level::Info, target, "on main");
  EXPECT_EQ(thread_lines, (std::vector<std::string>{" INFO worker_span: zarvane::processor: on worker"}));
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{" INFO main_span: zarvane::processor: on main"}));
}

}  // namespace
}  // namespace zarvane::trace
