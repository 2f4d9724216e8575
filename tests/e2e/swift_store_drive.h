// A drive on a container of the real Swift cluster (tests/servers/swift_server.*), reached through S3 or
// Swift's own API: the fixture and the checks the S3 and Swift drive tests share. The store is read back
// through Swift's own API.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/cloud_drive.h"
#include "servers/swift_server.h"

namespace e2e {

class SwiftStoreDrive : public CloudDrive {
 protected:
  // "s3" or "swift", and the matching host option of `server`.
  virtual std::string type() const = 0;
  virtual std::string host() const = 0;

  void SetUp() override {
    CloudDrive::SetUp();
    if (IsSkipped()) return;
    if (!server().running()) FAIL() << server().skip_reason();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // A container of its own for each run, so that a repeated case (--gtest_repeat) starts empty too.
    static int runs = 0;
    store_ = type() + "-e2e-" + std::string(info->name()) + "-" + std::to_string(++runs);
    for (char& c : store_) c = std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c)) : '-';
    ASSERT_EQ(server().swift("PUT", "/" + store_).status / 100, 2);
  }

  static testing_support::SwiftServer& server() { return testing_support::SwiftServer::shared(); }

  std::vector<std::string> arguments(const std::string& host, const std::string& remote_path) const {
    return {QORM_BINARY,
            "type=" + type(),
            "host=" + host,
            "username=" + std::string(testing_support::SwiftServer::kS3AccessKey),
            "id=" + type() + "e2e",
            "remotePath=" + remote_path,
            "mountPath=" + mnt_,
            "qorm=true"};
  }
  bool start_drive(const std::string& secret = testing_support::SwiftServer::kS3SecretKey) {
    return mount(arguments(host(), "/" + store_), environment_with({}), secret);
  }

  // What the store holds at `path` below the container: content, "<dir>" or "<absent>".
  std::string state(const std::string& path) {
    return flat_store_state(
        path, [&](const std::string& name, std::string* content) { return server().object(store_, name, content); },
        [&] { return server().object_names(store_); });
  }
  StoreState store() {
    return [this](const std::string& path) { return state(path); };
  }

  // Ordinary tools in the mount, `extra` cases after the common ones.
  void check_ordinary_tools(const std::vector<ShellCase>& extra) {
    ASSERT_EQ(server().swift("PUT", "/" + store_ + "/hello.txt", "Hello from the store\n").status, 201);
    ASSERT_EQ(server().swift("PUT", "/" + store_ + "/folder/inner.txt", "inner text\n").status, 201);
    make_local_tree();
    make_local_repo();
    ASSERT_TRUE(start_drive());
    std::vector<ShellCase> cases = {
        {"ls lists the store", "ls $D $D/folder", {"inner.txt"}, {}},
        {"cat reads", "cat $D/hello.txt", {"Hello from the store"}, {}},
        {"cp -r copies a tree in", "cp -r $L/tree $D/tree", {},
         {{"tree/a b.txt", "one\n"},
          {"tree/100%.txt", "two\n"},
          {"tree/sub dir/#hash.txt", "three\n"},
          {std::string("tree/sub dir/deep/") + kDeepName, "four\n"}}},
        {"mv renames within a folder", "mv \"$D/tree/a b.txt\" $D/tree/c.txt", {},
         {{"tree/a b.txt", "<absent>"}, {"tree/c.txt", "one\n"}}},
        {"mv moves across folders", "mv $D/tree/c.txt $D/folder/", {},
         {{"tree/c.txt", "<absent>"}, {"folder/c.txt", "one\n"}}},
        {"mv renames a folder with its files", "mv $D/tree $D/moved", {},
         {{"tree/sub dir/#hash.txt", "<absent>"}, {"moved/sub dir/#hash.txt", "three\n"}}},
        {"rm -r removes a tree", "rm -r $D/moved", {},
         {{"moved/sub dir/#hash.txt", "<absent>"}, {"moved", "<absent>"}}},
        {"git clone", "git clone -q $L/repo $D/clone && git -C $D/clone log --oneline", {"initial import"},
         {{"clone/README.md", "first line\n"},
          {"clone/lib/x.c", "int x;\n"},
          {"clone/.git/HEAD", "ref: refs/heads/main\n"}}},
    };
    cases.insert(cases.end(), extra.begin(), extra.end());
    run_cases(cases, store());
  }

  // A file of `mb` MB goes up whole, and a fresh mount reads it back from the store.
  void check_large_file(long mb) {
    make_random_file("big.in", mb);
    const std::string want = sha256_of_file(local("big.in"));
    ASSERT_TRUE(start_drive());
    const size_t from = mark();
    auto r = sh("cp " + shell_word(local("big.in")) + " " + shell_word(at("big.in")));
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(settle(from,
                     [&] {
                       std::string stored;
                       if (!server().object(store_, "big.in", &stored)) return std::string("big.in is not stored");
                       std::string have = sha256_of(stored);
                       return have == want ? std::string() : "big.in in the store has SHA-256 " + have;
                     }),
              "")
        << output();
    ASSERT_EQ(stop_drive(), 0) << output();
    std::filesystem::remove_all(home_ + "/local/Corvaltine");
    ASSERT_TRUE(start_drive());
    r = sh("cp " + shell_word(at("big.in")) + " " + shell_word(local("big.out")));
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(sha256_of_file(local("big.out")), want);
  }

  // A write while the server is down stays queued over a stop and goes up after the next start.
  void check_pending_upload() {
    ASSERT_TRUE(start_drive());
    server().stop();
    testing_support::write_file(at("pending.txt"), "waits for the server");
    const size_t after = mark();
    drive_->wait_for_line(
        [](const std::string& l) {
          return l.starts_with("CORVALTINE_STATUS:") && l.find("pending.txt") != std::string::npos;
        },
        after, std::chrono::seconds(60));
    EXPECT_EQ(stop_drive(), 0) << output();
    ASSERT_TRUE(server().restart()) << server().log();
    EXPECT_EQ(state("pending.txt"), "<absent>");
    ASSERT_TRUE(start_drive());
    EXPECT_EQ(settle(0, [&] { return compare({{"pending.txt", "waits for the server"}}, store()); }), "") << output();
  }

  std::string store_;
};

}  // namespace e2e
