// A fixed pool of std::threads, started on first use and kept for the rest
// of the process. Each run's tasks are shared out in consecutive stretches,
// one a thread; a thread takes its own stretch's tasks first, then what is
// left of the others'. A task that throws (out of memory, mostly) stops the
// handing out of tasks, and the first exception reaches the caller of
// parallel_for once every worker that took part in the run has left it.
#include "zarvane/wasm/threads.h"

#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace zarvane::wasm {

namespace {

uint32_t cores_available() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<uint32_t>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n ? n : 1;
}

std::atomic<uint32_t> requested{0};

class Pool {
 public:
  // Asked for `threads` in all. When the system refuses a thread (no
  // address space for its stack, a process limit), the ones started are
  // stopped again and the caller's thread does all the work: at that limit,
  // the memory their stacks take is better left to the work.
  explicit Pool(uint32_t threads) : shares_(threads), wanted_(threads) {
    threads_.reserve(threads - 1);
    for (uint32_t i = 0; i + 1 < threads; ++i) {
      try {
        threads_.emplace_back([this, i] { serve(i + 1); });
      } catch (const std::system_error&) {
        stop();
        break;
      }
    }
  }
  ~Pool() { stop(); }
  uint32_t wanted() const { return wanted_; }

  void run(uint32_t tasks, const std::function<void(uint32_t, uint32_t)>& task) {
    {
      std::lock_guard lock(mutex_);
      task_ = &task;
      for (uint32_t w = 0; w < wanted_; ++w) {
        shares_[w].next.store(static_cast<uint32_t>(uint64_t{tasks} * w / wanted_), std::memory_order_relaxed);
        shares_[w].end = static_cast<uint32_t>(uint64_t{tasks} * (w + 1) / wanted_);
      }
      stopped_.store(false, std::memory_order_relaxed);
      open_ = true;
      ++generation_;
      published_.store(generation_, std::memory_order_release);
    }
    wake_.notify_all();
    work(0);
    // Every task is taken; wait for the workers that took one. A worker
    // that has not woken yet is not waited for: a sleeping core can take
    // milliseconds to wake, far longer than the tasks.
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return active_ == 0; });
    open_ = false;
    task_ = nullptr;
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
  }

 private:
  // The passes of a run over many functions take the same stretches of
  // them to the same threads, so that what a thread wrote for a function
  // (its tree, its plan, its record) is still in that thread's cache when
  // the next pass reads or writes it there. Taken from another core, every
  // line of it stalled the thread that wrote it next; tasks from one
  // counter for all sent each stretch to a different thread every time.
  void work(uint32_t worker) {
    for (uint32_t k = 0; k < wanted_; ++k) {
      Share& share = shares_[(worker + k) % wanted_];
      for (uint32_t t = share.next.fetch_add(1); t < share.end; t = share.next.fetch_add(1)) {
        if (stopped_.load(std::memory_order_relaxed)) return;
        try {
          (*task_)(t, worker);
        } catch (...) {
          stopped_.store(true);
          std::lock_guard lock(mutex_);
          if (!error_) error_ = std::current_exception();
          return;
        }
      }
    }
  }
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
      // Workers on the look-out see it at once.
      published_.fetch_add(1, std::memory_order_release);
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }
  // A pass makes many short runs one after the other. Waking a worker that
  // sleeps costs the caller a system call and the worker tens of
  // microseconds (more on a virtual machine); one that looks out for the
  // next run a while joins it at once. The look-out costs the core's time:
  // it lasts long enough for the short stretches of work on the caller's
  // thread between runs.
  void spin_for_next(uint64_t seen) {
    constexpr auto kSpin = std::chrono::microseconds(200);
    const auto until = std::chrono::steady_clock::now() + kSpin;
    for (uint32_t i = 1;; ++i) {
      if (published_.load(std::memory_order_acquire) != seen) return;
      pause();
      if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) return;
    }
  }
  static void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }
  void serve(uint32_t worker) {
    uint64_t seen = 0;
    while (true) {
      spin_for_next(seen);
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stop_ || (open_ && generation_ != seen); });
        if (stop_) return;
        seen = generation_;
        ++active_;
      }
      work(worker);
      std::lock_guard lock(mutex_);
      if (--active_ == 0) done_.notify_one();
    }
  }

  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  const std::function<void(uint32_t, uint32_t)>* task_ = nullptr;
  // A thread's stretch of the tasks: the next one not taken, and its end.
  struct alignas(64) Share {
    std::atomic<uint32_t> next{0};
    uint32_t end = 0;
  };
  std::vector<Share> shares_;
  // Set by a task that threw: no further task starts.
  std::atomic<bool> stopped_{false};
  // Workers inside the current run (under mutex_). A run is open from its
  // start until its caller has seen every worker that joined it leave;
  // workers that wake after that wait for the next.
  uint32_t active_ = 0;
  bool open_ = false;
  uint64_t generation_ = 0;
  // Changes with every run (it is generation_ then) and on stop: what
  // workers on the look-out watch.
  std::atomic<uint64_t> published_{0};
  bool stop_ = false;
  std::exception_ptr error_;  // the first a task threw, under mutex_
  uint32_t wanted_;
};

std::mutex pool_mutex;
std::unique_ptr<Pool> pool;

}  // namespace

void set_thread_count(uint32_t threads) { requested.store(threads); }

uint32_t thread_count() {
  uint32_t n = requested.load();
  return n ? n : cores_available();
}

void parallel_for(uint32_t tasks, const std::function<void(uint32_t, uint32_t)>& task) {
  uint32_t threads = thread_count();
  if (threads <= 1 || tasks <= 1) {
    for (uint32_t t = 0; t < tasks; ++t) task(t, 0);
    return;
  }
  std::lock_guard lock(pool_mutex);
  if (!pool || pool->wanted() != threads) {
    pool.reset();
    pool = std::make_unique<Pool>(threads);
  }
  pool->run(tasks, task);
}

}  // namespace zarvane::wasm
