// A drive of type "clouddrive" end to end: the real binary mounts the fake cloud-drive API (reached under
// the service's own host names through the transport seam, trusted through the test CA) through FUSE,
// ordinary tools work in the mount, and every change is checked in the fake's store once the queue
// reports "Up to date". Bad start-up input ends in one failure line.
#include <optional>
#include <string>
#include <vector>

#include "e2e/cloud_drive.h"
#include "fakes/clouddrive_fake.h"

namespace e2e {
namespace {

using fakes::CloudDriveFake;
using testing_support::read_file;

class CloudDriveDrive : public OAuthFakeDrive<CloudDriveFake> {
 protected:
  CloudDriveDrive() : OAuthFakeDrive("clouddrive", "cd-refresh-token", {"qorm=true"}) {}
};

TEST_F(CloudDriveDrive, OrdinaryToolsWorkAndEveryChangeReachesTheStore) {
  fake_.put_file("/hello.txt", "Hello from the cloud drive\n", 1500000000);
  make_local_tree();
  make_local_repo();
  ASSERT_TRUE(start_drive());

  const std::vector<ShellCase> cases = {
      {"cat reads a stored file", "cat $D/hello.txt", {"Hello from the cloud drive"}, {}},
      {"the modification time comes from the application's property", "stat -c %Y $D/hello.txt", {"1500000000"}, {}},
      {"cp -r copies a tree in",
       "cp -r $L/tree $D/tree && ls -R $D/tree",
       {"a b.txt", "#hash.txt"},
       {{"/tree/a b.txt", "one\n"},
        {"/tree/100%.txt", "two\n"},
        {"/tree/sub dir/#hash.txt", "three\n"},
        {std::string("/tree/sub dir/deep/") + kDeepName, "four\n"}}},
      {"mv within a folder",
       "mv \"$D/tree/a b.txt\" \"$D/tree/renamed a.txt\"",
       {},
       {{"/tree/a b.txt", "<absent>"}, {"/tree/renamed a.txt", "one\n"}}},
      {"mv across folders",
       "mv \"$D/tree/100%.txt\" \"$D/tree/sub dir/\"",
       {},
       {{"/tree/100%.txt", "<absent>"}, {"/tree/sub dir/100%.txt", "two\n"}}},
      {"an edit uploads a new version",
       "printf 'edited\\n' > $D/hello.txt && cat $D/hello.txt",
       {"edited"},
       {{"/hello.txt", "edited\n"}}},
      {"rm -r removes a tree", "rm -r $D/tree", {}, {{"/tree", "<absent>"}}},
      {"git clone",
       "git clone -q $L/repo $D/clone && git -C $D/clone log --oneline",
       {"initial import"},
       {{"/clone/README.md", "first line\n"},
        {"/clone/lib/x.c", "int x;\n"},
        {"/clone/.git/HEAD", "ref: refs/heads/main\n"}}},
  };
  run_cases(cases, store());
  EXPECT_EQ(stop_drive(), 0) << output();
}

TEST_F(CloudDriveDrive, ALargeFileKeepsItsSha256) {
  expect_large_file_round_trip(fake_, [&] { return start_drive(); });
  EXPECT_EQ(stop_drive(), 0) << output();
}

TEST_F(CloudDriveDrive, AnUploadPendingAtTheStopIsSentAfterTheRestart) {
  ASSERT_TRUE(start_drive());
  expect_pending_upload_sent_after_restart([&] { return start_drive(); }, "pending.txt", "/pending.txt", store());
}

TEST_F(CloudDriveDrive, ARemotePathKeepsTheDriveInsideThatFolder) {
  fake_.put_file("/Work/inside.txt", "inside\n");
  fake_.put_file("/outside.txt", "outside\n");
  ASSERT_TRUE(start_drive("/Work"));
  const ShellResult r = sh("ls " + shell_word(mnt_) + " && cat " + shell_word(at("inside.txt")));
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("inside"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("outside"), std::string::npos) << r.out;
  const size_t from = mark();
  testing_support::write_file(at("new.txt"), "written below the folder");
  EXPECT_EQ(settle(from,
                   [&] {
                     return compare({{"/Work/new.txt", "written below the folder"}, {"/new.txt", "<absent>"}},
                                    store());
                   }),
            "")
      << output();
  EXPECT_EQ(stop_drive(), 0) << output();
}

TEST_F(CloudDriveDrive, BadStartInputEndsWithOneFailureLine) {
  fake_.put_folder("/Work");
  const std::string closed = "::127.0.0.1:" + std::to_string(testing_support::free_port());
  expect_oauth_bad_starts({
      {"refused refresh token", "", "not-the-token", "", "refused the sign-in"},
      {"nothing listens", "", "cd-refresh-token", closed, "Could not connect"},
      {"wrong folder", "/Nowhere", "cd-refresh-token", "", "does not exist"},
  });
}

}  // namespace
}  // namespace e2e
