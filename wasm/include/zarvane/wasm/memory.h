// Memory advice for the large buffers of a run (the input and output bytes).
#pragma once

#include <cstddef>

namespace zarvane::wasm {

// Asks the operating system to back the buffer with huge pages where it can
// (on Linux with transparent huge pages in "madvise" mode). Call it before
// the buffer is first written: tens of megabytes then take a few dozen page
// faults instead of thousands. Does nothing for small buffers or elsewhere.
void advise_huge_pages(void* data, size_t size);

}  // namespace zarvane::wasm
