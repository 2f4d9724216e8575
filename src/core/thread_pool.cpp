#include "core/thread_pool.h"

#include <system_error>

ThreadPool::ThreadPool(size_t threads) {
  try {
    workers.reserve(threads);
    for (size_t i = 0; i < threads; ++i) workers.emplace_back([this] { worker_loop(); });
  } catch (...) {
    shutdown();  // the workers already started must not outlive the failed construction
    throw;
  }
}

ThreadPool::~ThreadPool() { shutdown(); }

void ThreadPool::shutdown() {
  std::lock_guard join_lock(join_mutex);
  {
    std::lock_guard lock(queue_mutex);
    stop = true;
  }
  condition.notify_all();
  for (auto& w : workers) {
    if (w.joinable()) w.join();
  }
}

void ThreadPool::worker_loop() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(queue_mutex);
      condition.wait(lock, [this] { return stop || !tasks.empty(); });
      // Queued tasks still run after stop; the worker ends only when none is left.
      if (stop && tasks.empty()) return;
      task = std::move(tasks.front());
      tasks.pop_front();
    }
    task();  // a packaged task: whatever the callable throws lands in its future
  }
}
