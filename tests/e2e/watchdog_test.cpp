// The parent watchdog on a real drive: the drive is started by a shell that stands for the controlling
// application, and this test, a subreaper, adopts the drive when the shell is killed. The drive must then
// end by itself with 0, dismounted, but only once everything written has reached the server.
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cerrno>
#include <algorithm>
#include <cctype>

#include "e2e/drive_fixture.h"

namespace e2e {
namespace {

class WatchdogTest : public DriveFixture {
 protected:
  void SetUp() override {
    DriveFixture::SetUp();
    if (IsSkipped()) return;
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // The shell prints the drive's pid, then waits for it.
    launcher_ = {"/bin/sh", "-c", "\"$0\" \"$@\" & echo \"$!\"; wait"};
  }

  void TearDown() override {
    if (drive_pid_ > 0 && !reaped_) {
      ::kill(drive_pid_, SIGTERM);
      if (reap(std::chrono::seconds(60)) == kStillRunning) {
        ::kill(drive_pid_, SIGKILL);
        ::waitpid(drive_pid_, nullptr, 0);
      }
    }
    DriveFixture::TearDown();
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }

  // The drive's pid, as the shell printed it.
  pid_t drive_pid() {
    for (const auto& line : drive_->lines()) {
      if (!line.empty() && std::all_of(line.begin(), line.end(), [](char c) { return std::isdigit(c) != 0; })) {
        return drive_pid_ = std::stoi(line);
      }
    }
    return -1;
  }

  // The controlling application goes away.
  void end_parent() { EXPECT_EQ(drive_->stop(SIGKILL, 60s), -1); }

  static constexpr int kStillRunning = -2;
  // Waits (bounded) for the adopted drive to end: its exit status, -1 when a signal ended it or it is
  // not (yet) this process's child.
  int reap(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      int status = 0;
      const pid_t r = ::waitpid(drive_pid_, &status, WNOHANG);
      if (r == drive_pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (r < 0 && errno != EINTR) return -1;
      if (std::chrono::steady_clock::now() >= deadline) return kStillRunning;
      std::this_thread::sleep_for(20ms);
    }
  }

  pid_t drive_pid_ = -1;
  bool reaped_ = false;
};

TEST_F(WatchdogTest, AnIdleDriveEndsWhenItsParentHasGone) {
  ASSERT_TRUE(start_drive());
  ASSERT_GT(drive_pid(), 0) << output();
  end_parent();
  EXPECT_EQ(reap(kQueueBound), 0) << output();
  EXPECT_FALSE(kernel::mount_point_in_use(mnt_));
}

TEST_F(WatchdogTest, PendingUploadsKeepTheDriveUntilTheyAreDone) {
  ASSERT_TRUE(start_drive());
  ASSERT_GT(drive_pid(), 0) << output();
  // Written just before the parent goes: the queue takes a file only once it has settled for 2 s.
  const std::string content(3 * 1024 * 1024 + 17, 'w');
  testing_support::write_file(at("late.bin"), content);
  ASSERT_TRUE(sh("mkdir '" + at("folder") + "' && echo inside > '" + at("folder/note.txt") + "'").exit_code == 0);
  end_parent();
  EXPECT_EQ(reap(kQueueBound), 0) << output();
  EXPECT_EQ(server_state(on_server("late.bin")).size(), content.size());
  EXPECT_TRUE(server_state(on_server("late.bin")) == content);
  EXPECT_EQ(server_state(on_server("folder/note.txt")), "inside\n");
  EXPECT_FALSE(kernel::mount_point_in_use(mnt_));
}

TEST_F(WatchdogTest, TheDriveStaysWhileItsParentLives) {
  ASSERT_TRUE(start_drive());
  ASSERT_GT(drive_pid(), 0) << output();
  const size_t from = mark();
  testing_support::write_file(at("kept.txt"), "kept");
  // Up to date, with the watchdog checking all the while: the drive is still there and mounted.
  EXPECT_EQ(settle(from, [&] { return server_state(on_server("kept.txt")) == "kept" ? "" : "not uploaded"; }), "");
  EXPECT_EQ(::kill(drive_pid_, 0), 0);
  EXPECT_TRUE(kernel::mount_point_in_use(mnt_));
}

}  // namespace
}  // namespace e2e
