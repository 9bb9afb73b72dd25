/*
 * Gathers small writes in a 128 KiB buffer in front of a descriptor. Bytes leave through
 * write_through, which keeps the first error and refuses everything after it. Destroying the sink
 * flushes nothing, so write_produced must end with flush.
 */
#include "descriptor_sink.h"

#include <cstring>

#include "descriptor_io.h"

namespace zarvane::cli {

DescriptorSink::DescriptorSink(int fd) : fd_(fd), buffer_(new uint8_t[kBufferSize]) {}

bool DescriptorSink::write_through(std::span<const uint8_t> bytes) {
  if (error_) return false;
  Result<void, std::error_code> written = write_all(fd_, bytes);
  if (!written) {
    error_ = written.error();
    return false;
  }
  return true;
}

bool DescriptorSink::write(std::span<const uint8_t> bytes) {
  if (error_) return false;
  if (bytes.empty()) return true;
  // With 131000 bytes used, 72 more fill the buffer exactly and stay there; 73 would send the
  // 131000 out first.
  if (used_ + bytes.size() <= kBufferSize) {
    std::memcpy(buffer_.get() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
    return true;
  }
  if (!flush()) return false;
  // What would not fit an empty buffer is not worth copying into it.
  if (bytes.size() >= kBufferSize) return write_through(bytes);
  std::memcpy(buffer_.get(), bytes.data(), bytes.size());
  used_ = bytes.size();
  return true;
}

bool DescriptorSink::flush() {
  size_t n = used_;
  // Reset before the write, so the buffer counts as empty even when the write fails.
  used_ = 0;
  return write_through({buffer_.get(), n});
}

Result<void, std::error_code> write_produced(int fd, const ProduceOutput& produce) {
  DescriptorSink sink(fd);
  if (produce(sink) && sink.flush()) return {};
  // Only the sink stops a writer, and it says why.
  std::error_code error = sink.error();
  return fail(error ? error : std::make_error_code(std::errc::io_error));
}

}  // namespace zarvane::cli
