// A drive of type "webdav" end to end: the real binary mounts the WebDAV share of a real Apache httpd
// (mod_dav), or of a real nginx (dav, dav_ext; it insists on the "/" that ends a folder's URL), through
// FUSE, ordinary tools work in the mount, and every change is checked in the server's own folder once the
// queue reports "Up to date". Bad start-up input ends in one failure line.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "e2e/cloud_drive.h"
#include "fakes/fake_service.h"
#include "servers/apache_server.h"
#include "servers/nginx_dav_server.h"

namespace e2e {
namespace {

using testing_support::ApacheServer;
using testing_support::DavServer;
using testing_support::NginxDavServer;
using testing_support::write_file;

class WebDavDrive : public CloudDrive {
 protected:
  void SetUp() override {
    CloudDrive::SetUp();
    if (IsSkipped()) return;
    if (nginx_) {
      apache_ = std::make_unique<NginxDavServer>();
    } else {
      apache_ = std::make_unique<ApacheServer>();
    }
    if (!apache_->running()) FAIL() << apache_->skip_reason();
  }

  std::vector<std::string> arguments(const std::string& host, const std::string& remote) const {
    return {QORM_BINARY,           "type=webdav",   "host=" + host,      "username=" + std::string(ApacheServer::kUser),
            "remotePath=" + remote, "id=webdav-e2e", "mountPath=" + mnt_, "qorm=true"};
  }
  std::vector<std::string> environment() const {
    return environment_with({"CORVALTINE_CA_FILE=" + fakes::test_ca_file()});
  }
  bool start_drive(bool https = false) {
    return mount(arguments(https ? apache_->https_url() : apache_->http_url(), "/dav"), environment(),
                 ApacheServer::kPassword);
  }
  std::string on_server(const std::string& relative) const { return apache_->dav_dir() + "/" + relative; }
  // What the server's folder holds at `path`: content, "<dir>" or "<absent>".
  StoreState store() const {
    return [this](const std::string& path) { return server_state(on_server(path)); };
  }

