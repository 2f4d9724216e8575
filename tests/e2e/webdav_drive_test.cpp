// A drive of type "webdav" end to end: the real binary mounts the WebDAV share of a real Apache httpd
// (mod_dav) through FUSE, ordinary tools work in the mount, and every change is checked in the server's
// own folder once the queue reports "Up to date". Bad start-up input ends in one failure line.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "e2e/drive_fixture.h"
#include "fakes/fake_service.h"
#include "servers/apache_server.h"

namespace e2e {
namespace {

using testing_support::ApacheServer;
using testing_support::read_file;
using testing_support::write_file;

std::string shell_word(const std::string& s) { return "'" + s + "'"; }

std::string sha256_of(const std::string& path) {
  ShellResult r = sh("sha256sum " + shell_word(path) + " 2>/dev/null | cut -d' ' -f1");
  return r.out.substr(0, r.out.find('\n'));
}

std::string compare_server(const std::string& root, const std::vector<std::pair<std::string, std::string>>& expected) {
  for (const auto& [path, want] : expected) {
    std::string have = server_state(root + "/" + path);
    if (have != want) {
      auto shorten = [](const std::string& s) { return s.size() > 80 ? s.substr(0, 80) + "..." : s; };
      return path + " on the server is \"" + shorten(have) + "\", expected \"" + shorten(want) + "\"";
    }
  }
  return "";
}

class WebDavDrive : public ::testing::Test {
 protected:
  static constexpr std::chrono::seconds kQueueBound{300};

  void SetUp() override {
    if (!fuse_usable()) GTEST_SKIP() << "/dev/fuse cannot be opened here";
    apache_ = std::make_unique<ApacheServer>();
    if (!apache_->running()) GTEST_SKIP() << apache_->skip_reason();
    mnt_ = tmp_ / "drive";
    local_ = tmp_ / "local";
    home_ = tmp_ / "appdata";
    for (const auto& d : {mnt_, local_, home_ + "/local", home_ + "/roaming", home_ + "/system"}) {
      std::filesystem::create_directories(d);
    }
  }
  void TearDown() override {
    if (drive_) drive_->stop(SIGTERM, std::chrono::seconds(120));
    drive_.reset();
    unmount_leftover(mnt_);
  }

