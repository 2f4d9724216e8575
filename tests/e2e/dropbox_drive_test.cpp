// A Dropbox drive end to end: the real binary mounts an account of the fake Dropbox API (reached under
// the production host names through the transport seam) through the FUSE front-end. Ordinary commands
// work in the mount; every change is checked in the fake's own store.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "core/sha.h"
#include "e2e/drive_fixture.h"
#include "fakes/dropbox_fake.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using testing_support::BackgroundProcess;
using testing_support::read_file;
using testing_support::write_file;

constexpr auto kBound = 300s;  // bound on every wait for the queue; never a check of speed

std::string word(const std::string& s) { return "'" + s + "'"; }

std::string sha256_hex(const std::string& bytes) {
  class SHA256 sha;
  sha.add(bytes.data(), bytes.size());
  return sha.hex_digest();
}

std::string sha256_file(const std::string& path) {
  const std::string content = read_file(path);
  return sha256_hex(content);
}

// Writes `mb` MB of pseudo-random bytes.
void write_big(const std::string& path, size_t mb) {
  std::string block(1 << 20, '\0');
  uint64_t x = 0x9E3779B97F4A7C15ull;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  for (size_t m = 0; m < mb; ++m) {
    for (size_t i = 0; i < block.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(&block[i], &x, 8);
    }
    ASSERT_EQ(::write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
  }
  ::close(fd);
}

class DropboxDrive : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fuse_usable()) GTEST_SKIP() << "/dev/fuse cannot be opened here: the drive cannot mount, end-to-end tests skip";
    fake_.start();
    mnt_ = tmp_ / "drive";
    local_ = tmp_ / "local";
    home_ = tmp_ / "appdata";
    for (const auto& d : {mnt_, local_, home_ + "/local", home_ + "/roaming", home_ + "/system"}) {
      std::filesystem::create_directories(d);
    }
  }
  void TearDown() override {
    if (drive_) drive_->stop(SIGTERM, 120s);
    drive_.reset();
    unmount_leftover(mnt_);
  }

  bool start_drive() {
    unmount_leftover(mnt_);
    drive_.reset();
    std::vector<std::string> argv = {QORM_BINARY, "type=dropbox", "id=dbx", "mountPath=" + mnt_};
    std::vector<std::string> env = {"LOCALAPPDATA=" + home_ + "/local", "APPDATA=" + home_ + "/roaming",
                                    "CORVALTINE_SYSTEM_DIR=" + home_ + "/system",
                                    "CORVALTINE_CONNECT_TO=" + fake_.connect_to(),
                                    "CORVALTINE_CA_FILE=" + fake_.core().ca_file()};
    drive_ = std::make_unique<BackgroundProcess>(argv, env);
    if (!drive_->started()) return false;
    size_t answered = 0;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (kernel::mount_point_in_use(mnt_)) return true;
      auto lines = drive_->lines();
      for (; answered < lines.size(); ++answered) {
        // The controlling application: no proxy, and the account's access token.
        if (lines[answered].starts_with("CORVALTINE_PROXY_URL:")) drive_->send("DIRECT\n");
        if (lines[answered].starts_with("CORVALTINE_AUTH_PASSWORD:")) drive_->send(fake_.token() + "\n");
      }
      if (drive_->wait_exit(0ms) != -2) break;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "the drive did not mount; its output:\n" << drive_->output();
    return false;
  }

  // Waits until `done` answers "" (the store holds what it should); answers its last complaint.
  std::string settle(const std::function<std::string()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    std::string complaint;
    while (std::chrono::steady_clock::now() < deadline) {
      complaint = done();
      if (complaint.empty()) return "";
      std::this_thread::sleep_for(100ms);
    }
    return complaint + "; drive output:\n" + (drive_ ? drive_->output() : std::string());
  }
  // "" when the store holds `content` at `path` ("<absent>" for nothing, "<dir>" for a folder).
  std::string holds(const std::string& path, const std::string& content) {
    std::string have = fake_.is_folder(path) ? "<dir>" : fake_.file(path).value_or("<absent>");
    return have == content ? "" : path + " in the store is \"" + have.substr(0, 60) + "\", expected \"" + content + "\"";
  }
  std::string at(const std::string& relative) const { return mnt_ + "/" + relative; }
  std::string local(const std::string& relative) const { return local_ + "/" + relative; }

  testing_support::TempDir tmp_;
  fakes::DropboxFake fake_;
  std::unique_ptr<BackgroundProcess> drive_;
  std::string mnt_, local_, home_;
};

