#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/process.h"
#include "support/test_env.h"

using namespace std::chrono_literals;

namespace {

using testing_support::TempDir;

void write_script(const std::string& path, const std::string& body) {
  testing_support::write_file(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

TEST(ParentAlive, FromTheParentAtStartAndNow) {
  struct Case {
    pid_t start, current;
    bool alive;
    const char* what;
  };
  const Case cases[] = {
      {4242, 4242, true, "the parent that started us"},
      {4242, 1, false, "adopted by init"},
      {4242, 77, false, "adopted by a subreaper"},
      {1, 1, true, "started by init or a service manager"},
      {0, 0, true, "the parent lives in another pid namespace"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::parent_alive(c.start, c.current), c.alive) << c.what;
}

TEST(ParentAlive, ThisProcessStillHasItsParent) {
  EXPECT_EQ(platform::start_parent(), ::getppid());
  EXPECT_TRUE(platform::parent_alive());
}

TEST(OwnExecutable, IsThisTestProgram) {
  const std::string self = platform::own_executable();
  ASSERT_FALSE(self.empty());
  EXPECT_EQ(self.front(), '/');
  EXPECT_EQ(std::filesystem::path(self).filename(), "platform_tests");
}

TEST(IsRegularFile, OnlyForFiles) {
  TempDir dir;
  testing_support::write_file(dir / "file", "x");
  std::filesystem::create_directory(dir / "folder");
  std::filesystem::create_symlink(dir / "file", dir / "link");
  EXPECT_TRUE(platform::is_regular_file(dir / "file"));
  EXPECT_TRUE(platform::is_regular_file(dir / "link"));
  EXPECT_FALSE(platform::is_regular_file(dir / "folder"));
  EXPECT_FALSE(platform::is_regular_file(dir / "missing"));
}

TEST(RunAndWait, ReturnsOnlyOnceTheProgramEnded) {
  TempDir dir;
  // The program writes its mark only after a pause: a call that did not wait would find none.
  write_script(dir / "prog", "sleep 0.2\necho done > '" + (dir / "mark") + "'\n");
  ASSERT_TRUE(platform::run_and_wait(dir / "prog"));
  EXPECT_EQ(testing_support::read_file(dir / "mark"), "done\n");
}

TEST(RunAndWait, FalseWhenTheProgramCannotStart) {
  TempDir dir;
  testing_support::write_file(dir / "not-executable", "#!/bin/sh\n");
  EXPECT_FALSE(platform::run_and_wait(dir / "not-executable"));
  EXPECT_FALSE(platform::run_and_wait(dir / "missing"));
}

TEST(StartDetached, RunsTheProgramInASessionOfItsOwn) {
  TempDir dir;
  // Field 6 of /proc/<pid>/stat is the session id. The pid file appears last, whole.
  write_script(dir / "prog",
               "cd '" + dir.path() + "'\nawk '{print $6}' /proc/$$/stat > sid\necho $$ > pid.tmp\nmv pid.tmp pid\n");
  ASSERT_TRUE(platform::start_detached(dir / "prog"));
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!std::filesystem::exists(dir / "pid") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(std::filesystem::exists(dir / "pid"));
  const pid_t pid = std::stoi(testing_support::read_file(dir / "pid"));
  // Its own session: the session id is its own pid, not ours.
  EXPECT_EQ(testing_support::read_file(dir / "sid"), std::to_string(pid) + "\n");
  EXPECT_NE(::getsid(0), pid);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_FALSE(platform::start_detached(dir / "missing"));
}

}  // namespace
