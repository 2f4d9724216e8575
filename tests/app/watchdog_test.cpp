// The watchdog's loop over scripted answers, on a clock that only records its sleeps. The whole process
// (a real drive whose parent goes away) is in tests/e2e/watchdog_test.cpp.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/watchdog.h"
#include "fs/qorm.h"
#include "platform/clock.h"

using namespace std::chrono_literals;

namespace {

struct Check {
  bool parent_alive;
  bool busy;
};

struct Case {
  const char* what;
  std::vector<Check> checks;  // the answers at each check, in order; the last one must end the loop
};

TEST(ParentWatchdog, EndsAtTheFirstCheckWithTheParentGoneAndNothingToSend) {
  const std::vector<Case> cases = {
      {"parent gone, drive idle: at once", {{false, false}}},
      {"parent alive, whether busy or not", {{true, false}, {true, true}, {true, false}, {false, false}}},
      {"parent gone while uploads are pending: stays until they are done",
       {{false, true}, {false, true}, {false, true}, {false, false}}},
      {"busy, parent goes, still busy, then idle", {{true, true}, {false, true}, {false, false}}},
  };
  for (const auto& c : cases) {
    platform::ManualClock clock;
    platform::set_clock(&clock);
    size_t at = 0;       // the check being made
    size_t ended_at = 0; // 1 + the check at which `end` was called
    app::watch_parent(
        [&] {
          ++at;
          return at <= c.checks.size() ? c.checks[at - 1].parent_alive : false;
        },
        [&] { return at <= c.checks.size() ? c.checks[at - 1].busy : false; }, [&] { ended_at = at; });
    platform::set_clock(nullptr);

    EXPECT_EQ(ended_at, c.checks.size()) << c.what;
    // The first check comes at once, each next one 2 s after the last.
    EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::nanoseconds>(c.checks.size() - 1, 2s)) << c.what;
  }
}

TEST(ParentWatchdog, ADriveWithoutAQueueHasNothingToSend) {
  Qorm qorm;
  EXPECT_FALSE(app::drive_busy(qorm));
}

}  // namespace
