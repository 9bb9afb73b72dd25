// The writer's bytes to a file descriptor through a bounded buffer, so that
// an output is never held whole in memory: small writes are gathered, large
// ones go straight through. The first failed write stops the writing and is
// kept for the report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <system_error>

#include "zarvane/base/result.h"
#include "zarvane/wasm/writer.h"

namespace zarvane::cli {

class DescriptorSink final : public wasm::ByteSink {
 public:
  static constexpr size_t kBufferSize = size_t{1} << 17;

  explicit DescriptorSink(int fd);
  bool write(std::span<const uint8_t> bytes) override;
  // Writes what is still buffered; false on failure.
  bool flush();
  // Why the writing stopped.
  std::error_code error() const { return error_; }

 private:
  bool write_through(std::span<const uint8_t> bytes);

  int fd_;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t used_ = 0;
  std::error_code error_;
};

// Makes an output's bytes in a sink; false when the sink stopped it.
using ProduceOutput = std::function<bool(wasm::ByteSink&)>;

// Writes all the bytes `produce` makes to the descriptor.
Result<void, std::error_code> write_produced(int fd, const ProduceOutput& produce);

}  // namespace zarvane::cli
