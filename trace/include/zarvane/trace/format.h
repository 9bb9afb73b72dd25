// The log line of one event: level, enclosing shown spans with their fields,
// target, then the event's fields.
//
//   " INFO process:transform_export{name=\"f\"}: zarvane::processor::state: replaced ..."
//
// The level word is right-aligned in five columns. A span shows as its name,
// then "{fields}" when it recorded any, then ":"; one space follows the last
// span. The field "message" shows as bare text, every other one as
// name=value. With colour, the level is coloured (ERROR red, WARN yellow, INFO
// green, DEBUG blue, TRACE purple), span names and braces are bold, field
// names italic, and the separators and the target dimmed.
#pragma once

#include <string>

#include "zarvane/trace/subscriber.h"

namespace zarvane::trace {

// Appends the line, without line end, to `out`.
void format_line(std::string& out, const Event& event, SpanStack stack, bool colour);
std::string format_line(const Event& event, SpanStack stack, bool colour);

}  // namespace zarvane::trace
