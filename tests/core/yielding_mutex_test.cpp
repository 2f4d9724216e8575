// The FILES lock's mutex: a job that takes it batch after batch lets a waiting thread in between batches.
#include "core/yielding_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace {

TEST(YieldingMutex, AThreadWaitingTakesItBeforeTheNextBatch) {
  YieldingMutex m;
  // Whether a plain unlock hands the mutex over is up to the scheduler: the case is played out many times.
  int overtaken = 0;
  for (int round = 0; round < 20; ++round) {
    std::atomic<bool> had{false};
    m.lock();
    std::thread waiter([&] {
      std::lock_guard lock(m);
      had = true;
    });
    while (!m.waited_for()) std::this_thread::yield();
    // The end of a batch: the job lets go and takes the mutex again for the next one, as a batched save does.
    m.unlock();
    m.let_waiters_in(std::chrono::seconds(60));
    m.lock();
    if (!had.load()) ++overtaken;
    m.unlock();
    waiter.join();
  }
  EXPECT_EQ(overtaken, 0) << "a waiting thread did not get the mutex between batches";
  EXPECT_FALSE(m.waited_for());
}

TEST(YieldingMutex, StaysRecursiveAndReturnsAtOnceWhenNoneWaits) {
  YieldingMutex m;
  {
    std::lock_guard outer(m);
    std::lock_guard inner(m);  // the FILES lock is taken again by calls made under it
    EXPECT_FALSE(m.waited_for());
  }
  m.let_waiters_in(std::chrono::hours(1));  // nobody waits: no pause at all
  EXPECT_TRUE(m.try_lock());
  m.unlock();
}

}  // namespace
