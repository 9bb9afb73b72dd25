// ErrorSource: what an error value offers so that a caller can print it
// together with its chain of causes (message, then each cause in turn).
#pragma once

#include <string>

namespace zarvane {

class ErrorSource {
 public:
  virtual ~ErrorSource() = default;

  // The error's own message: one line, without the messages of its causes
  // unless the error's format includes them.
  virtual std::string message() const = 0;

  // The error that caused this one, or nullptr. The pointer stays valid as
  // long as this error lives.
  virtual const ErrorSource* cause() const { return nullptr; }
};

}  // namespace zarvane
