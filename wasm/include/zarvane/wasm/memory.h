// Memory advice for the large buffers of a run (the input and output bytes,
// the records of very large modules).
#pragma once

#include <cstddef>

namespace zarvane::wasm {

// Asks the operating system to back the buffer with huge pages where it can
// (on Linux with transparent huge pages in "madvise" mode). Call it before
// the buffer is first written: tens of megabytes then take a few dozen page
// faults instead of thousands. Does nothing for small buffers or elsewhere.
void advise_huge_pages(void* data, size_t size);

// Backs a buffer that is about to be filled with memory at once, side by
// side on the worker pool: the first touch of a fresh page zeroes it, which
// for megabytes of records costs about as much as filling them, and would
// otherwise all fall on the thread that fills them. For buffers of two
// megabytes and more, with more than one thread, on Linux 5.14 or later;
// elsewhere it does nothing. Not from within a pool task.
void populate_side_by_side(void* data, size_t size);

}  // namespace zarvane::wasm
