// Capturing what a library call emits, for tests:
//
//   trace::testing::CaptureScope capture;          // everything, TRACE and up
//   run_the_call();
//   EXPECT_EQ(capture.lines(), (std::vector<std::string>{
//       " INFO process: zarvane::processor: parsed custom section functions.len=3"}));
//   EXPECT_EQ(capture.events()[0].field("functions.len"), "3");
//
// A scope captures the spans and events of its own thread only, while it
// lives, whether or not a process-wide subscriber is installed. It takes a
// filter text in ZARVANE_LOG syntax to see what a run with that filter shows.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarvane/trace/filter.h"
#include "zarvane/trace/level.h"

namespace zarvane::trace::testing {

struct CapturedField {
  std::string name;
  std::string value;  // formatted: debugging form, or display text

  bool operator==(const CapturedField&) const = default;
};

struct CapturedEvent {
  Level level;
  std::string target;
  std::string message;                // empty when the event has none
  std::vector<CapturedField> fields;  // in order, without the message
  std::vector<std::string> spans;     // names of the enclosing shown spans, outermost first
  std::string line;                   // as the tool writes it, without colour or line end

  std::optional<std::string> field(std::string_view name) const;
};

struct CapturedSpan {
  Level level;
  std::string target;
  std::string name;
  std::vector<CapturedField> fields;
  std::vector<std::string> parents;  // names of the enclosing shown spans, outermost first
};

class CaptureScope {
 public:
  explicit CaptureScope(std::string_view filter = "trace");
  ~CaptureScope();
  CaptureScope(const CaptureScope&) = delete;
  CaptureScope& operator=(const CaptureScope&) = delete;

  const std::vector<CapturedEvent>& events() const;
  // Shown spans in the order they were entered.
  const std::vector<CapturedSpan>& spans() const;
  // The line of every event, in order.
  std::vector<std::string> lines() const;
  // "ignoring" lines of the filter text.
  const std::vector<std::string>& ignored() const;
  void clear();

 private:
  class Recorder;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zarvane::trace::testing
