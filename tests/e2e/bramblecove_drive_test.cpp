// A drive of type "bramblecove" end to end: the real binary mounts a folder ("remotePath") of the fake
// service (named in "host", reached through the transport seam, trusted through the test CA) through
// FUSE, ordinary tools work in the mount, and every change is checked in the fake's store once the
// queue reports "Up to date"; nothing is ever written outside the drive's folder. Bad start-up input
// ends in one failure line.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "e2e/cloud_drive.h"
#include "fakes/bramblecove_fake.h"

namespace e2e {
namespace {

using fakes::BramblecoveFake;
using testing_support::read_file;

class BramblecoveDrive : public OAuthFakeDrive<BramblecoveFake> {
 protected:
  static constexpr char kFolder[] = "/Work";
  static constexpr char kToken[] = "bramblecove-refresh-token";

  BramblecoveDrive() : OAuthFakeDrive("bramblecove", kToken) {}

  void SetUp() override {
    OAuthFakeDrive::SetUp();
    if (IsSkipped()) return;
    fake_.put_folder(kFolder);
  }

  // The drive lives in the account's folder "/Work" unless told otherwise; `host` "-" leaves it out.
  std::vector<std::string> arguments_at(const std::string& remote = kFolder,
                                        const std::string& host = BramblecoveFake::kHost) const {
    std::vector<std::string> argv = arguments(remote);
    if (host != "-") argv.push_back("host=" + host);
    return argv;
  }
  bool start_drive() { return mount(arguments_at(), environment(), refresh_token_); }

  // What the fake holds at `path` of the drive: its content, "<folder>" or "<absent>".
  StoreState drive_store() const {
    return [this](const std::string& path) {
      const std::string remote = kFolder + path;
      if (fake_.is_folder(remote)) return std::string("<folder>");
      return fake_.file(remote).value_or("<absent>");
    };
  }
  // Stored paths outside the drive's folder other than `allowed`.
  std::string outside(const std::vector<std::string>& allowed) const {
    for (const std::string& p : fake_.paths()) {
      const bool inside = p == kFolder || p.starts_with(std::string(kFolder) + "/");
      if (!inside && std::find(allowed.begin(), allowed.end(), p) == allowed.end()) return p;
    }
    return "";
  }
};

TEST_F(BramblecoveDrive, OrdinaryToolsWorkAndNothingIsWrittenOutsideTheDrivesFolder) {
  fake_.put_file("/outside.txt", "the account's, not the drive's\n");
  fake_.put_file("/Work/hello.txt", "Hello from Bramblecove\n");
  fake_.put_file("/Work/report.docx", "the document\n");
  fake_.put_file("/Work/~$report.docx", "locked by someone\n");
  fake_.set_string_ids(true);
  make_local_tree();
  make_local_repo();
  ASSERT_TRUE(start_drive());

  const std::vector<ShellCase> cases = {
      {"cat reads a stored file", "cat $D/hello.txt", {"Hello from Bramblecove"}, {}},
      {"a lock file makes its document read-only",
       "test \"$(stat -c %a $D/report.docx \"$D/~\\$report.docx\" | sort -u)\" = 444 && stat -c %a $D/hello.txt",
       {"644"}, {}},
      {"the account outside the folder is not shown", "ls -a $D && ! test -e $D/outside.txt", {"hello.txt"}, {}},
      {"cp -r copies a tree in", "cp -r $L/tree $D/tree && ls -R $D/tree", {"a b.txt", "#hash.txt"},
       {{"/tree/a b.txt", "one\n"},
        {"/tree/100%.txt", "two\n"},
        {"/tree/sub dir/#hash.txt", "three\n"},
        {std::string("/tree/sub dir/deep/") + kDeepName, "four\n"}}},
      {"mv within a folder", "mv \"$D/tree/a b.txt\" \"$D/tree/renamed a.txt\"", {},
       {{"/tree/a b.txt", "<absent>"}, {"/tree/renamed a.txt", "one\n"}}},
      {"mv across folders", "mv \"$D/tree/100%.txt\" \"$D/tree/sub dir/\"", {},
       {{"/tree/100%.txt", "<absent>"}, {"/tree/sub dir/100%.txt", "two\n"}}},
      {"mv of a folder", "mv \"$D/tree/sub dir/deep\" $D/deep", {},
       {{"/tree/sub dir/deep", "<absent>"}, {std::string("/deep/") + kDeepName, "four\n"}}},
      {"an edit uploads the new content", "printf 'edited\\n' > $D/hello.txt && cat $D/hello.txt", {"edited"},
       {{"/hello.txt", "edited\n"}}},
      {"rm -r removes a tree", "rm -r $D/tree $D/deep", {}, {{"/tree", "<absent>"}, {"/deep", "<absent>"}}},
      {"git clone", "git clone -q $L/repo $D/clone && git -C $D/clone log --oneline", {"initial import"},
       {{"/clone/README.md", "first line\n"},
        {"/clone/lib/x.c", "int x;\n"},
        {"/clone/.git/HEAD", "ref: refs/heads/main\n"}}},
  };
  run_cases(cases, drive_store());
  EXPECT_EQ(outside({"/outside.txt"}), "");
  EXPECT_EQ(fake_.file("/outside.txt"), "the account's, not the drive's\n");
  EXPECT_EQ(stop_drive(), 0) << output();
}

TEST_F(BramblecoveDrive, ALargeFileKeepsItsSha256) {
  expect_large_file_round_trip(fake_, [&] { return start_drive(); }, kFolder);
  EXPECT_EQ(stop_drive(), 0) << output();
}

TEST_F(BramblecoveDrive, AnUploadPendingAtTheStopIsSentAfterTheRestart) {
  ASSERT_TRUE(start_drive());
  expect_pending_upload_sent_after_restart([&] { return start_drive(); }, "pending.txt", "/pending.txt",
                                           drive_store());
}

TEST_F(BramblecoveDrive, BadStartInputEndsWithOneFailureLine) {
  const std::string closed = "::127.0.0.1:" + std::to_string(testing_support::free_port());
  struct Case {
    const char* what;
    std::string remote;
    std::string host;
    std::string refresh_token;
    std::string connect_to;
    const char* says;
  };
  const std::string host = BramblecoveFake::kHost;
  const std::vector<Case> cases = {
      {"refused refresh token", kFolder, host, "not-the-token", "", "refused the sign-in"},
      {"nothing listens", kFolder, host, kToken, closed, "Could not connect"},
      {"wrong folder", "/Nowhere", host, kToken, "", "does not exist"},
      {"no host", kFolder, "-", kToken, "", "No server named"},
      {"unusable host", kFolder, "ftp://" + host, kToken, "", "cannot be used"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_start_fails(arguments_at(c.remote, c.host), environment(c.connect_to), c.refresh_token, c.says);
    // The refresh token a good start rotated is the one the fake takes next.
    fake_.set_refresh_token(kToken);
  }
  EXPECT_EQ(outside({}), "");
}

}  // namespace
}  // namespace e2e
