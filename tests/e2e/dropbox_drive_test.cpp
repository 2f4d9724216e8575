// A Dropbox drive end to end: the real binary mounts an account of the fake Dropbox API (reached under
// the production host names through the transport seam) through the FUSE front-end. Ordinary commands
// work in the mount; every change is checked in the fake's own store.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/cloud_drive.h"
#include "fakes/dropbox_fake.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using testing_support::read_file;
using testing_support::write_file;

class DropboxDrive : public CloudDrive {
 protected:
  void SetUp() override {
    CloudDrive::SetUp();
    if (IsSkipped()) return;
    fake_.start();
  }

  // The account's access token answers the credential prompt.
  bool start_drive() {
    return mount({QORM_BINARY, "type=dropbox", "id=dbx", "mountPath=" + mnt_},
                 environment_with({"CORVALTINE_CONNECT_TO=" + fake_.connect_to(),
                                   "CORVALTINE_CA_FILE=" + fake_.core().ca_file()}),
                 fake_.token());
  }

  // Waits for "Up to date" lines until `done` answers "" (the store holds what it should).
  std::string settle(const std::function<std::string()>& done) {
    const std::string complaint = CloudDrive::settle(0, done);
    return complaint.empty() ? complaint : complaint + "; drive output:\n" + output();
  }
  // "" when the store holds `content` at `path` ("<absent>" for nothing, "<dir>" for a folder).
  std::string holds(const std::string& path, const std::string& content) {
    return compare({{path, content}}, [this](const std::string& p) {
      return fake_.is_folder(p) ? std::string("<dir>") : fake_.file(p).value_or("<absent>");
    });
  }

  fakes::DropboxFake fake_;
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
  ASSERT_EQ(sh("cp -r " + shell_word(local("tree")) + " " + shell_word(mnt_ + "/")).exit_code, 0);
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
  ASSERT_EQ(sh("mv " + shell_word(at("tree/top.txt")) + " " + shell_word(at("tree/renamed.txt"))).exit_code, 0);
  ASSERT_EQ(sh("mv " + shell_word(at("tree/a/one.txt")) + " " + shell_word(at("folder/one.txt"))).exit_code, 0);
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
  ASSERT_EQ(sh("rm -r " + shell_word(at("tree"))).exit_code, 0);
  EXPECT_EQ(settle([&] { return holds("/tree", "<absent>"); }), "");

  // git clone into the drive.
  make_local_repo();
  auto clone = sh("git clone -q " + shell_word(local("repo")) + " " + shell_word(at("repo")));
  ASSERT_EQ(clone.exit_code, 0) << clone.out;
  auto log = sh("git -C " + shell_word(at("repo")) + " log --oneline");
  EXPECT_NE(log.out.find("initial import"), std::string::npos) << log.out;
  EXPECT_EQ(settle([&] {
              if (auto c = holds("/repo/README.md", "first line\n"); !c.empty()) return c;
              if (auto c = holds("/repo/lib/x.c", "int x;\n"); !c.empty()) return c;
              return fake_.file("/repo/.git/HEAD").has_value() ? std::string() : std::string("no /repo/.git/HEAD");
            }),
            "");
}

TEST_F(DropboxDrive, ALargeFileKeepsItsSha256InTheStoreAndBack) {
  make_random_file("big.in", 200);
  const std::string in_sha = sha256_of_file(local("big.in"));
  ASSERT_TRUE(start_drive());
  ASSERT_EQ(sh("cp " + shell_word(local("big.in")) + " " + shell_word(at("big.in"))).exit_code, 0);
  EXPECT_EQ(settle([&] {
              auto have = fake_.file("/big.in");
              if (!have) return std::string("/big.in not in the store");
              const std::string sha = sha256_of(*have);
              return sha == in_sha ? std::string() : "/big.in in the store has SHA-256 " + sha;
            }),
            "");
  EXPECT_EQ(fake_.open_sessions(), 0u);
  size_t finishes = 0;
  for (const auto& r : fake_.core().requests()) finishes += r.path == "/2/files/upload_session/finish" ? 1 : 0;
  EXPECT_EQ(finishes, 1u);  // in an upload session, committed once
  // Read back through the drive after a restart, so the bytes come from the store.
  EXPECT_EQ(stop_drive(), 0);
  std::filesystem::remove_all(home_ + "/local/Corvaltine");
  ASSERT_TRUE(start_drive());
  ASSERT_EQ(sh("cp " + shell_word(at("big.in")) + " " + shell_word(local("big.back"))).exit_code, 0);
  EXPECT_EQ(sha256_of_file(local("big.back")), in_sha);
}

TEST_F(DropboxDrive, APendingUploadResumesAfterARestart) {
  ASSERT_TRUE(start_drive());
  write_file(at("first.txt"), "at once");
  EXPECT_EQ(settle([&] { return holds("/first.txt", "at once"); }), "");

  // The service is down for uploads: the write stays queued.
  fake_.script({"/2/files/upload", 503, "<html><body>Service Unavailable</body></html>", "text/html", {}, 1000000});
  write_file(at("pending.txt"), "waits for the service");
  auto refused = [&] {
    for (const auto& r : fake_.core().requests()) {
      if (r.path == "/2/files/upload" && r.status == 503) return true;
    }
    return false;
  };
  // Stopped once the service has refused the upload (bounded wait).
  const auto deadline = std::chrono::steady_clock::now() + kQueueBound;
  while (!refused() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(refused()) << "the upload was never tried while the service was down";
  EXPECT_EQ(stop_drive(), 0) << output();
  EXPECT_EQ(holds("/pending.txt", "<absent>"), "");

  fake_.clear_scripts();
  ASSERT_TRUE(start_drive());
  EXPECT_EQ(settle([&] { return holds("/pending.txt", "waits for the service"); }), "");
  EXPECT_EQ(holds("/first.txt", "at once"), "");
}

}  // namespace
}  // namespace e2e
