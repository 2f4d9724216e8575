// A drive of type "b2" end to end: the real binary mounts the B2 fake through FUSE, ordinary tools work
// in the mount, and every change is checked in the fake's store once the queue reports "Up to date".
// Bad start-up input (a refused key, malformed options) ends the start with one failure line.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/cloud_drive.h"
#include "fakes/b2_fake.h"

namespace e2e {
namespace {

using fakes::B2Fake;

class B2Drive : public CloudDrive {
 protected:
  void SetUp() override {
    CloudDrive::SetUp();
    fake_.add_bucket("photos");
  }

  std::vector<std::string> arguments() const {
    return {QORM_BINARY, "type=b2", "username=" + std::string(B2Fake::kAccountId), "id=b2-e2e", "mountPath=" + mnt_,
            "qorm=true"};
  }
  std::vector<std::string> environment() {
    return environment_with({"CORVALTINE_CA_FILE=" + fake_.service().ca_file(),
                             "CORVALTINE_CONNECT_TO=" + fake_.service().connect_to(B2Fake::kAuthHost)});
  }
  bool start_drive() { return mount(arguments(), environment(), B2Fake::kApplicationKey); }
  // What the bucket holds at `path`: content, "<dir>" when names lie below it, "<absent>".
  StoreState store() {
    return [this](const std::string& path) {
      return flat_store_state(
          path, [&](const std::string& name, std::string* content) { return fake_.get("photos", name, content); },
          [&] { return fake_.names("photos"); });
    };
  }

  B2Fake fake_;
};

TEST_F(B2Drive, CopyReadAndRemoveATree) {
  fake_.put("photos", "hello.txt", "Hello from B2\n");
  make_local_tree();
  ASSERT_TRUE(start_drive());
  run_cases({{"cat reads a stored file", "cat $D/photos/hello.txt", {"Hello from B2"}, {}},
             {"cp -r copies a tree in", "cp -r $L/tree $D/photos/tree && ls -R $D/photos/tree", {"a b.txt", "#hash.txt"},
              {{"tree/a b.txt", "one\n"},
               {"tree/100%.txt", "two\n"},
               {"tree/sub dir/#hash.txt", "three\n"},
               {std::string("tree/sub dir/deep/") + kDeepName, "four\n"}}},
             {"rm -r removes a tree", "rm -r $D/photos/tree", {}, {{"tree", "<absent>"}}}},
            store());
  EXPECT_EQ(stop_drive(), 0) << output();
}

// A file above the large-file threshold goes up in parts; its SHA-256 in the fake's store and read back
// through the mount (and from a fresh mount) match the original. Renames, and so a git clone, are refused.
TEST_F(B2Drive, ALargeFileGoesUpInPartsAndRenamesAreRefused) {
  make_random_file("big.in", big_file_mb());
  make_local_repo();
  const std::string want = sha256_of_file(local("big.in"));
  ASSERT_TRUE(start_drive());
  const std::string d = shell_word(mnt_ + "/photos");
  const size_t from = mark();
  ASSERT_EQ(sh("cp " + shell_word(local("big.in")) + " " + d + "/big.bin").exit_code, 0);
  EXPECT_EQ(settle(from, [&] {
              std::string content;
              if (!fake_.get("photos", "big.bin", &content)) return std::string("big.bin is not stored");
              return sha256_of(content) == want ? std::string() : std::string("big.bin differs");
            }),
            "")
      << output();
  EXPECT_EQ(sha256_of_file(at("photos/big.bin")), want);

  // Git writes its files through renames, which a B2 drive does not offer: the clone fails cleanly, and
  // the drive stays usable.
  EXPECT_NE(sh("git clone -q " + shell_word(local("repo")) + " " + d + "/clone 2>&1").exit_code, 0);
  ASSERT_EQ(sh("echo x > " + d + "/a.txt").exit_code, 0);
  EXPECT_NE(sh("mv " + d + "/a.txt " + d + "/b.txt 2>&1").exit_code, 0);
  EXPECT_EQ(sh("cat " + d + "/a.txt").out, "x\n");

  // A fresh mount reads it back from the store by ranges.
  ASSERT_EQ(stop_drive(), 0) << output();
  std::filesystem::remove_all(home_ + "/local/Corvaltine");
  ASSERT_TRUE(start_drive());
  ASSERT_EQ(sh("cp " + d + "/big.bin " + shell_word(local("big.out"))).exit_code, 0);
  EXPECT_EQ(sha256_of_file(local("big.out")), want);
  EXPECT_EQ(stop_drive(), 0) << output();
}

TEST_F(B2Drive, AnUploadPendingAtTheStopIsSentAfterTheRestart) {
  ASSERT_TRUE(start_drive());
  expect_pending_upload_sent_after_restart([&] { return start_drive(); }, "photos/pending.txt", "pending.txt", store());
}

// A refused key and malformed options end the start with one failure line, and nothing mounts.
TEST_F(B2Drive, BadStartInputEndsWithOneFailureLine) {
  const std::string key = B2Fake::kApplicationKey;
  const char* refused = "refused the account id or application key";
  expect_bad_starts(arguments(), environment(),
                    {
                        {"a refused key", {}, "wrong-key", refused},
                        {"no account id", {"username="}, key, refused},
                        {"a malformed account id", {"username=acct:0001"}, key, refused},
                        {"a missing bucket", {"remotePath=/no-such-bucket"}, key, "No such bucket or folder"},
                        {"a malformed bucket name", {"remotePath=/not a bucket!"}, key, "No such bucket or folder"},
                    });
}

}  // namespace
}  // namespace e2e
