// Logging set-up of zarvane-cli: filter from ZARVANE_LOG, colour from
// NO_COLOR, lines to standard error.
#include "logging.h"

#include <cstdio>
#include <memory>
#include <string>

#include "zarvane/trace/env.h"
#include "zarvane/trace/filter.h"
#include "zarvane/trace/line_subscriber.h"
#include "zarvane/trace/subscriber.h"

namespace zarvane::cli {

bool install_logging() {
  // Checked first so that a refused second call reports nothing about the filter.
  if (trace::has_global_subscriber()) return false;
  trace::ParsedFilter parsed = trace::Filter::parse(trace::env_text(trace::filter_variable).value_or(""));
  for (const std::string& line : parsed.ignored) std::fprintf(stderr, "%s\n", line.c_str());
  bool colour = trace::colour_from_no_color(trace::env_text("NO_COLOR"));
  return trace::set_global_subscriber(
      std::make_unique<trace::LineSubscriber>(std::move(parsed.filter), colour));
}

}  // namespace zarvane::cli
