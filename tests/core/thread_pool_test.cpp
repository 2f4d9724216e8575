#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/thread_pool.h"

namespace {

// A gate tasks wait at until the test opens it, plus a log of what happened, in order.
class Recorder {
 public:
  void log(const std::string& event) {
    std::lock_guard lock(mu_);
    events_.push_back(event);
    cv_.notify_all();
  }
  void open(const std::string& gate) {
    std::lock_guard lock(mu_);
    open_.push_back(gate);
    cv_.notify_all();
  }
  void wait_open(const std::string& gate) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return std::find(open_.begin(), open_.end(), gate) != open_.end(); });
  }
  // Waits until `n` events were logged (a guard against hanging, not a speed check).
  bool wait_events(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return events_.size() >= n; });
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::vector<std::string> open_;
};

TEST(ThreadPool, TasksStartInArrivalOrder) {
  ThreadPool pool(1);
  Recorder r;
  pool.enqueue([&] { r.wait_open("go"); });  // holds the worker while the rest is queued
  std::vector<std::future<void>> done;
  for (int i = 0; i < 50; ++i) done.push_back(pool.enqueue([&r, i] { r.log(std::to_string(i)); }));
  r.open("go");
  for (auto& f : done) f.get();
  const auto events = r.events();
  ASSERT_EQ(events.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(events[i], std::to_string(i));
}

TEST(ThreadPool, FourRunAtOnceAndTheFifthWaitsForAFreeWorker) {
  ThreadPool pool(4);
  Recorder r;
  std::vector<std::future<void>> done;
  for (int i = 1; i <= 5; ++i) {
    done.push_back(pool.enqueue([&r, i] {
      r.log("start " + std::to_string(i));
      r.wait_open(std::to_string(i));
      r.log("end " + std::to_string(i));
    }));
  }
  ASSERT_TRUE(r.wait_events(4));
  auto events = r.events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(std::count(events.begin(), events.end(), "start 5"), 0);

  r.open("1");
  ASSERT_TRUE(r.wait_events(6));
  events = r.events();
  EXPECT_EQ(events[4], "end 1");
  EXPECT_EQ(events[5], "start 5");

  for (const char* g : {"2", "3", "4", "5"}) r.open(g);
  for (auto& f : done) f.get();
}

TEST(ThreadPool, ResultsAndExceptionsLandInTheFuture) {
  ThreadPool pool(1);
  auto value = pool.enqueue([] { return 42; });
  auto text = pool.enqueue([p = std::make_unique<std::string>("move-only")] { return *p; });
  auto thrown = pool.enqueue([]() -> int { throw std::runtime_error("listing failed"); });
  auto after = pool.enqueue([] { return 7; });  // the same worker goes on after the exception

  EXPECT_EQ(value.get(), 42);
  EXPECT_EQ(text.get(), "move-only");
  try {
    thrown.get();
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "listing failed");
  }
  EXPECT_EQ(after.get(), 7);
}

TEST(ThreadPool, DroppingTheFutureNeitherBlocksNorCancels) {
  ThreadPool pool(2);
  Recorder r;
  pool.enqueue([&] {
    r.wait_open("go");
    r.log("ran");
  });  // future dropped here: had it blocked, the gate below would never open
  r.open("go");
  ASSERT_TRUE(r.wait_events(1));
  EXPECT_EQ(r.events()[0], "ran");
}

TEST(ThreadPool, ShutdownRunsWhatIsQueuedAndRefusesNewTasks) {
  ThreadPool pool(1);
  Recorder r;
  std::atomic<int> ran{0};
  pool.enqueue([&] { r.wait_open("go"); });
  std::vector<std::future<void>> queued;
  for (int i = 0; i < 10; ++i) queued.push_back(pool.enqueue([&] { ++ran; }));

  std::thread stopper([&] { pool.shutdown(); });
  // Until the stopper has set the flag, tasks are still accepted (and must run too).
  for (;;) {
    try {
      queued.push_back(pool.enqueue([&] { ++ran; }));
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "enqueue on stopped ThreadPool");
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(ran.load(), 0);  // the worker is still held at the gate
  r.open("go");
  stopper.join();

  EXPECT_EQ(ran.load(), static_cast<int>(queued.size()));
  for (auto& f : queued) {
    EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  }
  EXPECT_THROW(pool.enqueue([] {}), std::runtime_error);
  pool.shutdown();  // a second shutdown does nothing
}

TEST(ThreadPool, ConcurrentEnqueueRunsEveryTaskOnce) {
  std::atomic<int> sum{0};
  {
    ThreadPool pool(4);
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
      producers.emplace_back([&] {
        for (int i = 1; i <= 250; ++i) pool.enqueue([&sum, i] { sum += i; });
      });
    }
    for (auto& t : producers) t.join();
  }  // the destructor drains the queue and joins
  EXPECT_EQ(sum.load(), 4 * 250 * 251 / 2);
}

}  // namespace
