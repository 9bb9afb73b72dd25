// The failure of a run as the user sees it: the context of the step that
// failed and the chain of causes below it, and the report that shows them.
#pragma once

#include <string>
#include <system_error>
#include <vector>

#include "zarvane/base/error_source.h"

namespace zarvane::cli {

class ErrorChain {
 public:
  ErrorChain(std::string context, std::vector<std::string> causes)
      : context_(std::move(context)), causes_(std::move(causes)) {}

  // The error and each of its causes in turn, outermost first.
  static ErrorChain from_error(std::string context, const ErrorSource& error);
  // One cause: the operating system's message for the error.
  static ErrorChain from_os_error(std::string context, std::error_code error);

  const std::string& context() const { return context_; }
  const std::vector<std::string>& causes() const { return causes_; }

  // "Error: " and the context; then, when there are causes, a blank line,
  // "Caused by:" and one line per cause: indented by four spaces when there
  // is one, numbered from 0 in five columns and ": " when there are more.
  // Further lines of a cause line up with its first line. Ends with a line end.
  std::string report() const;

 private:
  std::string context_;
  std::vector<std::string> causes_;
};

// "No such file or directory (os error 2)".
std::string os_error_message(std::error_code error);

}  // namespace zarvane::cli
