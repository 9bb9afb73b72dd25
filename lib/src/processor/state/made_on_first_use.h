// An array whose elements are made where each is first used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

namespace zarvane {

// The elements are made where each is first used, on the thread of the
// task that uses it: for arrays of megabytes shared out among threads (a
// batch's items), whose pages the system clears where each is first
// written. Made up front on one thread, the others waited for all of it,
// and then took every element's lines from that thread's cache.
template <class T>
class MadeOnFirstUse {
 public:
  explicit MadeOnFirstUse(size_t size) : data_(std::allocator<T>().allocate(size)), made_(size, 0), size_(size) {}
  MadeOnFirstUse(const MadeOnFirstUse&) = delete;
  MadeOnFirstUse& operator=(const MadeOnFirstUse&) = delete;
  ~MadeOnFirstUse() {
    for (size_t i = 0; i < size_; ++i)
      if (made_[i]) data_[i].~T();
    std::allocator<T>().deallocate(data_, size_);
  }
  // Element i, made now if this is its first use (by one thread at a time
  // for the same i).
  T& use(size_t i) {
    if (!made_[i]) {
      new (data_ + i) T();
      made_[i] = 1;
    }
    return data_[i];
  }
  // An element used before.
  T& operator[](size_t i) { return data_[i]; }

 private:
  T* data_;
  std::vector<uint8_t> made_;
  size_t size_;
};

}  // namespace zarvane
