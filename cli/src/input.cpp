#include "input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "descriptor_io.h"
#include "error_chain.h"
#include "zarvane/wasm/memory.h"
#include "zarvane/wasm/threads.h"

namespace zarvane::cli {

namespace {

std::string too_large(uint64_t limit) {
  return "the input is larger than " + std::to_string(limit) + " bytes, the largest module the tool reads";
}

// Everything up to the end of the stream, at most `limit` bytes. The buffer
// starts at `capacity` bytes and doubles whenever it fills, up to the
// limit; a full buffer of the limit's size takes one byte more only to know
// a longer input as such (growing it by that byte would copy all of it).
Result<InputBytes, std::string> read_to_end(int fd, size_t capacity, uint64_t limit) {
  const size_t most = static_cast<size_t>(std::min<uint64_t>(limit, SIZE_MAX));
  capacity = std::clamp<size_t>(capacity, std::min<size_t>(1024, most), most);
  std::shared_ptr<uint8_t[]> buffer(new uint8_t[capacity]);
  wasm::advise_huge_pages(buffer.get(), capacity);
  size_t size = 0;
  for (;;) {
    if (size == capacity) {
      if (capacity == most) {
        uint8_t beyond = 0;
        Result<size_t, std::error_code> n = read_some(fd, &beyond, 1);
        if (!n) return fail(os_error_message(n.error()));
        if (*n == 0) break;
        return fail(too_large(limit));
      }
      size_t larger = capacity >= most / 2 ? most : capacity * 2;
      std::shared_ptr<uint8_t[]> bigger(new uint8_t[larger]);
      wasm::advise_huge_pages(bigger.get(), larger);
      std::memcpy(bigger.get(), buffer.get(), size);
      buffer = std::move(bigger);
      capacity = larger;
    }
    Result<size_t, std::error_code> n = read_some(fd, buffer.get() + size, capacity - size);
    if (!n) return fail(os_error_message(n.error()));
    if (*n == 0) break;
    size += *n;
  }
  return InputBytes{std::move(buffer), size};
}

// Reads `size` bytes at `offset`, fewer only where the file ends first.
Result<size_t, std::error_code> read_at(int fd, uint8_t* data, size_t size, uint64_t offset) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, data + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::error_code(errno, std::system_category()));
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

// A regular file of `size` bytes, read in pieces side by side: the copy
// from the page cache into fresh pages costs about as much per byte as
// reading the module does, and on one thread it would come before any of
// it. Anything but the size found at the start (the file changed while it
// was read) is read again from the start, as a stream.
Result<InputBytes, std::string> read_file(int fd, size_t size, uint64_t limit) {
  constexpr size_t kPiece = size_t{1} << 20;
  const auto pieces = static_cast<uint32_t>((size + kPiece - 1) / kPiece);
  const size_t capacity = size + 1;
  if (pieces < 2 || wasm::thread_count() == 1) return read_to_end(fd, capacity, limit);
  std::shared_ptr<uint8_t[]> buffer(new uint8_t[capacity]);
  wasm::advise_huge_pages(buffer.get(), capacity);
  std::vector<Result<size_t, std::error_code>> read(pieces, size_t{0});
  wasm::parallel_for(pieces, [&](uint32_t piece, uint32_t) {
    const size_t begin = size_t{piece} * kPiece;
    const size_t n = std::min(kPiece, size - begin);
    read[piece] = read_at(fd, buffer.get() + begin, n, begin);
  });
  bool whole = true;
  for (uint32_t piece = 0; piece < pieces; ++piece) {
    if (!read[piece]) return fail(os_error_message(read[piece].error()));
    whole &= *read[piece] == std::min(kPiece, size - size_t{piece} * kPiece);
  }
  if (whole) {
    Result<size_t, std::error_code> beyond = read_at(fd, buffer.get() + size, 1, size);
    if (!beyond) return fail(os_error_message(beyond.error()));
    if (*beyond == 0) return InputBytes{std::move(buffer), size};
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) return fail(os_error_message({errno, std::system_category()}));
  return read_to_end(fd, capacity, limit);
}

}  // namespace

Result<InputBytes, std::string> read_input(const std::string& path, uint64_t limit) {
  if (path == "-") return read_to_end(STDIN_FILENO, 1024, limit);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error_message({errno, std::system_category()}));
  struct stat st;
  size_t capacity = 1024;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (static_cast<uint64_t>(st.st_size) > limit) {
      ::close(fd);
      return fail("the input is " + std::to_string(st.st_size) + " bytes, larger than " + std::to_string(limit) +
                  " bytes, the largest module the tool reads");
    }
    Result<InputBytes, std::string> bytes = read_file(fd, static_cast<size_t>(st.st_size), limit);
    ::close(fd);
    return bytes;
  }
  Result<InputBytes, std::string> bytes = read_to_end(fd, capacity, limit);
  ::close(fd);
  return bytes;
}

}  // namespace zarvane::cli
