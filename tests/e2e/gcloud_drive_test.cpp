// A drive of type "gcloud" end to end: the real binary mounts the Cloud Storage fake through FUSE (the
// refresh token answers the credential prompt), ordinary tools work in the mount, and every change is
// checked in the fake's store once the queue reports "Up to date". Bad start-up input ends in one failure
// line.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/cloud_drive.h"
#include "fakes/gcs_fake.h"

namespace e2e {
namespace {

using fakes::GcsFake;

class GCloudDrive : public CloudDrive {
 protected:
  void SetUp() override {
    CloudDrive::SetUp();
    fake_.add_bucket("media");
  }

  std::vector<std::string> arguments() const {
    return {QORM_BINARY, "type=gcloud", "host=" + std::string(GcsFake::kProject), "id=gcs-e2e", "mountPath=" + mnt_,
            "qorm=true"};
  }
  std::vector<std::string> environment() {
    return environment_with({"CORVALTINE_CA_FILE=" + fake_.service().ca_file(),
                             "CORVALTINE_CONNECT_TO=" + fake_.service().connect_to(GcsFake::kApiHost) + "," +
                                 fake_.service().connect_to(GcsFake::kTokenHost)});
  }
  bool start_drive() { return mount(arguments(), environment(), GcsFake::kRefreshToken); }
  // What the bucket holds at `path`: content, "<dir>" when names lie below it, "<absent>".
  StoreState store() {
    return [this](const std::string& path) {
      return flat_store_state(
          path, [&](const std::string& name, std::string* content) { return fake_.get("media", name, content); },
          [&] { return fake_.names("media"); });
    };
  }

  GcsFake fake_;
};

TEST_F(GCloudDrive, CopyMoveCloneAndRemove) {
  fake_.put("media", "hello.txt", "Hello from Cloud Storage\n");
  make_local_tree();
  make_local_repo();
  ASSERT_TRUE(start_drive());
  run_cases({{"cat reads a stored file", "cat $D/media/hello.txt", {"Hello from Cloud Storage"}, {}},
             {"cp -r copies a tree in", "cp -r $L/tree $D/media/tree && ls -R $D/media/tree", {"a b.txt", "#hash.txt"},
              {{"tree/a b.txt", "one\n"},
               {"tree/100%.txt", "two\n"},
               {"tree/sub dir/#hash.txt", "three\n"},
               {std::string("tree/sub dir/deep/") + kDeepName, "four\n"}}},
             {"mv within a folder", "mv \"$D/media/tree/a b.txt\" $D/media/tree/renamed.txt", {},
              {{"tree/renamed.txt", "one\n"}, {"tree/a b.txt", "<absent>"}}},
             {"mv across folders", "mv \"$D/media/tree/sub dir/#hash.txt\" $D/media/tree/", {},
              {{"tree/#hash.txt", "three\n"}, {"tree/sub dir/#hash.txt", "<absent>"}}},
             {"git clone", "git clone -q $L/repo $D/media/clone && git -C $D/media/clone log --oneline",
              {"initial import"},
              {{"clone/README.md", "first line\n"}, {"clone/lib/x.c", "int x;\n"}}},
             {"rm -r removes a tree", "rm -r $D/media/tree", {}, {{"tree", "<absent>"}}}},
            store());
  EXPECT_EQ(stop_drive(), 0) << output();
}

// A large file goes up whole, and a fresh mount reads it back from the store by ranges.
TEST_F(GCloudDrive, ALargeFileKeepsItsSha256) {
  make_random_file("big.in", big_file_mb());
  const std::string want = sha256_of_file(local("big.in"));
  ASSERT_TRUE(start_drive());
  const size_t from = mark();
  ASSERT_EQ(sh("cp " + shell_word(local("big.in")) + " " + shell_word(at("media/big.in"))).exit_code, 0);
  EXPECT_EQ(settle(from, [&] {
              std::string content;
              if (!fake_.get("media", "big.in", &content)) return std::string("big.in is not stored");
              return sha256_of(content) == want ? std::string() : std::string("big.in differs in the store");
            }),
            "")
      << output();
  ASSERT_EQ(stop_drive(), 0) << output();
  std::filesystem::remove_all(home_ + "/local/Corvaltine");
  ASSERT_TRUE(start_drive());
  const auto copied = sh("cp " + shell_word(at("media/big.in")) + " " + shell_word(local("big.out")));
  ASSERT_EQ(copied.exit_code, 0) << copied.out << output();
  EXPECT_EQ(sha256_of_file(local("big.out")), want);
  EXPECT_EQ(stop_drive(), 0) << output();
}

TEST_F(GCloudDrive, AnUploadPendingAtTheStopIsSentAfterTheRestart) {
  ASSERT_TRUE(start_drive());
  expect_pending_upload_sent_after_restart([&] { return start_drive(); }, "media/pending.txt", "pending.txt", store());
}

// A refused token and malformed options end the start with one failure line, and nothing mounts.
TEST_F(GCloudDrive, BadStartInputEndsWithOneFailureLine) {
  const std::string token = GcsFake::kRefreshToken;
  const char* unlisted = "could not list the project's buckets";
  expect_bad_starts(arguments(), environment(),
                    {
                        {"a refused refresh token", {}, "withdrawn", "Invalid credentials"},
                        {"no refresh token", {}, "", "Invalid credentials"},
                        {"no project", {"host="}, token, unlisted},
                        {"a malformed project", {"host=not a/project?x=1"}, token, unlisted},
                    });
}

}  // namespace
}  // namespace e2e
