// A drive of type "box" end to end: the real binary mounts the fake Box API (reached under the service's
// own host names through the transport seam, trusted through the test CA) through FUSE, ordinary tools
// work in the mount, and every change is checked in the fake's store once the queue reports "Up to
// date". Bad start-up input ends in one failure line.
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/sha.h"
#include "e2e/drive_fixture.h"
#include "fakes/box_fake.h"

namespace e2e {
namespace {

using fakes::BoxFake;
using testing_support::read_file;
using testing_support::write_file;

std::string shell_word(const std::string& s) { return "'" + s + "'"; }

std::string sha256_of_file(const std::string& path) {
  ShellResult r = sh("sha256sum " + shell_word(path) + " 2>/dev/null | cut -d' ' -f1");
  return r.out.substr(0, r.out.find('\n'));
}

std::string sha256_of(const std::string& bytes) {
  class SHA256 digest;  // the class, not OpenSSL's function of that name
  digest.add(bytes);
  return digest.hex_digest();
}

class BoxDrive : public ::testing::Test {
 protected:
  static constexpr std::chrono::seconds kQueueBound{300};

  void SetUp() override {
    if (!fuse_usable()) GTEST_SKIP() << "/dev/fuse cannot be opened here";
    fake_.start();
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

  std::vector<std::string> arguments(const std::string& remote = "") const {
    std::vector<std::string> argv = {QORM_BINARY, "type=box", "id=box-e2e", "mountPath=" + mnt_, "qorm=true"};
    if (!remote.empty()) argv.push_back("remotePath=" + remote);
    return argv;
  }
  std::vector<std::string> environment(const std::string& connect_to = "") const {
    return {"LOCALAPPDATA=" + home_ + "/local", "APPDATA=" + home_ + "/roaming",
            "CORVALTINE_SYSTEM_DIR=" + home_ + "/system", "CORVALTINE_CA_FILE=" + fakes::test_ca_file(),
            "CORVALTINE_CONNECT_TO=" + (connect_to.empty() ? fake_.connect_to() : connect_to)};
  }
  // The controlling application's answers: no proxy, and the refresh token for the sign-in.
  void answer(testing_support::BackgroundProcess& p, size_t& answered, const std::string& refresh_token) {
    auto lines = p.lines();
    for (; answered < lines.size(); ++answered) {
      const std::string& l = lines[answered];
      if (l.rfind("CORVALTINE_PROXY_URL:", 0) == 0) p.send("DIRECT\n");
      if (l.rfind("CORVALTINE_AUTH_PASSWORD:", 0) == 0) p.send(refresh_token + "\n");
      if (l.rfind("CORVALTINE_UPDATE_REFRESH_TOKEN:", 0) == 0) {
        refresh_token_ = l.substr(std::string("CORVALTINE_UPDATE_REFRESH_TOKEN:").size());
      }
    }
  }

  bool start_drive() {
    unmount_leftover(mnt_);
    drive_.reset();
    drive_ = std::make_unique<testing_support::BackgroundProcess>(arguments(), environment());
    size_t answered = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      if (kernel::mount_point_in_use(mnt_)) return true;
      answer(*drive_, answered, refresh_token_);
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
  // What the fake holds at `path`: its content, "<folder>" or "<absent>".
  std::string stored(const std::string& path) const {
    if (fake_.is_folder(path)) return "<folder>";
    return fake_.file(path).value_or("<absent>");
  }
  std::string compare(const std::vector<std::pair<std::string, std::string>>& expected) const {
    for (const auto& [path, want] : expected) {
      const std::string have = stored(path);
      if (have != want) {
        auto shorten = [](const std::string& s) { return s.size() > 80 ? s.substr(0, 80) + "..." : s; };
        return path + " in the store is \"" + shorten(have) + "\", expected \"" + shorten(want) + "\"";
      }
    }
    return "";
  }
  std::string at(const std::string& relative) const { return mnt_ + "/" + relative; }
  std::string local(const std::string& relative) const { return local_ + "/" + relative; }

  testing_support::TempDir tmp_;
  mutable BoxFake fake_;
  std::string refresh_token_ = "box-refresh-token";
  std::unique_ptr<testing_support::BackgroundProcess> drive_;
  std::string mnt_, local_, home_;
};

struct ShellCase {
  const char* what;
  std::string command;  // $D is the drive, $L a local scratch folder
  std::vector<std::string> output_has;
  std::vector<std::pair<std::string, std::string>> store;
};

TEST_F(BoxDrive, OrdinaryToolsWorkAndEveryChangeReachesTheStore) {
  fake_.put_file("/hello.txt", "Hello from Box\n");
  fake_.put_file("/versioned.txt", "old\n", "2021-03-04T05:06:07Z");
  fake_.put_file("/versioned.txt", "new\n");
  ASSERT_EQ(sh("cd " + shell_word(local_) + " && mkdir -p 'tree/sub dir/deep' && echo one > 'tree/a b.txt'"
               " && echo two > 'tree/100%.txt' && echo three > 'tree/sub dir/#hash.txt'"
               " && echo four > 'tree/sub dir/deep/caf\xc3\xa9.txt'")
                .exit_code,
            0);
  ASSERT_EQ(sh("cd " + shell_word(local_) + " && git init -q -b main repo && cd repo && echo 'first line' > README.md"
               " && mkdir -p lib && echo 'int x;' > lib/x.c && git add . && "
               "git -c user.name=t -c user.email=t@example.com commit -q -m 'initial import'")
                .exit_code,
            0);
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
        {"/tree/sub dir/deep/caf\xc3\xa9.txt", "four\n"}}},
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t from = mark();
    auto r = sh("D=" + shell_word(mnt_) + " L=" + shell_word(local_) + "; " + c.command);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    for (const auto& piece : c.output_has) {
      EXPECT_NE(r.out.find(piece), std::string::npos) << piece << " in:\n" << r.out;
    }
    if (!c.store.empty()) {
      EXPECT_EQ(settle(from, [&] { return compare(c.store); }), "") << drive_->output();
    }
  }
  EXPECT_EQ(fake_.versions("/hello.txt"), std::vector<std::string>{"Hello from Box\n"});
  EXPECT_EQ(drive_->stop(SIGTERM, std::chrono::seconds(120)), 0) << drive_->output();
}

TEST_F(BoxDrive, ALargeFileKeepsItsSha256) {
  const char* v = std::getenv("QORM_E2E_BIG_MB");
  const long mb = v != nullptr && std::strtol(v, nullptr, 10) > 0 ? std::strtol(v, nullptr, 10) : 200;
  ASSERT_EQ(sh("head -c " + std::to_string(mb) + "M /dev/urandom > " + shell_word(local("big.in")) +
               " && head -c 3M /dev/urandom > " + shell_word(local("big.server")))
                .exit_code,
            0);
  fake_.put_file("/big.server", read_file(local("big.server")));
  const std::string in_sha = sha256_of_file(local("big.in"));
  ASSERT_TRUE(start_drive());
  const size_t from = mark();
  auto r = sh("cp " + shell_word(local("big.in")) + " " + shell_word(at("big.in")));
  ASSERT_EQ(r.exit_code, 0) << r.out;
  r = sh("cp " + shell_word(at("big.server")) + " " + shell_word(local("big.out")));
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(sha256_of_file(local("big.out")), sha256_of_file(local("big.server")));
  EXPECT_EQ(settle(from,
                   [&] {
                     const std::optional<std::string> have = fake_.file("/big.in");
                     const std::string sha = have ? sha256_of(*have) : "<absent>";
                     return sha == in_sha ? "" : "big.in in the store has SHA-256 " + sha;
                   }),
            "")
      << drive_->output();
  EXPECT_EQ(drive_->stop(SIGTERM, std::chrono::seconds(120)), 0) << drive_->output();
}

TEST_F(BoxDrive, AnUploadPendingAtTheStopIsSentAfterTheRestart) {
  ASSERT_TRUE(start_drive());
  // Stopped before the queue's first pass: the write waits in the drive's database.
  write_file(at("pending.txt"), "waits for the next mount");
  EXPECT_EQ(drive_->stop(SIGTERM, std::chrono::seconds(120)), 0) << drive_->output();
  EXPECT_EQ(stored("/pending.txt"), "<absent>");
  ASSERT_TRUE(start_drive());
  EXPECT_EQ(settle(0, [&] { return compare({{"/pending.txt", "waits for the next mount"}}); }), "")
      << drive_->output();
  EXPECT_EQ(drive_->stop(SIGTERM, std::chrono::seconds(120)), 0) << drive_->output();
}

TEST_F(BoxDrive, BadStartInputEndsWithOneFailureLine) {
  fake_.put_folder("/Work");
  const std::string closed = "::127.0.0.1:" + std::to_string(testing_support::free_port());
  struct Case {
    const char* what;
    std::string remote;
    std::string refresh_token;
    std::string connect_to;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"refused refresh token", "", "not-the-token", "", "refused the sign-in"},
      {"nothing listens", "", "box-refresh-token", closed, "Could not connect"},
      {"wrong folder", "/Nowhere", "box-refresh-token", "", "does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::BackgroundProcess p(arguments(c.remote), environment(c.connect_to));
    ASSERT_TRUE(p.started());
    size_t answered = 0;
    int status = -2;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (status == -2 && std::chrono::steady_clock::now() < deadline) {
      answer(p, answered, c.refresh_token);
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
    // The refresh token a good start rotated is the one the fake takes next.
    fake_.set_refresh_token("box-refresh-token");
  }
}

}  // namespace
}  // namespace e2e
