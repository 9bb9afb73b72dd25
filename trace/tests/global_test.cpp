// The process-wide subscriber: installed once, re-deciding statements that ran
// before it, giving way to a thread's capture scope and taking it back.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "zarvane/trace/line_subscriber.h"
#include "zarvane/trace/testing.h"
#include "zarvane/trace/trace.h"

namespace zarvane::trace {
namespace {

constexpr std::string_view target = "zarvane::processor";

void emit(int n) {
  ZARVANE_SPAN(span, Level::Info, target, "process");
  ZARVANE_SPAN(inner, Level::Trace, target, "transform_local_fn", field("fn_id", n));
  ZARVANE_EVENT(Level::Info, target, "parsed custom section", field("functions.len", n));
}

TEST(GlobalSubscriber, InstalledOnceAndFollowedByEveryStatement) {
  std::vector<std::string> written;
  EXPECT_FALSE(has_global_subscriber());
  emit(0);  // registers the callsites while nothing is installed

  ParsedFilter parsed = Filter::parse("info");
  ASSERT_TRUE(set_global_subscriber(std::make_unique<LineSubscriber>(
      std::move(parsed.filter), false, [&](std::string_view line) { written.emplace_back(line); })));
  EXPECT_TRUE(has_global_subscriber());
  EXPECT_FALSE(set_global_subscriber(std::make_unique<LineSubscriber>(Filter(), false)));
  EXPECT_FALSE(set_global_subscriber(nullptr));

  emit(1);
  {
    testing::CaptureScope capture;
    emit(2);
    std::thread([] { emit(3); }).join();  // no scope on that thread: the global subscriber
    EXPECT_EQ(capture.lines().size(), 1u);
  }
  emit(4);
  EXPECT_EQ(written, (std::vector<std::string>{
                         " INFO process: zarvane::processor: parsed custom section functions.len=1\n",
                         " INFO process: zarvane::processor: parsed custom section functions.len=3\n",
                         " INFO process: zarvane::processor: parsed custom section functions.len=4\n",
                     }));
}

}  // namespace
}  // namespace zarvane::trace