  bool nginx_ = false;  // else Apache
  std::unique_ptr<DavServer> apache_;
};

class WebDavDriveOn : public WebDavDrive, public ::testing::WithParamInterface<bool> {
 protected:
  WebDavDriveOn() { nginx_ = GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(ApacheAndNginx, WebDavDriveOn, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Nginx" : "Apache"; });

TEST_P(WebDavDriveOn, OrdinaryToolsWorkAndEveryChangeReachesTheServer) {
  write_file(on_server("hello.txt"), "Hello from Apache\n");
  ::chmod(on_server("hello.txt").c_str(), 0666);
  // A tree to copy in, with names that need escaping in a URL ("?" is no name the mount accepts).
  make_local_tree();
  make_local_repo();
  ASSERT_TRUE(start_drive());

  const std::vector<ShellCase> cases = {
      {"cat reads a server file", "cat $D/hello.txt", {"Hello from Apache"}, {}},
      {"cp -r copies a tree in", "cp -r $L/tree $D/tree && ls -R $D/tree", {"a b.txt", "#hash.txt"},
       {{"tree/a b.txt", "one\n"},
        {"tree/100%.txt", "two\n"},
        {"tree/sub dir/#hash.txt", "three\n"},
        {std::string("tree/sub dir/deep/") + kDeepName, "four\n"}}},
      {"mv within a folder", "mv \"$D/tree/a b.txt\" \"$D/tree/renamed a.txt\"", {},
       {{"tree/a b.txt", "<absent>"}, {"tree/renamed a.txt", "one\n"}}},
      {"mv across folders", "mv \"$D/tree/100%.txt\" \"$D/tree/sub dir/\"", {},
       {{"tree/100%.txt", "<absent>"}, {"tree/sub dir/100%.txt", "two\n"}}},
      {"mv over an existing file", "mv \"$D/tree/sub dir/100%.txt\" \"$D/hello.txt\" && cat \"$D/hello.txt\"", {"two"},
       {{"tree/sub dir/100%.txt", "<absent>"}, {"hello.txt", "two\n"}}},
      {"an editor saves through a temporary file and rename",
       "printf 'edited\\n' > $D/.hello.swp && mv $D/.hello.swp $D/hello.txt && cat $D/hello.txt", {"edited"},
       {{"hello.txt", "edited\n"}, {".hello.swp", "<absent>"}}},
      {"mv of a folder", "mv \"$D/tree/sub dir\" \"$D/tree/moved dir\"", {},
       {{"tree/sub dir", "<absent>"}, {"tree/moved dir/#hash.txt", "three\n"}}},
      {"rm -r removes a tree", "rm -r $D/tree", {}, {{"tree", "<absent>"}}},
      {"git clone", "git clone -q $L/repo $D/clone && git -C $D/clone log --oneline", {"initial import"},
       {{"clone/README.md", "first line\n"},
        {"clone/lib/x.c", "int x;\n"},
        {"clone/.git/HEAD", "ref: refs/heads/main\n"}}},
  };
  run_cases(cases, store());
  run_cases(shortcut_like_name_cases(), store());
  EXPECT_EQ(stop_drive(), 0) << output();
}

// Digest over HTTPS with the test CA: a large file in and out, checked by SHA-256 in the server's folder.
TEST_F(WebDavDrive, ALargeFileOverHttpsKeepsItsSha256) {
  make_random_file("big.in", big_file_mb());
  ASSERT_EQ(sh("head -c 3M /dev/urandom > " + shell_word(on_server("big.server"))).exit_code, 0);
  ::chmod(on_server("big.server").c_str(), 0666);
  ASSERT_TRUE(start_drive(true));
  expect_large_copies(sha256_of_file(on_server("big.server")), [&] { return sha256_of_file(on_server("big.in")); });
  EXPECT_EQ(stop_drive(), 0) << output();
}

TEST_F(WebDavDrive, AnUploadPendingAtTheStopIsSentAfterTheRestart) {
  ASSERT_TRUE(start_drive());
  expect_pending_upload_sent_after_restart([&] { return start_drive(); }, "pending.txt", "pending.txt", store());
}

// Folders the server refuses (Apache answers 403 below /dav/forbidden): the controlling application
// hears of each once, by its path and why (" - permission denied"), what goes into them waits without a
// request of its own, and the rest of the queue goes on to "Up to date".
TEST_F(WebDavDrive, ARefusedFolderIsToldOnceAndHoldsBackOnlyWhatGoesIntoIt) {
  ASSERT_TRUE(start_drive());
  const size_t from = mark();
  const ShellResult made = sh("mkdir -p " + shell_word(mnt_ + "/forbidden/new/deeper") + " && echo in > " +
                              shell_word(mnt_ + "/forbidden/new/a.txt") + " && echo free > " + shell_word(mnt_ + "/free.txt"));
  ASSERT_EQ(made.exit_code, 0) << made.out;
  const std::string message = "CORVALTINE_BACKGROUND_MESSAGE:/forbidden/new - permission denied";
  const long told_at = drive_->wait_for_line(message, from, kQueueBound);
  ASSERT_GE(told_at, 0) << output();
  // Nothing else is left to send: the queue says so, and does not spin on what waits for the folder.
  ASSERT_GE(drive_->wait_for_line("CORVALTINE_STATUS:Up to date", static_cast<size_t>(told_at), kQueueBound), 0) << output();
  EXPECT_EQ(server_state(on_server("free.txt")), "free\n");
  EXPECT_EQ(server_state(on_server("forbidden/new")), "<absent>");
  std::vector<std::string> told;
  int tried_inside = 0;
  for (const auto& line : drive_->lines()) {
    if (line.rfind("CORVALTINE_BACKGROUND_MESSAGE:", 0) == 0) told.push_back(line);
    if (line.starts_with("CORVALTINE_STATUS:Uploading a.txt ") || line.starts_with("CORVALTINE_STATUS:Uploading deeper ")) {
      ++tried_inside;
    }
  }
  EXPECT_EQ(told, std::vector<std::string>{message}) << output();
  EXPECT_EQ(tried_inside, 0) << output();
  EXPECT_EQ(stop_drive(), 0) << output();
}

TEST_F(WebDavDrive, BadStartInputEndsWithOneFailureLine) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing_support::free_port());
  struct Case {
    const char* what;
    std::string host;
    std::string remote;
    std::string password;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"refused login", apache_->http_url(), "/dav", "wrong password", "Invalid credentials"},
      {"refused Digest login", apache_->https_url(), "/dav", "wrong password", "Invalid credentials"},
      {"nothing listens", closed, "/dav", ApacheServer::kPassword, "Could not connect"},
      {"wrong folder", apache_->http_url(), "/dav/not here", ApacheServer::kPassword, "does not exist"},
      {"forbidden folder", apache_->http_url(), "/dav/forbidden", ApacheServer::kPassword, "forbidden"},
      {"not a WebDAV address", "ftp://127.0.0.1", "/dav", ApacheServer::kPassword, "Invalid WebDAV address"},
      {"no host", "http://", "/dav", ApacheServer::kPassword, "Invalid WebDAV address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_start_fails(arguments(c.host, c.remote), environment(), c.password, c.says);
  }
}

}  // namespace
}  // namespace e2e