  std::vector<std::string> arguments(const std::string& host, const std::string& remote,
                                     const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> argv = {QORM_BINARY,   "type=webdav",          "host=" + host,
                                     "username=" + std::string(ApacheServer::kUser),
                                     "remotePath=" + remote, "id=webdav-e2e", "mountPath=" + mnt_, "qorm=true"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }
  std::vector<std::string> environment() const {
    return {"LOCALAPPDATA=" + home_ + "/local", "APPDATA=" + home_ + "/roaming",
            "CORVALTINE_SYSTEM_DIR=" + home_ + "/system", "CORVALTINE_CA_FILE=" + fakes::test_ca_file()};
  }
  // The controlling application's answers: no proxy, and the password.
  void answer(testing_support::BackgroundProcess& p, size_t& answered, const std::string& password) {
    auto lines = p.lines();
    for (; answered < lines.size(); ++answered) {
      const std::string& l = lines[answered];
      if (l.rfind("CORVALTINE_PROXY_URL:", 0) == 0) p.send("DIRECT\n");
      if (l.rfind("CORVALTINE_AUTH_PASSWORD:", 0) == 0) p.send(password + "\n");
    }
  }

  bool start_drive(bool https = false) {
    unmount_leftover(mnt_);
    drive_.reset();
    drive_ = std::make_unique<testing_support::BackgroundProcess>(
        arguments(https ? apache_->https_url() : apache_->http_url(), "/dav"), environment());
    size_t answered = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      if (kernel::mount_point_in_use(mnt_)) return true;
      answer(*drive_, answered, ApacheServer::kPassword);
      if (int status = drive_->wait_exit(std::chrono::milliseconds(0)); status != -2) {
        ADD_FAILURE() << "the drive ended with " << status << " before it mounted:\n" << drive_->output();
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "the drive did not mount:\n" << drive_->output();
    return false;
  }

  size_t mark() const { return drive_ ? drive_->line_count() : 0; }
  std::string settle(size_t from, const std::function<std::string()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kQueueBound;
    std::string complaint = "the drive did not run";
    size_t next = from;
    while (drive_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      long at_line = drive_->wait_for_line("CORVALTINE_STATUS:Up to date", next, left);
      complaint = done();
      if (complaint.empty()) return "";
      if (at_line < 0) break;
      next = static_cast<size_t>(at_line) + 1;
    }
    return complaint + " (no \"Up to date\" with it)";
  }
  std::string on_server(const std::string& relative) const { return apache_->dav_dir() + "/" + relative; }
  std::string at(const std::string& relative) const { return mnt_ + "/" + relative; }
  std::string local(const std::string& relative) const { return local_ + "/" + relative; }

  testing_support::TempDir tmp_;
  std::unique_ptr<ApacheServer> apache_;
  std::unique_ptr<testing_support::BackgroundProcess> drive_;
  std::string mnt_, local_, home_;
};

struct ShellCase {
  const char* what;
  std::string command;  // $D is the drive, $L a local scratch folder
  std::vector<std::string> output_has;
  std::vector<std::pair<std::string, std::string>> server;
};

TEST_F(WebDavDrive, OrdinaryToolsWorkAndEveryChangeReachesTheServer) {
  write_file(on_server("hello.txt"), "Hello from Apache\n");
  ::chmod(on_server("hello.txt").c_str(), 0666);
  // A tree to copy in, with names that need escaping in a URL ("?" is no name the mount accepts).
  ASSERT_EQ(sh("cd " + shell_word(local_) + " && mkdir -p 'tree/sub dir/deep' && echo one > 'tree/a b.txt'"
               " && echo two > 'tree/100%.txt' && echo three > 'tree/sub dir/#hash.txt'"
               " && echo four > 'tree/sub dir/deep/caf\xc3\xa9 \xe6\x96\x87.txt'")
                .exit_code,
            0);
  ASSERT_EQ(sh("cd " + shell_word(local_) + " && git init -q -b main repo && cd repo && echo 'first line' > README.md"
               " && mkdir -p lib && echo 'int x;' > lib/x.c && git add . && "
               "git -c user.name=t -c user.email=t@example.com commit -q -m 'initial import'")
                .exit_code,
            0);
  ASSERT_TRUE(start_drive());

  const std::vector<ShellCase> cases = {
      {"cat reads a server file", "cat $D/hello.txt", {"Hello from Apache"}, {}},
      {"cp -r copies a tree in", "cp -r $L/tree $D/tree && ls -R $D/tree", {"a b.txt", "#hash.txt"},
       {{"tree/a b.txt", "one\n"},
        {"tree/100%.txt", "two\n"},
        {"tree/sub dir/#hash.txt", "three\n"},
        {"tree/sub dir/deep/caf\xc3\xa9 \xe6\x96\x87.txt", "four\n"}}},
      {"mv within a folder", "mv \"$D/tree/a b.txt\" \"$D/tree/renamed a.txt\"", {},
       {{"tree/a b.txt", "<absent>"}, {"tree/renamed a.txt", "one\n"}}},
      {"mv across folders", "mv \"$D/tree/100%.txt\" \"$D/tree/sub dir/\"", {},
       {{"tree/100%.txt", "<absent>"}, {"tree/sub dir/100%.txt", "two\n"}}},
      {"mv over an existing file", "mv \"$D/tree/sub dir/100%.txt\" \"$D/hello.txt\" && cat \"$D/hello.txt\"", {"two"},
       {{"tree/sub dir/100%.txt", "<absent>"}, {"hello.txt", "two\n"}}},
      {"an editor saves through a temporary file and rename",
       "printf 'edited\\n' > $D/.hello.swp && mv $D/.hello.swp $D/hello.txt && cat $D/hello.txt", {"edited"},
       {{"hello.txt", "edited\n"}, {".hello.swp", "<absent>"}}},
      {"rm -r removes a tree", "rm -r $D/tree", {}, {{"tree", "<absent>"}}},
      {"git clone", "git clone -q $L/repo $D/clone && git -C $D/clone log --oneline", {"initial import"},
       {{"clone/README.md", "first line\n"},
        {"clone/lib/x.c", "int x;\n"},
        {"clone/.git/HEAD", "ref: refs/heads/main\n"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t from = mark();
    auto r = sh("D=" + shell_word(mnt_) + " L=" + shell_word(local_) + "; " + c.command);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    for (const auto& piece : c.output_has) {
      EXPECT_NE(r.out.find(piece), std::string::npos) << piece << " in:\n" << r.out;
    }
    if (!c.server.empty()) {
      EXPECT_EQ(settle(from, [&] { return compare_server(apache_->dav_dir(), c.server); }), "") << drive_->output();
    }
  }
  EXPECT_EQ(drive_->stop(SIGTERM, std::chrono::seconds(120)), 0) << drive_->output();
}

// Digest over HTTPS with the test CA: a large file in and out, checked by SHA-256 in the server's folder.
TEST_F(WebDavDrive, ALargeFileOverHttpsKeepsItsSha256) {
  const char* v = std::getenv("QORM_E2E_BIG_MB");
  const long mb = v != nullptr && std::strtol(v, nullptr, 10) > 0 ? std::strtol(v, nullptr, 10) : 200;
  ASSERT_EQ(sh("head -c " + std::to_string(mb) + "M /dev/urandom > " + shell_word(local("big.in")) +
               " && head -c 3M /dev/urandom > " + shell_word(on_server("big.server")))
                .exit_code,
            0);
  ::chmod(on_server("big.server").c_str(), 0666);
  const std::string in_sha = sha256_of(local("big.in"));
  const std::string server_sha = sha256_of(on_server("big.server"));
  ASSERT_TRUE(start_drive(true));
  const size_t from = mark();
  auto r = sh("cp " + shell_word(local("big.in")) + " " + shell_word(at("big.in")));
  ASSERT_EQ(r.exit_code, 0) << r.out;
  r = sh("cp " + shell_word(at("big.server")) + " " + shell_word(local("big.out")));
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(sha256_of(local("big.out")), server_sha);
  EXPECT_EQ(settle(from,
                   [&] {
                     const std::string have = sha256_of(on_server("big.in"));
                     return have == in_sha ? "" : "big.in on the server has SHA-256 " + have;
                   }),
            "")
      << drive_->output();
  EXPECT_EQ(drive_->stop(SIGTERM, std::chrono::seconds(120)), 0) << drive_->output();
}

TEST_F(WebDavDrive, AnUploadPendingAtTheStopIsSentAfterTheRestart) {
  ASSERT_TRUE(start_drive());
  // Stopped before the queue's first pass: the write waits in the drive's database.
  write_file(at("pending.txt"), "waits for the next mount");
  EXPECT_EQ(drive_->stop(SIGTERM, std::chrono::seconds(120)), 0) << drive_->output();
  EXPECT_EQ(server_state(on_server("pending.txt")), "<absent>");
  ASSERT_TRUE(start_drive());
  EXPECT_EQ(settle(0,
                   [&] { return compare_server(apache_->dav_dir(), {{"pending.txt", "waits for the next mount"}}); }),
            "")
      << drive_->output();
  EXPECT_EQ(drive_->stop(SIGTERM, std::chrono::seconds(120)), 0) << drive_->output();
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
    testing_support::BackgroundProcess p(arguments(c.host, c.remote), environment());
    ASSERT_TRUE(p.started());
    size_t answered = 0;
    int status = -2;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (status == -2 && std::chrono::steady_clock::now() < deadline) {
      answer(p, answered, c.password);
      status = p.wait_exit(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(status, 0) << p.output();
    int failures = 0;
    for (const std::string& l : p.lines()) {
      if (l.rfind("CORVALTINE_CONNECT_FAILURE:", 0) == 0) {
        ++failures;
        EXPECT_NE(l.find(c.says), std::string::npos) << l;
      }
    }
    EXPECT_EQ(failures, 1) << p.output();
    EXPECT_FALSE(kernel::mount_point_in_use(mnt_));
  }
}

}  // namespace
}  // namespace e2e
