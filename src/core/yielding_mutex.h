// A recursive mutex that knows whether threads wait for it, so that a long job taking it batch after
// batch can step aside for them between batches. An unlock wakes a waiter but does not hand the mutex
// over: a thread that locks again at once wins it back before the woken one runs, batch after batch,
// the more so when every core is busy.
//
// Thread-safe. Meets the Lockable requirements, so std::lock_guard and std::unique_lock take it.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

class YieldingMutex {
 public:
  void lock() {
    if (m_.try_lock()) return;
    waiting_.fetch_add(1);
    m_.lock();
    waiting_.fetch_sub(1);
  }
  bool try_lock() { return m_.try_lock(); }
  void unlock() { m_.unlock(); }
  // Whether a thread waits in lock() now.
  bool waited_for() const { return waiting_.load() > 0; }

  // Lets the threads waiting for the mutex now take it before the caller takes it again: returns once
  // none waits, or after `most`, so that a steady stream of them does not hold the job back for good.
  // REQUIRES: the caller does not hold the mutex.
  void let_waiters_in(std::chrono::microseconds most = std::chrono::milliseconds(20)) {
    const auto until = std::chrono::steady_clock::now() + most;
    while (waiting_.load() > 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }

 private:
  std::recursive_mutex m_;
  std::atomic<int> waiting_{0};  // threads blocked in lock()
};
