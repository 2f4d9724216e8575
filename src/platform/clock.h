// The one clock of the process: wall time, monotonic time and every sleep or timed wait.
//
// All waits the daemon makes (the 2 s start-up wait, the queue's pauses, back-off, polling loops) go
// through here so that tests can run them fast (`ScaledClock`) or step them by hand (`ManualClock`).
// Thread-safe. `set_clock` is for tests: install a clock before starting the code under test and
// restore the real one (nullptr) after it has stopped.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

class ClockSource {
 public:
  virtual ~ClockSource() = default;
  virtual int64_t unix_now() = 0;  // wall clock, Unix seconds
  virtual std::chrono::steady_clock::time_point steady_now() = 0;
  virtual void sleep_for(std::chrono::nanoseconds d) = 0;
  // How long to really block for a timed wait that the code means to last `d`.
  virtual std::chrono::nanoseconds real_wait(std::chrono::nanoseconds d) = 0;
  // True when time moves only by sleeps (a test clock): a wait cannot end early there.
  virtual bool moves_by_sleeps() const { return false; }
};

// The clock in force (the real one unless a test installed another).
ClockSource& clock();
// Installs `c` (not owned) or, with nullptr, the real clock again.
void set_clock(ClockSource* c);

inline int64_t unix_now() { return clock().unix_now(); }
inline std::chrono::steady_clock::time_point steady_now() { return clock().steady_now(); }
inline void sleep_for(std::chrono::nanoseconds d) { clock().sleep_for(d); }

// Waits on `cv` for at most `d` (as the clock scales it) or until `pred` holds; returns pred().
template <class Lock, class Pred>
bool wait_for(std::condition_variable& cv, Lock& lock, std::chrono::nanoseconds d, Pred pred) {
  return cv.wait_for(lock, clock().real_wait(d), pred);
}
template <class Lock, class Pred>
bool wait_for(std::condition_variable_any& cv, Lock& lock, std::chrono::nanoseconds d, Pred pred) {
  return cv.wait_for(lock, clock().real_wait(d), pred);
}

// Sleeps for `d` as sleep_for does, but ends early once `pred` holds (checked when `cv` is notified);
// under a clock that moves only by sleeps it is one plain sleep. Returns pred().
template <class Lock, class Pred>
bool interruptible_sleep(std::condition_variable_any& cv, Lock& lock, std::chrono::nanoseconds d, Pred pred) {
  if (clock().moves_by_sleeps()) {
    lock.unlock();
    clock().sleep_for(d);
    lock.lock();
    return pred();
  }
  return cv.wait_for(lock, clock().real_wait(d), pred);
}

// Real time, every wait shortened by `factor` (a 2 s wait lasts 20 ms with factor 100).
class ScaledClock : public ClockSource {
 public:
  explicit ScaledClock(double factor) : factor_(factor) {}
  int64_t unix_now() override;
  std::chrono::steady_clock::time_point steady_now() override;
  void sleep_for(std::chrono::nanoseconds d) override;
  std::chrono::nanoseconds real_wait(std::chrono::nanoseconds d) override;

 private:
  double factor_;
};

// Time stands still until a sleep or `advance` moves it; sleeps return at once and are recorded.
class ManualClock : public ClockSource {
 public:
  explicit ManualClock(int64_t start_unix = 1700000000) : start_unix_(start_unix) {}
  int64_t unix_now() override;
  std::chrono::steady_clock::time_point steady_now() override;
  void sleep_for(std::chrono::nanoseconds d) override;
  std::chrono::nanoseconds real_wait(std::chrono::nanoseconds d) override;
  bool moves_by_sleeps() const override { return true; }

  void advance(std::chrono::nanoseconds d);
  // From now on only these threads' sleeps and waits move the clock; those of any other thread (a
  // background loop of the code under test) last their real time, so that time does not move at the
  // pace of the machine's scheduling. Empty (the default): every thread moves it.
  void set_movers(std::vector<std::thread::id> movers);
  // Steps the wall clock alone, as a time sync or the user setting the date does.
  void step_wall(std::chrono::seconds d);
  std::vector<std::chrono::nanoseconds> sleeps() const;
  void clear_sleeps();

 private:
  const int64_t start_unix_;
  mutable std::mutex mu_;
  std::chrono::nanoseconds offset_{0};
  std::chrono::seconds wall_step_{0};
  std::vector<std::chrono::nanoseconds> sleeps_;
  std::vector<std::thread::id> movers_;

  bool moved_here() const;  // under mu_
};

}  // namespace platform
