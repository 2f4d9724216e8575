// A Swift drive end to end: the real binary mounts a container of the real Swift proxy on loopback (the
// v1.0 login) through FUSE; ordinary commands work in the mount and their changes reach the server's
// store, checked through Swift's own API.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <thread>

#include "core/sha.h"
#include "e2e/drive_fixture.h"
#include "servers/swift_server.h"
#include "support/background_process.h"

namespace e2e {
namespace {

using testing_support::read_file;
using testing_support::SwiftServer;
using testing_support::write_file;

std::string shell_quote(const std::string& s) { return "'" + s + "'"; }

std::string sha256_hex(const std::string& data) {
  class SHA256 digest;
  digest.add(data);
  return digest.hex_digest();
}

class SwiftDrive : public ::testing::Test {
 protected:
  static constexpr std::chrono::seconds kQueueBound{300};

  void SetUp() override {
    if (!fuse_usable()) GTEST_SKIP() << "/dev/fuse cannot be opened here";
    if (!server().running()) GTEST_SKIP() << server().skip_reason();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    container_ = "swift-e2e-" + std::string(info->name());
    for (char& c : container_) c = std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c)) : '-';
    ASSERT_EQ(server().swift("PUT", "/" + container_).status / 100, 2);
    mnt_ = tmp_ / "drive";
    local_ = tmp_ / "local";
    home_ = tmp_ / "appdata";
    for (const auto& d : {mnt_, local_, home_ + "/local", home_ + "/roaming", home_ + "/system"}) {
      std::filesystem::create_directories(d);
    }
  }

  void TearDown() override {
    if (drive_) {
      drive_->stop(SIGTERM, std::chrono::seconds(120));
      drive_.reset();
    }
    unmount_leftover(mnt_);
  }

  static SwiftServer& server() { return SwiftServer::shared(); }

  bool start_drive(const std::string& secret = SwiftServer::kS3SecretKey) {
    unmount_leftover(mnt_);
    drive_.reset();
    std::vector<std::string> argv = {QORM_BINARY,          "type=swift",
                                     "host=" + server().auth_url(), "username=" + std::string(SwiftServer::kS3AccessKey),
                                     "id=swifte2e",        "remotePath=/" + container_,
                                     "mountPath=" + mnt_,  "qorm=true"};
    std::vector<std::string> env = {"LOCALAPPDATA=" + home_ + "/local", "APPDATA=" + home_ + "/roaming",
                                    "CORVALTINE_SYSTEM_DIR=" + home_ + "/system"};
    drive_ = std::make_unique<testing_support::BackgroundProcess>(argv, env);
    if (!drive_->started()) return false;
    size_t answered = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      if (kernel::mount_point_in_use(mnt_)) return true;
      auto lines = drive_->lines();
      for (; answered < lines.size(); ++answered) {
        if (lines[answered].starts_with("CORVALTINE_AUTH_PASSWORD:")) drive_->send(secret + "\n");
        if (lines[answered].starts_with("CORVALTINE_PROXY_URL:")) drive_->send("DIRECT\n");
      }
      if (drive_->wait_exit(std::chrono::milliseconds(0)) != -2) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "the drive did not mount; its output:\n" << drive_->output();
    return false;
  }

  size_t mark() const { return drive_ ? drive_->line_count() : 0; }
  std::string output() const { return drive_ ? drive_->output() : std::string(); }

  // What the store holds at `path` below the container: content, "<dir>" or "<absent>".
  std::string state(const std::string& path) {
    std::string content;
    if (server().object(container_, path, &content)) return content;
    for (const auto& name : server().object_names(container_)) {
      if (name.starts_with(path + "/")) return "<dir>";
    }
    return "<absent>";
  }

  std::string compare(const std::vector<std::pair<std::string, std::string>>& expected) {
    for (const auto& [path, want] : expected) {
      std::string have = state(path);
      if (have != want) {
        auto shorten = [](const std::string& s) { return s.size() > 80 ? s.substr(0, 80) + "..." : s; };
        return path + " in the store is \"" + shorten(have) + "\", expected \"" + shorten(want) + "\"";
      }
    }
    return "";
  }

