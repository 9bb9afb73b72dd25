// The worker threads of per-function work: validating, analysing and
// encoding function bodies are independent per function, so they run on a
// pool of threads. Callers split the work into tasks and keep anything
// that must happen in order (edits of the module, errors, log events) for
// afterwards, on their own thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>

namespace zarvane::wasm {

// How many threads per-function work uses: 0 (the default) means the
// cores this process may run on; 1 runs everything on the calling thread.
void set_thread_count(uint32_t threads);
uint32_t thread_count();

// Runs task(t, worker) for every t in [0, tasks) and returns when all are
// done. `worker` is in [0, thread_count()) and no two tasks run at once with
// the same worker, so per-worker storage needs no lock. A task that throws
// stops the starting of further tasks; the first exception is rethrown to
// the caller once every worker is idle. With one thread, or one task,
// everything runs on the caller in task order. Not reentrant: a task must
// not call parallel_for.
void parallel_for(uint32_t tasks, const std::function<void(uint32_t task, uint32_t worker)>& task);

// Runs f(i, worker) for every i in [0, count), `per_task` consecutive items
// to a task (items cheap on their own are better taken in runs).
template <class F>
void parallel_for_each(uint32_t count, uint32_t per_task, F&& f) {
  parallel_for((count + per_task - 1) / per_task, [&](uint32_t task, uint32_t worker) {
    const uint32_t end = std::min(count, (task + 1) * per_task);
    for (uint32_t i = task * per_task; i < end; ++i) f(i, worker);
  });
}

}  // namespace zarvane::wasm
