#include "platform/clock.h"

#include <algorithm>
#include <ctime>
#include <thread>

namespace platform {
namespace {

class RealClock : public ClockSource {
 public:
  int64_t unix_now() override { return static_cast<int64_t>(::time(nullptr)); }
  std::chrono::steady_clock::time_point steady_now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::nanoseconds d) override {
    if (d.count() > 0) std::this_thread::sleep_for(d);
  }
  std::chrono::nanoseconds real_wait(std::chrono::nanoseconds d) override { return d; }
};

// Never destroyed: detached threads may still ask the time while the process exits.
RealClock& real_clock() {
  static RealClock* c = new RealClock;
  return *c;
}

std::atomic<ClockSource*> g_clock{nullptr};

}  // namespace

ClockSource& clock() {
  ClockSource* c = g_clock.load(std::memory_order_acquire);
  return c ? *c : real_clock();
}

void set_clock(ClockSource* c) { g_clock.store(c, std::memory_order_release); }

int64_t ScaledClock::unix_now() { return real_clock().unix_now(); }
std::chrono::steady_clock::time_point ScaledClock::steady_now() { return real_clock().steady_now(); }
void ScaledClock::sleep_for(std::chrono::nanoseconds d) { real_clock().sleep_for(real_wait(d)); }
std::chrono::nanoseconds ScaledClock::real_wait(std::chrono::nanoseconds d) {
  return std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(d.count()) / factor_));
}

int64_t ManualClock::unix_now() {
  std::lock_guard lock(mu_);
  return start_unix_ + std::chrono::duration_cast<std::chrono::seconds>(offset_).count() + wall_step_.count();
}
std::chrono::steady_clock::time_point ManualClock::steady_now() {
  std::lock_guard lock(mu_);
  return std::chrono::steady_clock::time_point(offset_);
}
bool ManualClock::moved_here() const {
  return movers_.empty() || std::find(movers_.begin(), movers_.end(), std::this_thread::get_id()) != movers_.end();
}
void ManualClock::sleep_for(std::chrono::nanoseconds d) {
  {
    std::lock_guard lock(mu_);
    if (moved_here()) {
      sleeps_.push_back(d);
      if (d.count() > 0) offset_ += d;
      return;
    }
  }
  real_clock().sleep_for(d);
}
std::chrono::nanoseconds ManualClock::real_wait(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  if (!moved_here()) return d;
  if (d.count() > 0) offset_ += d;
  return std::chrono::nanoseconds(0);
}
void ManualClock::set_movers(std::vector<std::thread::id> movers) {
  std::lock_guard lock(mu_);
  movers_ = std::move(movers);
}
void ManualClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  if (d.count() > 0) offset_ += d;
}
void ManualClock::step_wall(std::chrono::seconds d) {
  std::lock_guard lock(mu_);
  wall_step_ += d;
}
std::vector<std::chrono::nanoseconds> ManualClock::sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}
void ManualClock::clear_sleeps() {
  std::lock_guard lock(mu_);
  sleeps_.clear();
}

}  // namespace platform
