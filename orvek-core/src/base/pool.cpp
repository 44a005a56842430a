#include "base/pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace orvek {
namespace {

// One batch of work: tasks are claimed by an atomic counter, so any thread can take any index.
struct Batch {
  std::size_t n = 0;
  const std::function<void(std::size_t)>* task = nullptr;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0};
  std::mutex err_mutex;
  std::size_t err_index = 0;
  std::exception_ptr err;

  void work() {
    for (;;) {
      const std::size_t i = next.fetch_add(1);
      if (i >= n) return;
      try {
        (*task)(i);
      } catch (...) {
        std::lock_guard lock(err_mutex);
        if (!err || i < err_index) {
          err = std::current_exception();
          err_index = i;
        }
      }
      done.fetch_add(1);
    }
  }
};

class Pool {
 public:
  // Returns once every worker it could start is ready.
  explicit Pool(std::size_t workers) {
    threads_.reserve(workers);
    for (std::size_t w = 0; w < workers; ++w) {
      // A process short of threads or address space runs with the workers it could start: the
      // caller works too, and no result depends on the count.
      try {
        threads_.emplace_back([this] { loop(); });
      } catch (const std::system_error&) {
        break;
      }
    }
    std::unique_lock lock(mutex_);
    done_cv_.wait(lock, [&] { return ready_ == threads_.size(); });
  }
  // The pool lives for the whole process; its threads are never joined.
  ~Pool() = delete;

  std::size_t size() const { return threads_.size() + 1; }

  void run(std::size_t n, const std::function<void(std::size_t)>& task) {
    // One batch at a time: concurrent callers queue here.
    std::lock_guard run_lock(run_mutex_);
    Batch batch;
    batch.n = n;
    batch.task = &task;
    {
      std::lock_guard lock(mutex_);
      batch_ = &batch;
      ++generation_;
    }
    cv_.notify_all();
    batch.work();
    {
      std::unique_lock lock(mutex_);
      done_cv_.wait(lock, [&] { return batch.done.load() == n && active_ == 0; });
      batch_ = nullptr;
    }
    if (batch.err) std::rethrow_exception(batch.err);
  }

 private:
  void loop() {
    // A thread's first allocation takes its allocation arena, for which glibc reserves tens of
    // MiB of address space. Taken here, the pool's whole reserve is in the process's size once
    // the pool exists, before a size is checked against what the process can still obtain.
    void* volatile first = std::malloc(1);
    std::free(first);
    {
      std::lock_guard lock(mutex_);
      ++ready_;
    }
    done_cv_.notify_all();
    std::uint64_t seen = 0;
    for (;;) {
      Batch* b;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return generation_ != seen && batch_ != nullptr; });
        seen = generation_;
        b = batch_;
        ++active_;
      }
      b->work();
      {
        std::lock_guard lock(mutex_);
        --active_;
      }
      done_cv_.notify_all();
    }
  }

  std::vector<std::thread> threads_;
  std::mutex run_mutex_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  Batch* batch_ = nullptr;
  std::uint64_t generation_ = 0;
  std::size_t active_ = 0;
  std::size_t ready_ = 0;  // workers started and past their first allocation
};

std::atomic<Pool*> g_pool{nullptr};
std::mutex g_pool_mutex;

// In a forked child the parent's workers are gone: forget the pool (leaking it, since its
// mutexes may be held by threads that no longer exist) and build a new one on first use.
void forget_pool_in_child() {
  g_pool.store(nullptr);
  new (&g_pool_mutex) std::mutex();
}

Pool& pool() {
  Pool* p = g_pool.load(std::memory_order_acquire);
  if (p) return *p;
  static std::once_flag atfork_once;
  std::call_once(atfork_once, [] { pthread_atfork(nullptr, nullptr, forget_pool_in_child); });
  std::lock_guard lock(g_pool_mutex);
  p = g_pool.load(std::memory_order_acquire);
  if (!p) {
    const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    p = new Pool(hw - 1);
    g_pool.store(p, std::memory_order_release);
  }
  return *p;
}

}  // namespace

void parallel_for(std::size_t n, const std::function<void(std::size_t)>& task) {
  if (n == 0) return;
  pool().run(n, task);
}

std::size_t pool_size() { return pool().size(); }

}  // namespace orvek
