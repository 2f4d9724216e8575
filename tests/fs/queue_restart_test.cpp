// A drive killed at points of its work and started again on the same database file and cache folder:
// the queue resumes and the remote tree ends equal to what the user last saw locally. The child
// process does the work and ends with _exit() at the point under test; the parent keeps the remote
// tree (a killed call never reached it) and runs the queue after the restart.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "core/helpers.h"
#include "fs/queue_fixture.h"

namespace {

using Op = fakes::FakeConnection::Op;

class QueueRestartTest : public queue_test::QueueFixture {
 protected:
  // Runs `work` in a child on the drive's files; the child ends with _exit(0) inside it (or after it).
  void in_killed_child(const std::function<void()>& work) {
    close();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      open();
      work();
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    remote.on_call(Op::upload, nullptr);
    remote.on_call(Op::rename, nullptr);
    remote.clear_calls();
    open();
  }
  void expect_in_step() {
    std::vector<std::string> local;
    for (const auto& [path, r] : db->table("FILES")) {
      if (path.empty() || path == "/" || r.deleted) continue;
      local.push_back(path);
      EXPECT_EQ(r.operation, "") << path;
      if (!r.isdir) {
        EXPECT_EQ(remote.content(path), testing_support::read_file(db->cache_files().cache_path(path))) << path;
      }
    }
    EXPECT_EQ(remote.paths(), local);
  }
};

TEST_F(QueueRestartTest, WorkDoneBeforeTheKillIsSentAfterTheRestart) {
  write("/kept", "K");
  drain();
  in_killed_child([&] {
    mkdir("/new");
    write("/new/file", "fresh");
    write("/kept", "changed");
    ASSERT_EQ(wc->rename_("/kept", "/moved"), 0);
  });
  drain();
  EXPECT_EQ(remote.content("/moved"), "changed");
  expect_in_step();
}

TEST_F(QueueRestartTest, AnUploadKilledInTheMiddleIsSentAgain) {
  remote.cache_filesize_limit = 4;  // large: the upload follows the file
  in_killed_child([&] {
    write("/big", "0123456789");
    remote.on_call(Op::upload, [](const auto&) { ::_exit(0); });
    drain();
  });
  EXPECT_EQ(row("/big").operation, "write");
  drain();
  EXPECT_EQ(remote.content("/big"), "0123456789");
  expect_in_step();
}

TEST_F(QueueRestartTest, AMoveKilledAfterTheRemoteSideDidItIsNotUndone) {
  write("/a", "A");
  mkdir("/dir");
  write("/dir/in", "I");
  drain();
  in_killed_child([&] {
    ASSERT_EQ(wc->rename_("/a", "/b"), 0);
    ASSERT_EQ(wc->rename_("/dir", "/dir2"), 0);
    remote.on_call(Op::rename, [](const auto&) { ::_exit(0); });
    drain();
  });
  // The killed call had reached the remote side.
  ASSERT_TRUE(remote.rename("/a", "", "", "/b", "", false).ok());
  drain();
  EXPECT_EQ(remote.content("/b"), "A");
  EXPECT_EQ(remote.content("/dir2/in"), "I");
  expect_in_step();
}

TEST_F(QueueRestartTest, AKillInsideAMoveLeavesEitherTheOldOrTheNewName) {
  write("/x", "X");
  drain();
  in_killed_child([&] {
    // The move stores both rows in one commit: the kill right after it finds both.
    ASSERT_EQ(wc->rename_("/x", "/y"), 0);
  });
  EXPECT_TRUE(row("/x").deleted);
  EXPECT_EQ(row("/y").operation, "rename_from:/x");
  drain();
  expect_in_step();
}

TEST_F(QueueRestartTest, ANewStartTriesAtItsFirstPassWhatWaitedForARetry) {
  // Refused three times in a row: the row waits 80 s for its next try.
  for (int call : {1, 2, 3}) remote.fail_call(Op::upload, call, RESULT_FORBIDDEN);
  write("/held", "given room meanwhile");
  for (int refusal = 0; refusal < 3; ++refusal) {
    clock.advance(std::chrono::seconds(row("/held").dirty - platform::unix_now() + 3));
    while (queue->run_once()) {
    }
  }
  ASSERT_EQ(row("/held").operation, "write_error");
  ASSERT_GT(row("/held").dirty - platform::unix_now(), 60);
  // The drive is started again: its first pass comes 5 s after the start.
  open();
  clock.advance(std::chrono::seconds(5));
  while (queue->run_once()) {
  }
  EXPECT_EQ(remote.content("/held"), "given room meanwhile");
  EXPECT_EQ(row("/held").operation, "");
}

// A file moved over another: the object it replaces is deleted first, then the move is sent. Killed
// between the two (the deletion done remotely), the move still goes after the restart: the name holds
// the moved content, never nothing.
TEST_F(QueueRestartTest, AKillBetweenTheReplacedObjectsDeletionAndTheMoveStillMoves) {
  write("/new", "N");
  write("/old", "O");
  drain();
  in_killed_child([&] {
    ASSERT_EQ(wc->rename_("/new", "/old"), 0);
    remote.on_call(Op::rename, [](const auto&) { ::_exit(0); });
    drain();
  });
  // The child's deletion had reached the remote side.
  ASSERT_TRUE(remote.remove("/old", row("/old").id, false).ok());
  drain();
  EXPECT_EQ(remote.content("/old"), "N");
  expect_in_step();
}

}  // namespace
