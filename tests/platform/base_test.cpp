#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <set>

#include "platform/clock.h"
#include "platform/folders.h"
#include "platform/random.h"
#include "support/test_env.h"

using namespace std::chrono_literals;

namespace {

// Sets an environment variable for one scope and restores the old value.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    if (value) ::setenv(name, value, 1); else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (had_) ::setenv(name_, old_.c_str(), 1); else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

TEST(Folders, EnvironmentChoosesEachFolderInOrder) {
  ScopedEnv home("HOME", "/h");
  {
    ScopedEnv a("LOCALAPPDATA", nullptr), b("XDG_DATA_HOME", nullptr);
    EXPECT_EQ(platform::local_app_data(), "/h/.local/share");
    ScopedEnv c("XDG_DATA_HOME", "/xdg");
    EXPECT_EQ(platform::local_app_data(), "/xdg");
    ScopedEnv d("LOCALAPPDATA", "/win");
    EXPECT_EQ(platform::local_app_data(), "/win");
  }
  {
    ScopedEnv a("APPDATA", nullptr), b("XDG_CONFIG_HOME", nullptr);
    EXPECT_EQ(platform::roaming_app_data(), "/h/.config");
    ScopedEnv c("XDG_CONFIG_HOME", "/cfg");
    EXPECT_EQ(platform::roaming_app_data(), "/cfg");
  }
}

TEST(Folders, SystemDirIsPrivate) {
  testing_support::TempDir tmp;
  std::string dir = tmp / "sys/nested";
  ScopedEnv s("CORVALTINE_SYSTEM_DIR", dir.c_str());
  EXPECT_EQ(platform::system_dir(), dir);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Folders, MakeDirsRefusesAFile) {
  testing_support::TempDir tmp;
  testing_support::write_file(tmp / "f", "x");
  EXPECT_FALSE(platform::make_dirs(tmp / "f"));
  EXPECT_TRUE(platform::make_dirs(tmp / "a/b/c"));
}

TEST(Random, BetweenStaysInRangeAndVaries) {
  std::set<int64_t> seen;
  for (int i = 0; i < 2000; ++i) {
    int64_t v = platform::random_between(-3, 3);
    ASSERT_GE(v, -3);
    ASSERT_LE(v, 3);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 7u);
  EXPECT_EQ(platform::random_between(5, 5), 5);
}

TEST(Clock, ManualClockRecordsSleepsAndAdvances) {
  platform::ManualClock manual(1000);
  platform::set_clock(&manual);
  auto t0 = platform::steady_now();
  platform::sleep_for(2s);
  platform::sleep_for(500ms);
  EXPECT_EQ(platform::unix_now(), 1002);
  EXPECT_EQ(platform::steady_now() - t0, 2500ms);
  ASSERT_EQ(manual.sleeps().size(), 2u);
  EXPECT_EQ(manual.sleeps()[1], 500ms);
  platform::set_clock(nullptr);
}

TEST(Clock, ScaledClockShortensWaits) {
  platform::ScaledClock fast(1000);
  platform::set_clock(&fast);
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock lock(mu);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(platform::wait_for(cv, lock, 5s, [] { return false; }));
  platform::sleep_for(5s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  platform::set_clock(nullptr);
}

}  // namespace
