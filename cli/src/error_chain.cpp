// Building error chains and their failure report.
#include "error_chain.h"

#include <cstdio>

namespace zarvane::cli {

namespace {

// Appends `message`, putting `indent` in front of each of its further lines.
void append_indented(std::string& out, const std::string& message, std::string_view indent) {
  for (char c : message) {
    out += c;
    // Follows the line end at once, so a message that ends in one leaves a trailing indent.
    if (c == '\n') out += indent;
  }
}

}  // namespace

ErrorChain ErrorChain::from_error(std::string context, const ErrorSource& error) {
  std::vector<std::string> causes;
  // The error itself is the first entry, so a chain built here has at least one cause.
  for (const ErrorSource* e = &error; e != nullptr; e = e->cause()) causes.push_back(e->message());
  return ErrorChain(std::move(context), std::move(causes));
}

ErrorChain ErrorChain::from_os_error(std::string context, std::error_code error) {
  return ErrorChain(std::move(context), {os_error_message(error)});
}

std::string ErrorChain::report() const {
  std::string out = "Error: " + context_ + "\n";
  if (!causes_.empty()) out += "\nCaused by:\n";
  // No causes at all takes the other branch, whose loop then adds nothing.
  if (causes_.size() == 1) {
    out += "    ";
    append_indented(out, causes_[0], "    ");
    out += '\n';
  } else {
    for (size_t i = 0; i < causes_.size(); ++i) {
      char number[32];
      // Five columns plus ": " make the seven spaces used as indent below; an index of 100000 or
      // more would be wider. The longest 64-bit index, 20 digits, still fits the array.
      std::snprintf(number, sizeof number, "%5zu: ", i);
      out += number;
      append_indented(out, causes_[i], "       ");
      out += '\n';
    }
  }
  return out;
}

std::string os_error_message(std::error_code error) {
  return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

}  // namespace zarvane::cli
