// A drive of type "onedrive" end to end: the real binary mounts the fake OneDrive API (reached under the
// service's own host names through the transport seam, trusted through the test CA) through FUSE,
// ordinary tools work in the mount, and every change is checked in the fake's store once the queue
// reports "Up to date". A large file goes up through an upload session. Bad start-up input (also of a
// SharePoint drive) ends in one failure line.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "e2e/cloud_drive.h"
#include "fakes/onedrive_fake.h"

namespace e2e {
namespace {

using fakes::OneDriveFake;
using testing_support::read_file;

class OneDriveDrive : public CloudDrive {
 protected:
  void SetUp() override {
    CloudDrive::SetUp();
    if (IsSkipped()) return;
    fake_.start();
  }

  std::vector<std::string> arguments(const std::string& remote = "",
                                     const std::vector<std::string>& more = {"type=onedrive"}) const {
    std::vector<std::string> argv = {QORM_BINARY, "id=onedrive-e2e", "username=me@example.com",
                                     "mountPath=" + mnt_, "qorm=true"};
    argv.insert(argv.end(), more.begin(), more.end());
    if (!remote.empty()) argv.push_back("remotePath=" + remote);
    return argv;
  }
  std::vector<std::string> environment(const std::string& connect_to = "") const {
    return environment_with({"CORVALTINE_CA_FILE=" + fakes::test_ca_file(),
                             "CORVALTINE_CONNECT_TO=" + (connect_to.empty() ? fake_.connect_to() : connect_to)});
  }
  bool start_drive() { return mount(arguments(), environment(), fake_.refresh_token()); }

  // What the fake holds at `path`: its content, "<folder>" or "<absent>".
  StoreState store() const {
    return [this](const std::string& path) {
      if (fake_.is_folder(path)) return std::string("<folder>");
      return fake_.file(path).value_or("<absent>");
    };
  }

  mutable OneDriveFake fake_;
};

TEST_F(OneDriveDrive, OrdinaryToolsWorkAndEveryChangeReachesTheStore) {
  fake_.put_file("/hello.txt", "Hello from OneDrive\n");
  // "%" is no name on OneDrive: the tree keeps to names the service takes.
  ASSERT_EQ(sh("cd " + shell_word(local_) + " && mkdir -p 'tree/sub dir/deep' && echo one > 'tree/a b.txt'"
               " && echo two > 'tree/100 percent.txt' && echo three > 'tree/sub dir/#hash.txt'"
               " && echo four > " + shell_word(std::string("tree/sub dir/deep/") + kDeepName))
                .exit_code,
            0);
  make_local_repo();
  ASSERT_TRUE(start_drive());

  const std::vector<ShellCase> cases = {
      {"cat reads a stored file", "cat $D/hello.txt", {"Hello from OneDrive"}, {}},
      {"cp -r copies a tree in", "cp -r $L/tree $D/tree && ls -R $D/tree", {"a b.txt", "#hash.txt"},
       {{"/tree/a b.txt", "one\n"},
        {"/tree/100 percent.txt", "two\n"},
        {"/tree/sub dir/#hash.txt", "three\n"},
        {std::string("/tree/sub dir/deep/") + kDeepName, "four\n"}}},
      {"mv within a folder", "mv \"$D/tree/a b.txt\" \"$D/tree/renamed a.txt\"", {},
       {{"/tree/a b.txt", "<absent>"}, {"/tree/renamed a.txt", "one\n"}}},
      {"mv across folders", "mv \"$D/tree/100 percent.txt\" \"$D/tree/sub dir/\"", {},
       {{"/tree/100 percent.txt", "<absent>"}, {"/tree/sub dir/100 percent.txt", "two\n"}}},
      {"mv of a folder across folders", "mkdir $D/moved && mv \"$D/tree/sub dir/deep\" $D/moved/", {},
       {{"/tree/sub dir/deep", "<absent>"}, {std::string("/moved/deep/") + kDeepName, "four\n"}}},
      {"an edit replaces the content", "printf 'edited\\n' > $D/hello.txt && cat $D/hello.txt", {"edited"},
       {{"/hello.txt", "edited\n"}}},
      {"rm -r removes a tree", "rm -r $D/tree", {}, {{"/tree", "<absent>"}}},
      {"git clone", "git clone -q $L/repo $D/clone && git -C $D/clone log --oneline", {"initial import"},
       {{"/clone/README.md", "first line\n"},
        {"/clone/lib/x.c", "int x;\n"},
        {"/clone/.git/HEAD", "ref: refs/heads/main\n"}}},
  };
  run_cases(cases, store());
  EXPECT_EQ(stop_drive(), 0) << output();
}

TEST_F(OneDriveDrive, ALargeFileGoesUpThroughAnUploadSessionAndKeepsItsSha256) {
  expect_large_file_round_trip(fake_, [&] { return start_drive(); });
  // Up in the pieces of an upload session, each with its range.
  size_t pieces = 0;
  for (const auto& request : fake_.core().requests()) {
    if (request.path.starts_with("/_upload/") && request.method == "PUT") {
      ++pieces;
      EXPECT_TRUE(request.headers.find("Content-Range") != request.headers.end());
    }
  }
  const uint64_t size = static_cast<uint64_t>(big_file_mb()) << 20;
  EXPECT_GE(pieces, (size + 7'864'319) / 7'864'320);
  EXPECT_EQ(fake_.open_sessions(), 0u);
  EXPECT_EQ(stop_drive(), 0) << output();
}

TEST_F(OneDriveDrive, AnUploadPendingAtTheStopIsSentAfterTheRestart) {
  ASSERT_TRUE(start_drive());
  expect_pending_upload_sent_after_restart([&] { return start_drive(); }, "pending.txt", "/pending.txt", store());
}

TEST_F(OneDriveDrive, BadStartInputEndsWithOneFailureLine) {
  fake_.put_folder("/Work");
  const std::string closed = "::127.0.0.1:" + std::to_string(testing_support::free_port());
  const std::string sharepoint = std::string("host=https://") + OneDriveFake::kSharePointHost;
  const std::string token = fake_.refresh_token();
  struct Case {
    const char* what;
    std::string remote;
    std::vector<std::string> options;
    std::string refresh_token;
    std::string connect_to;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"refused refresh token", "", {"type=onedrive"}, "not-the-token", "", "OneDrive refused the sign-in"},
      {"nothing listens", "", {"type=onedrive"}, token, closed, "Could not connect to api.onedrive.com"},
      {"wrong folder", "/Nowhere", {"type=onedrive"}, token, "", "The folder /Nowhere does not exist on OneDrive"},
      {"a site list naming no site", "", {"type=sharepoint", sharepoint, "region=,"}, token, "", "names no site"},
      {"a site that does not exist", "", {"type=sharepoint", sharepoint, "region=Nowhere"}, token, "",
       "The site Nowhere does not exist on SharePoint"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_start_fails(arguments(c.remote, c.options), environment(c.connect_to), c.refresh_token, c.says);
  }
}

}  // namespace
}  // namespace e2e
