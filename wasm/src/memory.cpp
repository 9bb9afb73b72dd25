// Huge-page advice and population for large buffers.
#include "zarvane/wasm/memory.h"

#include <algorithm>
#include <cstdint>

#include "zarvane/wasm/threads.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace zarvane::wasm {

void advise_huge_pages(void* data, size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(kHuge - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

void populate_side_by_side(void* data, size_t size) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  constexpr uintptr_t kPage = 4096;
  constexpr uintptr_t kChunk = uintptr_t{2} << 20;
  constexpr size_t kWorthFrom = size_t{2} << 20;
  if (size < kWorthFrom || thread_count() == 1) return;
  // madvise takes whole pages: the partial ones at the ends are left to
  // fault in as usual.
  uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kPage - 1) & ~(kPage - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(kPage - 1);
  if (end <= begin) return;
  // Chunks between huge-page boundaries, so that no two threads fault in
  // one huge page.
  const uintptr_t base = begin & ~(kChunk - 1);
  const auto chunks = static_cast<uint32_t>((end - base + kChunk - 1) / kChunk);
  parallel_for(chunks, [&](uint32_t c, uint32_t) {
    uintptr_t from = std::max(begin, base + c * kChunk);
    uintptr_t to = std::min(end, base + (c + 1) * kChunk);
    // Failure (an older kernel) leaves the pages to be faulted in as usual.
    (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
  });
#else
  (void)data;
  (void)size;
#endif
}

}  // namespace zarvane::wasm
