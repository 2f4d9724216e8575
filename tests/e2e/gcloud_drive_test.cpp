// A drive of type "gcloud" end to end: the real binary mounts the Cloud Storage fake through FUSE (the
// refresh token answers the credential prompt), ordinary tools work in the mount, and every change is
// checked in the fake's store once the queue reports "Up to date".
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/drive_fixture.h"
#include "fakes/gcs_fake.h"

namespace e2e {
namespace {

using fakes::GcsFake;

std::string shell_word(const std::string& s) { return "'" + s + "'"; }

class GCloudDrive : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fuse_usable()) GTEST_SKIP() << "/dev/fuse cannot be opened here";
    fake_.add_bucket("media");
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
        std::vector<std::string>{QORM_BINARY, "type=gcloud", "host=" + std::string(GcsFake::kProject), "id=gcs-e2e",
                                 "mountPath=" + mnt_, "qorm=true"},
        std::vector<std::string>{"LOCALAPPDATA=" + home_ + "/local", "APPDATA=" + home_ + "/roaming",
                                 "CORVALTINE_SYSTEM_DIR=" + home_ + "/system",
                                 "CORVALTINE_CA_FILE=" + fake_.service().ca_file(),
                                 "CORVALTINE_CONNECT_TO=" + fake_.service().connect_to(GcsFake::kApiHost) + "," +
                                     fake_.service().connect_to(GcsFake::kTokenHost)});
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
    launch(GcsFake::kRefreshToken);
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
    return fake_.get("media", name, &content) ? content : "<absent>";
  }

  GcsFake fake_;
  testing_support::TempDir tmp_;
  std::unique_ptr<testing_support::BackgroundProcess> drive_;
  std::string mnt_, local_, home_, key_;
};

TEST_F(GCloudDrive, CopyMoveCloneAndRemove) {
  fake_.put("media", "hello.txt", "Hello from Cloud Storage\n");
  ASSERT_EQ(sh("cd " + shell_word(local_) + " && mkdir -p 'tree/sub dir' && echo one > 'tree/a b.txt'"
               " && echo two > 'tree/sub dir/two.txt'")
                .exit_code,
            0);
  ASSERT_EQ(sh("cd " + shell_word(local_) + " && git init -q -b main repo && cd repo && echo 'first line' > README.md"
               " && git add . && git -c user.name=t -c user.email=t@example.com commit -q -m 'initial import'")
                .exit_code,
            0);
  ASSERT_TRUE(start_drive());
  const std::string d = shell_word(mnt_ + "/media");
  EXPECT_EQ(sh("cat " + d + "/hello.txt").out, "Hello from Cloud Storage\n");

  size_t from = drive_->line_count();
  auto r = sh("cp -r " + shell_word(local_ + "/tree") + " " + d + "/tree");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(settle(from, [&] {
              if (stored("tree/a b.txt") != "one\n") return std::string("tree/a b.txt: ") + stored("tree/a b.txt");
              if (stored("tree/sub dir/two.txt") != "two\n") return std::string("tree/sub dir/two.txt");
              return std::string();
            }),
            "")
      << drive_->output();

  from = drive_->line_count();
  r = sh("mv " + d + "/'tree/a b.txt' " + d + "/'tree/renamed.txt' && mv " + d + "/'tree/sub dir/two.txt' " + d + "/tree/");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(settle(from, [&] {
              if (stored("tree/renamed.txt") != "one\n" || stored("tree/a b.txt") != "<absent>") return std::string("rename");
              if (stored("tree/two.txt") != "two\n" || stored("tree/sub dir/two.txt") != "<absent>") return std::string("move");
              return std::string();
            }),
            "")
      << drive_->output();

  from = drive_->line_count();
  r = sh("git clone -q " + shell_word(local_ + "/repo") + " " + d + "/clone && git -C " + d + "/clone log --oneline");
  EXPECT_NE(r.out.find("initial import"), std::string::npos) << r.out;
  EXPECT_EQ(settle(from, [&] { return stored("clone/README.md") == "first line\n" ? std::string() : std::string("clone"); }), "")
      << drive_->output();

  from = drive_->line_count();
  EXPECT_EQ(sh("rm -r " + d + "/tree").exit_code, 0);
  EXPECT_EQ(settle(from, [&] {
              for (const auto& n : fake_.names("media")) {
                if (n.starts_with("tree/")) return "still stored: " + n;
              }
              return std::string();
            }),
            "")
      << drive_->output();
  EXPECT_EQ(drive_->stop(SIGTERM, std::chrono::seconds(120)), 0) << drive_->output();
}

}  // namespace
}  // namespace e2e
