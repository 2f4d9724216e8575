// An S3 drive end to end: the real binary mounts a bucket of the real S3 server (Swift's s3api on
// loopback) through FUSE; ordinary commands work in the mount and their changes reach the server's store,
// checked through Swift's own API.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "e2e/swift_store_drive.h"

namespace e2e {
namespace {

using testing_support::SwiftServer;

class S3Drive : public SwiftStoreDrive {
 protected:
  std::string type() const override { return "s3"; }
  std::string host() const override { return server().endpoint(); }
};

TEST_F(S3Drive, OrdinaryToolsWorkAndTheirChangesReachTheStore) {
  std::vector<ShellCase> cases = {{"the versions view is there", "ls -a $D", {".versions"}, {}}};
  for (ShellCase& c : shortcut_like_name_cases()) cases.push_back(std::move(c));
  check_ordinary_tools(cases);
}

TEST_F(S3Drive, ALargeFileGoesUpAndComesBackWhole) { check_large_file(220); }

// A server that cannot copy the objects of a moved folder (it leaves "%23" encoded in the name it looks
// for): the move is undone in the drive and told, so the drive shows what the store holds, the folder
// under its old name with its file, and nothing is left under the new name.
TEST_F(S3Drive, AFolderMoveTheServerCannotCopyIsUndoneAndTold) {
  ASSERT_TRUE(start_drive());
  size_t from = mark();
  auto r = sh("mkdir " + shell_word(at("dir#1")) + " && echo in > " + shell_word(at("dir#1/in.txt")));
  ASSERT_EQ(r.exit_code, 0) << r.out;
  ASSERT_EQ(settle(from, [&] { return compare({{"dir#1/in.txt", "in\n"}}, store()); }), "") << output();
  server().fault_copies("keeps-escapes");
  from = mark();
  r = sh("mv " + shell_word(at("dir#1")) + " " + shell_word(at("moved#1")));
  ASSERT_EQ(r.exit_code, 0) << r.out;
  const long told = drive_->wait_for_line("CORVALTINE_BACKGROUND_MESSAGE:/moved#1", from, std::chrono::seconds(120));
  server().fault_copies("");
  ASSERT_GE(told, 0) << output();
  EXPECT_EQ(settle(from, [&] { return compare({{"dir#1/in.txt", "in\n"}, {"moved#1", "<absent>"}}, store()); }), "")
      << output();
  // Readiness bound: the kernel may keep the moved name for the drive's cache time.
  std::string seen;
  for (int i = 0; i < 300; ++i) {
    seen = sh("ls " + shell_word(mnt_) + "; cat " + shell_word(at("dir#1/in.txt"))).out;
    if (seen == "dir#1\nin\n") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(seen, "dir#1\nin\n") << output();
}

// A program that opened a file under the new name before the move was undone keeps its file: what it
// writes lands in the file under the old name and reaches the store, and the mount shows the old names
// as soon as the undoing is told.
TEST_F(S3Drive, AFileOpenUnderTheNameOfAnUndoneMoveStaysWritable) {
  ASSERT_TRUE(start_drive());
  size_t from = mark();
  auto r = sh("mkdir " + shell_word(at("dir#2")) + " && echo in > " + shell_word(at("dir#2/in.txt")));
  ASSERT_EQ(r.exit_code, 0) << r.out;
  ASSERT_EQ(settle(from, [&] { return compare({{"dir#2/in.txt", "in\n"}}, store()); }), "") << output();
  server().fault_copies("keeps-escapes");
  from = mark();
  r = sh("mv " + shell_word(at("dir#2")) + " " + shell_word(at("moved#2")));
  ASSERT_EQ(r.exit_code, 0) << r.out;
  const int fd = ::open(at("moved#2/in.txt").c_str(), O_WRONLY | O_APPEND);
  const int open_errno = errno;
  const long told = drive_->wait_for_line("CORVALTINE_BACKGROUND_MESSAGE:/moved#2", from, std::chrono::seconds(120));
  server().fault_copies("");
  ASSERT_GE(fd, 0) << std::strerror(open_errno);
  ASSERT_GE(told, 0) << output();
  EXPECT_EQ(::write(fd, "more\n", 5), 5) << std::strerror(errno);
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0) << std::strerror(errno);
  EXPECT_EQ(st.st_size, 8);
  EXPECT_EQ(::close(fd), 0) << std::strerror(errno);
  EXPECT_EQ(sh("ls " + shell_word(mnt_) + "; cat " + shell_word(at("dir#2/in.txt"))).out, "dir#2\nin\nmore\n")
      << output();
  EXPECT_EQ(settle(from, [&] { return compare({{"dir#2/in.txt", "in\nmore\n"}, {"moved#2", "<absent>"}}, store()); }),
            "")
      << output();
}

TEST_F(S3Drive, AnUploadPendingAtUnmountResumesOnTheNextMount) { check_pending_upload(); }

// The store stamps its own time on what it stores. A file just sent keeps the time it was written (a
// listing finds no change in it and fetches nothing), a time set alone sends nothing, and both stay
// through listings and a remount.
TEST_F(S3Drive, TimesSetInTheDriveStayAndSendNothing) {
  auto mtime_of = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtime) : -1;
  };
  // Listed again: the drive lists a folder again a second after it answered from its rows; then the
  // kernel's copy of the attributes lapses.
  auto listed = [&] {
    for (int i = 0; i < 2; ++i) {
      sh("ls -l " + shell_word(mnt_) + " >/dev/null");
      std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    }
  };
  constexpr int64_t kDated = 978307200;
  ASSERT_TRUE(start_drive());
  const size_t from = mark();
  testing_support::write_file(at("written.txt"), "written here\n");
  testing_support::write_file(at("dated.txt"), "dated here\n");
  const int64_t written = mtime_of(at("written.txt"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the store's time differs from the write's
  EXPECT_EQ(settle(from, [&] { return compare({{"written.txt", "written here\n"}, {"dated.txt", "dated here\n"}}, store()); }),
            "")
      << output();
  const size_t sent = mark();
  ASSERT_EQ(sh("touch -m -d @" + std::to_string(kDated) + " " + shell_word(at("dated.txt"))).exit_code, 0);
  listed();
  EXPECT_EQ(mtime_of(at("written.txt")), written);
  EXPECT_EQ(mtime_of(at("dated.txt")), kDated);
  for (size_t i = sent; i < drive_->lines().size(); ++i) {
    EXPECT_EQ(drive_->lines()[i].find("Uploading dated.txt"), std::string::npos) << drive_->lines()[i];
  }
  EXPECT_EQ(stop_drive(), 0) << output();
  ASSERT_TRUE(start_drive());
  listed();
  EXPECT_EQ(mtime_of(at("written.txt")), written);
  EXPECT_EQ(mtime_of(at("dated.txt")), kDated);
  EXPECT_EQ(testing_support::read_file(at("dated.txt")), "dated here\n");
  EXPECT_EQ(stop_drive(), 0) << output();
}

// Bad settings end the start with exactly one line that says why, and nothing mounts.
TEST_F(S3Drive, BadSettingsEndTheStartWithOneConnectFailureLine) {
  const std::string nobody = "http://127.0.0.1:" + std::to_string(testing_support::free_port()) + "/";
  const std::string key = SwiftServer::kS3SecretKey;
  const std::string failure = "CORVALTINE_CONNECT_FAILURE:";
  expect_bad_starts(arguments(host(), "/" + store_), environment_with({}),
                    {
                        {"a refused secret", {}, "not-the-secret", failure + "Invalid credentials", 0},
                        {"a missing bucket", {"remotePath=/no-such-bucket"}, key,
                         failure + "No such bucket or folder: /no-such-bucket", 0},
                        {"a folder with no object under it in the bucket", {"remotePath=/" + store_ + "/no such folder"},
                         key, failure + "No such bucket or folder: /" + store_ + "/no such folder", 0},
                        {"no server at the address", {"host=" + nobody}, key, failure + "Could not connect to " + nobody, 0},
                        {"a malformed host option", {"host=http://[::1"}, key, failure + "Could not connect to", 0},
                    });
}

}  // namespace
}  // namespace e2e