TEST_F(DropboxDrive, CommandsInTheMountReachTheStore) {
  fake_.put_file("/hello.txt", "Hello from Dropbox\n");
  fake_.put_file("/folder/inner.txt", "inner\n");
  fake_.put_file("/~!lock.docx", "lock\n");
  ASSERT_TRUE(start_drive());

  EXPECT_EQ(read_file(at("hello.txt")), "Hello from Dropbox\n");
  EXPECT_EQ(read_file(at("folder/inner.txt")), "inner\n");
  EXPECT_EQ(read_file(at("~$lock.docx")), "lock\n");

  // cp -r of a tree.
  std::filesystem::create_directories(local("tree/a/b"));
  write_file(local("tree/top.txt"), "top\n");
  write_file(local("tree/a/one.txt"), "one\n");
  write_file(local("tree/a/b/two.txt"), "two\n");
  write_file(local("tree/a/b/naïve ☃.txt"), "snow\n");
  ASSERT_EQ(sh("cp -r " + word(local("tree")) + " " + word(mnt_ + "/")).exit_code, 0);
  EXPECT_EQ(settle([&] {
              for (auto [p, c] : std::vector<std::pair<std::string, std::string>>{
                       {"/tree/top.txt", "top\n"}, {"/tree/a/one.txt", "one\n"}, {"/tree/a/b/two.txt", "two\n"},
                       {"/tree/a/b/naïve ☃.txt", "snow\n"}}) {
                if (auto complaint = holds(p, c); !complaint.empty()) return complaint;
              }
              return std::string();
            }),
            "");

  // mv within a folder and across folders.
  ASSERT_EQ(sh("mv " + word(at("tree/top.txt")) + " " + word(at("tree/renamed.txt"))).exit_code, 0);
  ASSERT_EQ(sh("mv " + word(at("tree/a/one.txt")) + " " + word(at("folder/one.txt"))).exit_code, 0);
  EXPECT_EQ(settle([&] {
              for (auto [p, c] : std::vector<std::pair<std::string, std::string>>{
                       {"/tree/renamed.txt", "top\n"}, {"/tree/top.txt", "<absent>"},
                       {"/folder/one.txt", "one\n"}, {"/tree/a/one.txt", "<absent>"}}) {
                if (auto complaint = holds(p, c); !complaint.empty()) return complaint;
              }
              return std::string();
            }),
            "");

  // rm -r.
  ASSERT_EQ(sh("rm -r " + word(at("tree"))).exit_code, 0);
  EXPECT_EQ(settle([&] { return holds("/tree", "<absent>"); }), "");

  // git clone into the drive.
  ASSERT_EQ(sh("cd " + word(local_) + " && git init -q -b main repo && cd repo && echo 'first line' > README.md"
               " && mkdir -p lib && echo 'int x;' > lib/x.c && git add . && "
               "git -c user.name=t -c user.email=t@example.com commit -q -m 'initial import'")
                .exit_code,
            0);
  auto clone = sh("git clone -q " + word(local("repo")) + " " + word(at("repo")));
  ASSERT_EQ(clone.exit_code, 0) << clone.out;
  auto log = sh("git -C " + word(at("repo")) + " log --oneline");
  EXPECT_NE(log.out.find("initial import"), std::string::npos) << log.out;
  EXPECT_EQ(settle([&] {
              if (auto c = holds("/repo/README.md", "first line\n"); !c.empty()) return c;
              if (auto c = holds("/repo/lib/x.c", "int x;\n"); !c.empty()) return c;
              return fake_.file("/repo/.git/HEAD").has_value() ? std::string() : std::string("no /repo/.git/HEAD");
            }),
            "");
}

TEST_F(DropboxDrive, ALargeFileKeepsItsSha256InTheStoreAndBack) {
  constexpr size_t kMb = 200;
  write_big(local("big.in"), kMb);
  const std::string in_sha = sha256_file(local("big.in"));
  ASSERT_TRUE(start_drive());
  ASSERT_EQ(sh("cp " + word(local("big.in")) + " " + word(at("big.in"))).exit_code, 0);
  EXPECT_EQ(settle([&] {
              auto have = fake_.file("/big.in");
              if (!have) return std::string("/big.in not in the store");
              const std::string sha = sha256_hex(*have);
              return sha == in_sha ? std::string() : "/big.in in the store has SHA-256 " + sha;
            }),
            "");
  EXPECT_EQ(fake_.open_sessions(), 0u);
  size_t finishes = 0;
  for (const auto& r : fake_.core().requests()) finishes += r.path == "/2/files/upload_session/finish" ? 1 : 0;
  EXPECT_EQ(finishes, 1u);  // in an upload session, committed once
  // Read back through the drive after a restart, so the bytes come from the store.
  EXPECT_EQ(drive_->stop(SIGTERM, 120s), 0);
  std::filesystem::remove_all(home_ + "/local/Corvaltine");
  ASSERT_TRUE(start_drive());
  ASSERT_EQ(sh("cp " + word(at("big.in")) + " " + word(local("big.back"))).exit_code, 0);
  EXPECT_EQ(sha256_file(local("big.back")), in_sha);
}

TEST_F(DropboxDrive, APendingUploadResumesAfterARestart) {
  ASSERT_TRUE(start_drive());
  write_file(at("first.txt"), "at once");
  EXPECT_EQ(settle([&] { return holds("/first.txt", "at once"); }), "");

  // The service is down for uploads: the write stays queued.
  fake_.script({"/2/files/upload", 503, "<html><body>Service Unavailable</body></html>", "text/html", {}, 1000000});
  const size_t from = drive_->line_count();
  write_file(at("pending.txt"), "waits for the service");
  drive_->wait_for_line(
      [](const std::string& l) { return l.starts_with("CORVALTINE_STATUS:") && l.find("pending.txt") != std::string::npos; },
      from, 60s);
  EXPECT_EQ(drive_->stop(SIGTERM, 120s), 0) << drive_->output();
  EXPECT_EQ(holds("/pending.txt", "<absent>"), "");
  bool refused = false;
  for (const auto& r : fake_.core().requests()) refused |= r.path == "/2/files/upload" && r.status == 503;
  EXPECT_TRUE(refused) << "the upload was never tried while the service was down";

  fake_.clear_scripts();
  ASSERT_TRUE(start_drive());
  EXPECT_EQ(settle([&] { return holds("/pending.txt", "waits for the service"); }), "");
  EXPECT_EQ(holds("/first.txt", "at once"), "");
}

}  // namespace
}  // namespace e2e
