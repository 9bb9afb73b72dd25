// Span stacks for the filter and formatter tests: spans described by name,
// target, level and already formatted fields.
#pragma once

#include <deque>
#include <string_view>
#include <utility>
#include <vector>

#include "zarvane/trace/subscriber.h"

namespace zarvane::trace::test {

struct SpanSpec {
  std::string_view name;
  std::vector<std::pair<std::string_view, std::string_view>> fields = {};
  bool shown = true;
  Level level = Level::Info;
  std::string_view target = "zarvane::processor";
};

inline FieldList formatted_fields(const std::vector<std::pair<std::string_view, std::string_view>>& fields) {
  FieldList list;
  for (const auto& [name, value] : fields) {
    if (name == FieldList::message_name) {
      list.add_message(value);
    } else {
      list.add(name, display(value));
    }
  }
  return list;
}

// Owns the metadata that the entries point to.
class StackBuilder {
 public:
  SpanStack build(const std::vector<SpanSpec>& specs) {
    entries_.clear();
    for (const SpanSpec& spec : specs) {
      metadata_.push_back(Metadata{Kind::Span, spec.level, spec.target, spec.name, "", 0});
      entries_.push_back(SpanEntry{&metadata_.back(), formatted_fields(spec.fields), spec.shown});
    }
    return entries_;
  }

 private:
  std::deque<Metadata> metadata_;
  std::vector<SpanEntry> entries_;
};

}  // namespace zarvane::trace::test