  // Waits for "Up to date" lines after `from` until `done` answers "".
  std::string settle(size_t from, const std::function<std::string()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kQueueBound;
    std::string complaint = "the drive did not run";
    size_t next = from;
    while (drive_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds(0)) break;
      long at_line = drive_->wait_for_line("CORVALTINE_STATUS:Up to date", next, left);
      complaint = done();
      if (complaint.empty()) return "";
      if (at_line < 0) break;
      next = static_cast<size_t>(at_line) + 1;
    }
    return complaint;
  }

  testing_support::TempDir tmp_;
  std::unique_ptr<testing_support::BackgroundProcess> drive_;
  std::string container_, mnt_, local_, home_;
};

TEST_F(SwiftDrive, OrdinaryToolsWorkAndTheirChangesReachTheStore) {
  ASSERT_EQ(server().swift("PUT", "/" + container_ + "/hello.txt", "Hello from the store\n").status, 201);
  ASSERT_EQ(server().swift("PUT", "/" + container_ + "/folder/inner.txt", "inner text\n").status, 201);
  ASSERT_EQ(sh("mkdir -p " + shell_quote(local_ + "/tree/sub") + " && echo one > " + shell_quote(local_ + "/tree/a.txt") +
               " && echo two > " + shell_quote(local_ + "/tree/sub/b.txt"))
                .exit_code,
            0);
  ASSERT_EQ(sh("cd " + shell_quote(local_) + " && git init -q -b main repo && cd repo && echo 'first line' > README.md"
               " && mkdir -p lib && echo 'int x;' > lib/x.c && git add . && "
               "git -c user.name=t -c user.email=t@example.com commit -q -m 'initial import'")
                .exit_code,
            0);
  ASSERT_TRUE(start_drive());

  struct Case {
    const char* what;
    std::string command;
    std::string output_has;
    std::vector<std::pair<std::string, std::string>> store;
  };
  const std::vector<Case> cases = {
      {"ls lists the store", "ls $D $D/folder", "inner.txt", {}},
      {"cat reads", "cat $D/hello.txt", "Hello from the store", {}},
      {"cp -r copies a tree in", "cp -r $L/tree $D/tree", "",
       {{"tree/a.txt", "one\n"}, {"tree/sub/b.txt", "two\n"}}},
      {"mv renames within a folder", "mv $D/tree/a.txt $D/tree/c.txt", "",
       {{"tree/a.txt", "<absent>"}, {"tree/c.txt", "one\n"}}},
      {"mv moves across folders", "mv $D/tree/c.txt $D/folder/", "",
       {{"tree/c.txt", "<absent>"}, {"folder/c.txt", "one\n"}}},
      {"mv renames a folder with its files", "mv $D/tree $D/moved", "",
       {{"tree/sub/b.txt", "<absent>"}, {"moved/sub/b.txt", "two\n"}}},
      {"rm -r removes a tree", "rm -r $D/moved", "", {{"moved/sub/b.txt", "<absent>"}, {"moved", "<absent>"}}},
      {"git clone", "git clone -q $L/repo $D/clone && git -C $D/clone log --oneline", "initial import",
       {{"clone/README.md", "first line\n"}, {"clone/lib/x.c", "int x;\n"}, {"clone/.git/HEAD", "ref: refs/heads/main\n"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t from = mark();
    auto r = sh("D=" + shell_quote(mnt_) + " L=" + shell_quote(local_) + "; " + c.command);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    if (!c.output_has.empty()) {
      EXPECT_NE(r.out.find(c.output_has), std::string::npos) << r.out;
    }
    if (!c.store.empty()) {
      EXPECT_EQ(settle(from, [&] { return compare(c.store); }), "") << output();
    }
  }
}

TEST_F(SwiftDrive, ALargeFileGoesUpAndComesBackWhole) {
  constexpr size_t kMb = 220;
  std::string content(kMb << 20, '\0');
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (size_t i = 0; i + 8 <= content.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(&content[i], &x, 8);
  }
  write_file(local_ + "/big.in", content);
  const std::string want = sha256_hex(content);
  content.clear();
  ASSERT_TRUE(start_drive());
  const size_t from = mark();
  auto r = sh("cp " + shell_quote(local_ + "/big.in") + " " + shell_quote(mnt_ + "/big.in"));
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(settle(from,
                   [&] {
                     std::string stored;
                     if (!server().object(container_, "big.in", &stored)) return std::string("big.in is not stored");
                     std::string have = sha256_hex(stored);
                     return have == want ? std::string() : "big.in in the store has SHA-256 " + have;
                   }),
            "")
      << output();
  // A fresh mount reads it from the store.
  ASSERT_EQ(drive_->stop(SIGTERM, std::chrono::seconds(120)), 0) << output();
  std::filesystem::remove_all(home_ + "/local/Corvaltine");
  ASSERT_TRUE(start_drive());
  r = sh("cp " + shell_quote(mnt_ + "/big.in") + " " + shell_quote(local_ + "/big.out"));
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(sha256_hex(read_file(local_ + "/big.out")), want);
}

TEST_F(SwiftDrive, AnUploadPendingAtUnmountResumesOnTheNextMount) {
  ASSERT_TRUE(start_drive());
  server().stop();
  write_file(mnt_ + "/pending.txt", "waits for the server");
  const size_t after = mark();
  drive_->wait_for_line(
      [](const std::string& l) { return l.starts_with("CORVALTINE_STATUS:") && l.find("pending.txt") != std::string::npos; },
      after, std::chrono::seconds(60));
  EXPECT_EQ(drive_->stop(SIGTERM, std::chrono::seconds(120)), 0) << output();
  ASSERT_TRUE(server().restart()) << server().log();
  EXPECT_EQ(state("pending.txt"), "<absent>");
  ASSERT_TRUE(start_drive());
  EXPECT_EQ(settle(0, [&] { return compare({{"pending.txt", "waits for the server"}}); }), "") << output();
}

// Bad settings end the start with exactly one line that says why, and nothing mounts.
TEST_F(SwiftDrive, BadSettingsEndTheStartWithOneConnectFailureLine) {
  const std::string nobody = "http://127.0.0.1:" + std::to_string(testing_support::free_port()) + "/auth/v1.0";
  struct Case {
    const char* what;
    std::string host;
    std::string remote_path;
    std::string secret;
    std::string line;
    int exit_code;
  };
  const std::vector<Case> cases = {
      {"a refused key", server().auth_url(), "/" + container_, "not-the-key", "Invalid credentials", 0},
      {"a missing container", server().auth_url(), "/no-such-container", SwiftServer::kS3SecretKey,
       "No such container or folder: /no-such-container", 0},
      {"no server at the address", nobody, "/" + container_, SwiftServer::kS3SecretKey, "Could not connect to", 2},
      {"a malformed host option", "http://[::1/auth/v1.0", "/" + container_, SwiftServer::kS3SecretKey,
       "Could not connect to", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::BackgroundProcess drive(
        {QORM_BINARY, "type=swift", "host=" + c.host, "username=" + std::string(SwiftServer::kS3AccessKey), "id=bad",
         "remotePath=" + c.remote_path, "mountPath=" + mnt_, "qorm=true"},
        {"LOCALAPPDATA=" + home_ + "/local", "APPDATA=" + home_ + "/roaming", "CORVALTINE_SYSTEM_DIR=" + home_ + "/system"});
    ASSERT_TRUE(drive.started());
    size_t answered = 0;
    int status = -2;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (status == -2 && std::chrono::steady_clock::now() < deadline) {
      auto lines = drive.lines();
      for (; answered < lines.size(); ++answered) {
        if (lines[answered].starts_with("CORVALTINE_AUTH_PASSWORD:")) drive.send(c.secret + "\n");
        if (lines[answered].starts_with("CORVALTINE_PROXY_URL:")) drive.send("DIRECT\n");
      }
      status = drive.wait_exit(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(status, c.exit_code) << drive.output();
    std::vector<std::string> failures;
    for (const auto& line : drive.lines()) {
      if (line.starts_with("CORVALTINE_CONNECT_FAILURE:")) failures.push_back(line);
    }
    ASSERT_EQ(failures.size(), 1u) << drive.output();
    EXPECT_TRUE(failures[0].starts_with("CORVALTINE_CONNECT_FAILURE:" + c.line)) << failures[0];
    EXPECT_FALSE(kernel::mount_point_in_use(mnt_));
  }
}

}  // namespace
}  // namespace e2e
