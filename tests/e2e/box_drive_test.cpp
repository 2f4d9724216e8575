// A drive of type "box" end to end: the real binary mounts the fake Box API (reached under the service's
// own host names through the transport seam, trusted through the test CA) through FUSE, ordinary tools
// work in the mount, and every change is checked in the fake's store once the queue reports "Up to
// date". Bad start-up input ends in one failure line.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "e2e/cloud_drive.h"
#include "fakes/box_fake.h"

namespace e2e {
namespace {

using fakes::BoxFake;
using testing_support::read_file;

class BoxDrive : public OAuthFakeDrive<BoxFake> {
 protected:
  BoxDrive() : OAuthFakeDrive("box", "box-refresh-token", {"qorm=true"}) {}
};

TEST_F(BoxDrive, OrdinaryToolsWorkAndEveryChangeReachesTheStore) {
  fake_.put_file("/hello.txt", "Hello from Box\n");
  fake_.put_file("/versioned.txt", "old\n", "2021-03-04T05:06:07Z");
  fake_.put_file("/versioned.txt", "new\n");
  make_local_tree();
  make_local_repo();
  ASSERT_TRUE(start_drive());

  const std::vector<ShellCase> cases = {
      {"cat reads a stored file", "cat $D/hello.txt", {"Hello from Box"}, {}},
      {"the versions view reads an earlier version",
       "ls $D/.corvaltine/versioned.txt && cat \"$D/.corvaltine/versioned.txt/versioned.txt - 2021-03-04T05-06-07Z\"",
       {"old"}, {}},
      {"cp -r copies a tree in", "cp -r $L/tree $D/tree && ls -R $D/tree", {"a b.txt", "#hash.txt"},
       {{"/tree/a b.txt", "one\n"},
        {"/tree/100%.txt", "two\n"},
        {"/tree/sub dir/#hash.txt", "three\n"},
        {std::string("/tree/sub dir/deep/") + kDeepName, "four\n"}}},
      {"mv within a folder", "mv \"$D/tree/a b.txt\" \"$D/tree/renamed a.txt\"", {},
       {{"/tree/a b.txt", "<absent>"}, {"/tree/renamed a.txt", "one\n"}}},
      {"mv across folders", "mv \"$D/tree/100%.txt\" \"$D/tree/sub dir/\"", {},
       {{"/tree/100%.txt", "<absent>"}, {"/tree/sub dir/100%.txt", "two\n"}}},
      {"an edit uploads a new version", "printf 'edited\\n' > $D/hello.txt && cat $D/hello.txt", {"edited"},
       {{"/hello.txt", "edited\n"}}},
      {"rm -r removes a tree", "rm -r $D/tree", {}, {{"/tree", "<absent>"}}},
      {"git clone", "git clone -q $L/repo $D/clone && git -C $D/clone log --oneline", {"initial import"},
       {{"/clone/README.md", "first line\n"},
        {"/clone/lib/x.c", "int x;\n"},
        {"/clone/.git/HEAD", "ref: refs/heads/main\n"}}},
  };
  run_cases(cases, store());
  EXPECT_EQ(fake_.versions("/hello.txt"), std::vector<std::string>{"Hello from Box\n"});
  EXPECT_EQ(stop_drive(), 0) << output();
}

TEST_F(BoxDrive, ALargeFileKeepsItsSha256) {
  expect_large_file_round_trip(fake_, [&] { return start_drive(); });
  EXPECT_EQ(stop_drive(), 0) << output();
}

TEST_F(BoxDrive, AnUploadPendingAtTheStopIsSentAfterTheRestart) {
  ASSERT_TRUE(start_drive());
  expect_pending_upload_sent_after_restart([&] { return start_drive(); }, "pending.txt", "/pending.txt", store());
}

TEST_F(BoxDrive, BadStartInputEndsWithOneFailureLine) {
  fake_.put_folder("/Work");
  fake_.put_file("/Work/notes.txt", "notes\n");
  const std::string closed = "::127.0.0.1:" + std::to_string(testing_support::free_port());
  expect_oauth_bad_starts({
      {"refused refresh token", "", "not-the-token", "", "refused the sign-in"},
      {"nothing listens", "", "box-refresh-token", closed, "Could not connect"},
      {"wrong folder", "/Nowhere", "box-refresh-token", "", "does not exist"},
      {"a file as the folder", "/Work/notes.txt", "box-refresh-token", "", "does not exist"},
      {"a malformed folder", "/Work/../..", "box-refresh-token", "", "does not exist"},
      {"a control character in the folder", "/Wo\trk", "box-refresh-token", "", "does not exist"},
  });
}

}  // namespace
}  // namespace e2e
