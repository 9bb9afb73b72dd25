#include "zarvane/wasm/settled_code.h"

#include <algorithm>
#include <cassert>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace zarvane::wasm {

namespace {

// A stretch shorter than this takes no code: a block each for the dead
// code between scattered live bodies would make many blocks to look
// through, for little memory.
constexpr uint32_t kLeastStretch = 4096;
// Free input beyond what the next batch may take goes back in steps of
// this at least: handing pages back stops every thread of the process a
// moment (their view of the memory is cleared).
constexpr size_t kReleaseStep = size_t{2} << 20;
constexpr size_t kLeastBlock = size_t{1} << 20;

}  // namespace

void SettledCode::free_input(uint32_t begin, uint32_t end) {
  if (input_.empty() || end <= begin) return;
  assert(end <= input_.size());
  if (first_free_ < free_.size()) {
    Stretch& last = free_.back();
    assert(last.end <= begin);
    if (last.end == begin && last.block == kNoBlock && !last.released) {
      last.end = end;
      return;
    }
  }
  free_.push_back({begin, end});
}

uint32_t SettledCode::add_block(uint8_t* data, size_t size) {
  // Offsets are 32-bit, as they are in the input.
  if (size > UINT32_MAX - total_) throw std::bad_alloc();
  data_.push_back(data);
  starts_.push_back(static_cast<uint32_t>(total_));
  total_ += size;
  return static_cast<uint32_t>(data_.size() - 1);
}

SettledCode::Place SettledCode::place(size_t size, size_t more) {
  auto* const input = const_cast<uint8_t*>(input_.data());
  for (; first_free_ < free_.size(); ++first_free_) {
    Stretch& s = free_[first_free_];
    const size_t room = s.end - s.begin;
    if (room >= size && (s.block != kNoBlock || room >= kLeastStretch)) {
      if (s.block == kNoBlock) {
        s.block = add_block(input + s.begin, room);
        // The block's first offset stands for the stretch's first byte.
      }
      const uint32_t block_begin = static_cast<uint32_t>(data_[s.block] - input);
      const Place at{starts_[s.block] + (s.begin - block_begin), input + s.begin};
      s.begin += static_cast<uint32_t>(size);
      return at;
    }
    // Given up: what is left of it holds no code. The stretches are in
    // order, and the next body is about as large.
    if (!s.released) release(s.begin, s.end);
  }
  if (owned_block_ == kNoBlock || size > owned_room_) {
    const size_t bytes = std::max({size, more, kLeastBlock});
    owned_.emplace_back(new uint8_t[bytes]);
    owned_block_ = add_block(owned_.back().get(), bytes);
    owned_next_ = owned_.back().get();
    owned_room_ = bytes;
    owned_bytes_ += bytes;
  }
  const Place at{starts_[owned_block_] + static_cast<uint32_t>(owned_next_ - data_[owned_block_]), owned_next_};
  owned_next_ += size;
  owned_room_ -= size;
  return at;
}

void SettledCode::trim(size_t placed) {
  size_t kept = 0;
  for (size_t i = first_free_; i < free_.size(); ++i)
    if (!free_[i].released) kept += free_[i].end - free_[i].begin;
  const size_t keep = std::max(placed, kLeastBlock);
  if (kept <= keep + kReleaseStep) return;
  // The first stretches are the next to take code: those at the end go.
  for (size_t i = free_.size(); i-- > first_free_ && kept > keep;) {
    Stretch& s = free_[i];
    if (s.released) continue;
    kept -= s.end - s.begin;
    release(s.begin, s.end);
    s.released = true;
  }
}

void SettledCode::release_free() {
  for (; first_free_ < free_.size(); ++first_free_)
    if (!free_[first_free_].released) release(free_[first_free_].begin, free_[first_free_].end);
}

void SettledCode::release(uint32_t begin, uint32_t end) {
#if defined(__linux__) && defined(MADV_DONTNEED)
  static const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  // Only pages wholly inside go: the others hold live bytes too.
  const auto base = reinterpret_cast<uintptr_t>(input_.data());
  const uintptr_t from = (base + begin + page - 1) & ~(page - 1);
  const uintptr_t to = (base + end) & ~(page - 1);
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
#else
  (void)begin;
  (void)end;
#endif
}

std::span<const uint8_t> SettledCode::code(uint32_t offset, uint32_t size) const {
  assert(!starts_.empty());
  // Blocks of a MiB or more of their own, or stretches of 4 KiB and more:
  // thousands of them where most bodies were settled. Bodies are mostly
  // asked for in the order they were placed, so that the block of the last
  // one asked for on this thread, or the next, is tried first.
  thread_local const SettledCode* last_store = nullptr;
  thread_local size_t last_block = 0;
  size_t block = last_store == this ? last_block : 0;
  auto holds = [&](size_t b) {
    return b < starts_.size() && starts_[b] <= offset && (b + 1 == starts_.size() || offset < starts_[b + 1]);
  };
  if (!holds(block) && !holds(++block)) {
    const auto after = std::upper_bound(starts_.begin(), starts_.end(), offset);
    block = static_cast<size_t>(after - starts_.begin()) - 1;
  }
  last_store = this;
  last_block = block;
  return {data_[block] + (offset - starts_[block]), size};
}

}  // namespace zarvane::wasm
