// A drive of type "gdrive" end to end: the real binary mounts the fake Google Drive API (reached under
// its production host name through the transport seam, trusted through the test CA) through FUSE,
// ordinary tools work in the mount, and every change is checked in the fake's store once the queue
// reports "Up to date". Bad start-up input ends in one failure line.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "e2e/cloud_drive.h"
#include "fakes/gdrive_fake.h"

namespace e2e {
namespace {

using fakes::GDriveFake;
using testing_support::read_file;

class GDriveDrive : public CloudDrive {
 protected:
  void SetUp() override {
    CloudDrive::SetUp();
    if (IsSkipped()) return;
    fake_.start();
  }

  std::vector<std::string> arguments(const std::string& remote = "") const {
    std::vector<std::string> argv = {QORM_BINARY, "type=gdrive", "id=gdrive-e2e", "mountPath=" + mnt_, "qorm=true"};
    if (!remote.empty()) argv.push_back("remotePath=" + remote);
    return argv;
  }
  std::vector<std::string> environment(const std::string& connect_to = "") {
    return environment_with(
        {"CORVALTINE_CA_FILE=" + fakes::test_ca_file(),
         "CORVALTINE_CONNECT_TO=" + (connect_to.empty() ? fake_.core().connect_to(GDriveFake::kHost) : connect_to)});
  }
  bool start_drive() { return mount(arguments(), environment(), GDriveFake::kRefreshToken); }

  // What the fake holds at `path`: the content, "<folder>" or "<absent>".
  std::string stored(const std::string& path) const {
    const std::string id = fake_.find_path(path);
    if (id.empty()) return "<absent>";
    auto content = fake_.content(id);
    return content ? *content : std::string("<folder>");
  }
  StoreState store() const {
    return [this](const std::string& path) { return stored(path); };
  }

  GDriveFake fake_;
};

TEST_F(GDriveDrive, OrdinaryToolsWorkAndEveryChangeReachesTheService) {
  fake_.add_file("", "hello.txt", "Hello from Drive\n");
  fake_.add_document("", "Plan", "application/vnd.google-apps.document");
  fake_.set_quota(17179869184, 1048576);
  make_local_tree();
  make_local_repo();
  ASSERT_TRUE(start_drive());

  const std::vector<ShellCase> cases = {
      {"cat reads a stored file", "cat $D/hello.txt", {"Hello from Drive"}, {}},
      {"df shows the account's quota", "df -BM $D", {"16384M"}, {}},
      {"a native document is a shortcut", "cat $D/Plan.url && ls -a $D",
       {"[InternetShortcut]", "URL=https://docs.google.com/", "Shared with Me", "Shared Drives"}, {}},
      {"the revisions view reads a file's revisions",
       "ls $D/.corvaltine/hello.txt && cat \"$D/.corvaltine/hello.txt/hello - 2021-01-01T00-00-00.000Z.txt\"",
       {"hello - 2021-01-01T00-00-00.000Z.txt", "Hello from Drive"}, {}},
      {"cp -r copies a tree in", "cp -r $L/tree $D/tree && ls -R $D/tree", {"a b.txt", "#hash.txt"},
       {{"tree/a b.txt", "one\n"},
        {"tree/100%.txt", "two\n"},
        {"tree/sub dir/#hash.txt", "three\n"},
        {std::string("tree/sub dir/deep/") + kDeepName, "four\n"}}},
      {"mv within a folder", "mv \"$D/tree/a b.txt\" \"$D/tree/renamed a.txt\"", {},
       {{"tree/a b.txt", "<absent>"}, {"tree/renamed a.txt", "one\n"}}},
      {"mv across folders", "mv \"$D/tree/100%.txt\" \"$D/tree/sub dir/\"", {},
       {{"tree/100%.txt", "<absent>"}, {"tree/sub dir/100%.txt", "two\n"}}},
      {"rm -r removes a tree", "rm -r $D/tree", {}, {{"tree", "<absent>"}}},
      {"git clone", "git clone -q $L/repo $D/clone && git -C $D/clone log --oneline", {"initial import"},
       {{"clone/README.md", "first line\n"},
        {"clone/lib/x.c", "int x;\n"},
        {"clone/.git/HEAD", "ref: refs/heads/main\n"}}},
  };
  run_cases(cases, store());
  EXPECT_EQ(stop_drive(), 0) << output();
}

TEST_F(GDriveDrive, ALargeFileKeepsItsSha256) {
  make_random_file("big.in", big_file_mb());
  make_random_file("big.server", 3);
  fake_.add_file("", "big.server", read_file(local("big.server")));
  ASSERT_TRUE(start_drive());
  expect_large_copies(sha256_of_file(local("big.server")), [&] {
    const std::string id = fake_.find_path("big.in");
    auto content = id.empty() ? std::nullopt : fake_.content(id);
    return content ? sha256_of(*content) : std::string();
  });
  EXPECT_EQ(stop_drive(), 0) << output();
}

TEST_F(GDriveDrive, AnUploadPendingAtTheStopIsSentAfterTheRestart) {
  ASSERT_TRUE(start_drive());
  // The refresh token gave the first access token, and the controlling application was told.
  bool reported = false;
  for (const std::string& l : drive_->lines()) reported |= l == "CORVALTINE_UPDATE_ACCESS_TOKEN:" + fake_.token();
  EXPECT_TRUE(reported) << output();
  expect_pending_upload_sent_after_restart([&] { return start_drive(); }, "pending.txt", "pending.txt", store());
}

TEST_F(GDriveDrive, BadStartInputEndsWithOneFailureLine) {
  const std::string closed = std::string(GDriveFake::kHost) + ":443:127.0.0.1:" +
                             std::to_string(testing_support::free_port());
  struct Case {
    const char* what;
    std::string connect_to;
    std::string remote;
    std::string token;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"refused token", "", "", "withdrawn", "Invalid credentials"},
      {"no token", "", "", "", "Invalid credentials"},
      {"nothing listens", closed, "", GDriveFake::kRefreshToken, "Could not connect"},
      {"wrong folder", "", "/not here", GDriveFake::kRefreshToken, "does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_start_fails(arguments(c.remote), environment(c.connect_to), c.token, c.says);
  }
}

}  // namespace
}  // namespace e2e
