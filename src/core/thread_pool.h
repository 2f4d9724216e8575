// The process's pool of worker threads for work that must leave the calling thread: streaming
// downloads, folder pulls and quota refreshes.
//
// Tasks start in the order they were queued, each on whichever worker is free; with n workers at most
// n run at once, and a task that blocks holds its worker for that time (the next task waits in the
// queue). A task's result, or the exception it threw, lands in the future `enqueue` returns; dropping
// that future neither blocks nor cancels the task. Thread-safe: any thread may enqueue.
//
// The daemon builds one pool at start and never stops it; `shutdown` (and the destructor) exist so that
// tests and orderly exits end with every worker joined.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

class ThreadPool {
 public:
  // Starts `threads` workers; throws std::system_error (with no worker left running) when one cannot start.
  explicit ThreadPool(size_t threads);
  // Same as `shutdown`.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues `f` (callable without arguments) and returns the future of its result.
  // Throws std::runtime_error "enqueue on stopped ThreadPool" once `shutdown` has begun.
  template <class F>
  auto enqueue(F&& f) -> std::future<std::invoke_result_t<std::decay_t<F>&>>;

  // Refuses new tasks, lets the workers run every task already queued, then joins them. Idempotent.
  // REQUIRES: not called from one of this pool's tasks (it would wait for itself).
  void shutdown();

 private:
  void worker_loop();

  std::vector<std::thread> workers;
  std::deque<std::function<void()>> tasks;  // guarded by queue_mutex
  std::mutex queue_mutex;                   // held only to push or pop; no task runs under it
  std::condition_variable condition;
  bool stop = false;                        // guarded by queue_mutex
  std::mutex join_mutex;                    // serialises concurrent shutdowns; taken before queue_mutex
};

template <class F>
auto ThreadPool::enqueue(F&& f) -> std::future<std::invoke_result_t<std::decay_t<F>&>> {
  using R = std::invoke_result_t<std::decay_t<F>&>;
  auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
  std::future<R> result = task->get_future();
  {
    std::lock_guard lock(queue_mutex);
    if (stop) throw std::runtime_error("enqueue on stopped ThreadPool");
    tasks.emplace_back([task] { (*task)(); });
  }
  condition.notify_one();
  return result;
}
