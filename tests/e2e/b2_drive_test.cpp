// A drive of type "b2" end to end: the real binary mounts the B2 fake through FUSE, ordinary tools work
// in the mount, and every change is checked in the fake's store once the queue reports "Up to date".
// A refused application key ends the start with one failure line.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/drive_fixture.h"
#include "core/sha.h"
#include "fakes/b2_fake.h"

namespace e2e {
namespace {

using fakes::B2Fake;

std::string shell_word(const std::string& s) { return "'" + s + "'"; }

class B2Drive : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fuse_usable()) GTEST_SKIP() << "/dev/fuse cannot be opened here";
    fake_.add_bucket("photos");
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

  void launch(const std::string& key) {
    unmount_leftover(mnt_);
    drive_.reset();
    drive_ = std::make_unique<testing_support::BackgroundProcess>(
        std::vector<std::string>{QORM_BINARY, "type=b2", "username=" + std::string(B2Fake::kAccountId), "id=b2-e2e",
                                 "mountPath=" + mnt_, "qorm=true"},
        std::vector<std::string>{"LOCALAPPDATA=" + home_ + "/local", "APPDATA=" + home_ + "/roaming",
                                 "CORVALTINE_SYSTEM_DIR=" + home_ + "/system",
                                 "CORVALTINE_CA_FILE=" + fake_.service().ca_file(),
                                 "CORVALTINE_CONNECT_TO=" + fake_.service().connect_to(B2Fake::kAuthHost)});
    key_ = key;
  }
  void answer(size_t& answered) {
    auto lines = drive_->lines();
    for (; answered < lines.size(); ++answered) {
      const std::string& l = lines[answered];
      if (l.rfind("CORVALTINE_PROXY_URL:", 0) == 0) drive_->send("DIRECT\n");
      if (l.rfind("CORVALTINE_AUTH_PASSWORD:", 0) == 0) drive_->send(key_ + "\n");
    }
  }
  bool start_drive() {
    launch(B2Fake::kApplicationKey);
    size_t answered = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      if (kernel::mount_point_in_use(mnt_)) return true;
      answer(answered);
      if (int status = drive_->wait_exit(std::chrono::milliseconds(0)); status != -2) {
        ADD_FAILURE() << "the drive ended with " << status << " before it mounted:\n" << drive_->output();
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "the drive did not mount:\n" << drive_->output();
    return false;
  }
  // Waits for "Up to date" lines until `done` finds nothing to complain about.
  std::string settle(size_t from, const std::function<std::string()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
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
  std::string stored(const std::string& name) {
    std::string content;
    return fake_.get("photos", name, &content) ? content : "<absent>";
  }

  B2Fake fake_;
  testing_support::TempDir tmp_;
  std::unique_ptr<testing_support::BackgroundProcess> drive_;
  std::string mnt_, local_, home_, key_;
};

TEST_F(B2Drive, CopyReadAndRemoveATree) {
  fake_.put("photos", "hello.txt", "Hello from B2\n");
  ASSERT_EQ(sh("cd " + shell_word(local_) + " && mkdir -p 'tree/sub dir' && echo one > 'tree/a b.txt'"
               " && echo two > 'tree/sub dir/two.txt'")
                .exit_code,
            0);
  ASSERT_TRUE(start_drive());
  const std::string d = shell_word(mnt_ + "/photos");
  auto r = sh("cat " + d + "/hello.txt");
  EXPECT_EQ(r.out, "Hello from B2\n");

  size_t from = drive_->line_count();
  r = sh("cp -r " + shell_word(local_ + "/tree") + " " + d + "/tree && ls -R " + d + "/tree");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(settle(from, [&] {
              if (stored("tree/a b.txt") != "one\n") return std::string("tree/a b.txt: ") + stored("tree/a b.txt");
              if (stored("tree/sub dir/two.txt") != "two\n") return std::string("tree/sub dir/two.txt");
              return std::string();
            }),
            "")
      << drive_->output();

  from = drive_->line_count();
  r = sh("rm -r " + d + "/tree");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(settle(from, [&] {
              for (const auto& n : fake_.names("photos")) {
                if (n.starts_with("tree/")) return "still stored: " + n;
              }
              return std::string();
            }),
            "")
      << drive_->output();
  EXPECT_EQ(drive_->stop(SIGTERM, std::chrono::seconds(120)), 0) << drive_->output();
}

// A file above the large-file threshold goes up in parts; its SHA-256 in the fake's store and read back
// through the mount match the original. Renames, and so a git clone, are refused.
TEST_F(B2Drive, ALargeFileGoesUpInPartsAndRenamesAreRefused) {
  const char* v = std::getenv("QORM_E2E_BIG_MB");
  const long mb = v != nullptr && std::strtol(v, nullptr, 10) > 0 ? std::strtol(v, nullptr, 10) : 200;
  const std::string big = local_ + "/big.in";
  ASSERT_EQ(sh("head -c " + std::to_string(mb) + "M /dev/urandom > " + shell_word(big)).exit_code, 0);
  ASSERT_EQ(sh("cd " + shell_word(local_) + " && git init -q -b main repo && cd repo && echo 'first line' > README.md"
               " && git add . && git -c user.name=t -c user.email=t@example.com commit -q -m 'initial import'")
                .exit_code,
            0);
  const std::string want = sh("sha256sum " + shell_word(big) + " | cut -d' ' -f1").out;
  ASSERT_TRUE(start_drive());
  const std::string d = shell_word(mnt_ + "/photos");
  size_t from = drive_->line_count();
  ASSERT_EQ(sh("cp " + shell_word(big) + " " + d + "/big.bin").exit_code, 0);
  EXPECT_EQ(settle(from, [&] {
              std::string content;
              if (!fake_.get("photos", "big.bin", &content)) return std::string("big.bin is not stored");
              class SHA256 digest;  // the class, not OpenSSL's function of that name
              digest.add(content);
              return digest.hex_digest() + "\n" == want ? std::string() : std::string("big.bin differs");
            }),
            "")
      << drive_->output();
  EXPECT_EQ(sh("sha256sum " + d + "/big.bin | cut -d' ' -f1").out, want);

  // Git writes its files through renames, which a B2 drive does not offer: the clone fails cleanly, and
  // the drive stays usable.
  EXPECT_NE(sh("git clone -q " + shell_word(local_ + "/repo") + " " + d + "/clone 2>&1").exit_code, 0);
  ASSERT_EQ(sh("echo x > " + d + "/a.txt").exit_code, 0);
  EXPECT_NE(sh("mv " + d + "/a.txt " + d + "/b.txt 2>&1").exit_code, 0);
  EXPECT_EQ(sh("cat " + d + "/a.txt").out, "x\n");
  EXPECT_EQ(drive_->stop(SIGTERM, std::chrono::seconds(120)), 0) << drive_->output();
}

TEST_F(B2Drive, ARefusedKeyEndsTheStartWithOneLine) {
  launch("wrong-key");
  size_t answered = 0;
  int status = -2;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (status == -2 && std::chrono::steady_clock::now() < deadline) {
    answer(answered);
    status = drive_->wait_exit(std::chrono::milliseconds(20));
  }
  ASSERT_NE(status, -2) << drive_->output();
  int failures = 0;
  for (const auto& l : drive_->lines()) failures += l.rfind("CORVALTINE_CONNECT_FAILURE:", 0) == 0;
  EXPECT_EQ(failures, 1) << drive_->output();
  EXPECT_FALSE(kernel::mount_point_in_use(mnt_));
}

}  // namespace
}  // namespace e2e
