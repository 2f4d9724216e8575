// File contents of a drive built by Qorm::init over the fake backend, driven through `fs_operations`
// as the driver side calls it: create, write, read, truncate, times, release, reopen; and the trimmer
// that the drive starts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "fs/drive_fixture.h"

namespace {

using fakes::FakeConnection;

class FsDataOps : public drive_test::QormDriveFixture {
 protected:
  FsDataOps() : QormDriveFixture(1000) {
    remote_->add_folder("/docs");
    remote_->add_file("/docs/a.txt", "remote content", 1600000000);
  }
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(build());
    struct stat st {};
    ASSERT_EQ(fs_operations.getattr("/docs/a.txt", &st), 0);  // lists /docs
  }
  std::string read(const char* path, fs::fuse_file_info* fi, size_t size, int64_t offset) {
    std::string buf(size, '\0');
    int rc = fs_operations.read(path, buf.data(), size, offset, fi);
    if (rc < 0) {
      std::string failed = "<";
      failed += std::to_string(rc);
      failed += '>';
      return failed;
    }
    buf.resize(static_cast<size_t>(rc));
    return buf;
  }
};

TEST_F(FsDataOps, ReadWriteTruncateAndTimesThroughTheOperationsTable) {
  fs::fuse_file_info fi{};
  ASSERT_EQ(fs_operations.open("/docs/a.txt", &fi), 0);
  EXPECT_EQ(read("/docs/a.txt", &fi, 6, 7), "conten");
  EXPECT_EQ(fs_operations.write("/docs/a.txt", "REMOTE", 6, 0, &fi), 6);
  EXPECT_EQ(read("/docs/a.txt", &fi, 100, 0), "REMOTE content");
  EXPECT_EQ(fs_operations.ftruncate("/docs/a.txt", 6, &fi), 0);
  timespec times[2] = {{1700000000, 0}, {1700000001, 0}};
  EXPECT_EQ(fs_operations.utimens("/docs/a.txt", times), 0);
  EXPECT_EQ(fs_operations.release("/docs/a.txt", &fi), 0);

  struct stat st {};
  ASSERT_EQ(fs_operations.getattr("/docs/a.txt", &st), 0);
  EXPECT_EQ(st.st_size, 6);
  EXPECT_EQ(st.st_mtime, 1700000001);
  RepoObject row = qorm_.database->get("/docs/a.txt").second;
  EXPECT_EQ(row.operation, "write");
  EXPECT_EQ(remote_->count(FakeConnection::Op::download), 1);

  ASSERT_EQ(fs_operations.open("/docs/a.txt", &fi), 0);
  EXPECT_EQ(read("/docs/a.txt", &fi, 100, 0), "REMOTE");
  EXPECT_EQ(fs_operations.release("/docs/a.txt", &fi), 0);
}

TEST_F(FsDataOps, NewFilesAndTheirNamedStreams) {
  fs::fuse_file_info fi{};
  ASSERT_EQ(fs_operations.create("/docs/new.txt", 0644, &fi), 0);
  EXPECT_EQ(fs_operations.write("/docs/new.txt", "fresh", 5, 0, &fi), 5);
  EXPECT_EQ(fs_operations.release("/docs/new.txt", &fi), 0);
  struct stat st {};
  ASSERT_EQ(fs_operations.getattr("/docs/new.txt", &st), 0);
  EXPECT_EQ(st.st_size, 5);

  fs::fuse_file_info sfi{};
  ASSERT_EQ(fs_operations.open("/docs/a.txt:com.corvaltine.objectID", &sfi), 0);
  const std::string id = qorm_.database->get("/docs/a.txt").second.id;
  EXPECT_EQ(read("/docs/a.txt:com.corvaltine.objectID", &sfi, 100, 0), id);
  EXPECT_EQ(read("/docs/a.txt:com.corvaltine.fileIconID", &sfi, 100, 0), "0");
  EXPECT_EQ(fs_operations.release("/docs/a.txt:com.corvaltine.objectID", &sfi), 0);
}

TEST_F(FsDataOps, TheDriveTrimsItsCacheEvery20Seconds) {
  fs::fuse_file_info fi{};
  ASSERT_EQ(fs_operations.open("/docs/a.txt", &fi), 0);
  ASSERT_EQ(read("/docs/a.txt", &fi, 100, 0), "remote content");
  ASSERT_EQ(fs_operations.release("/docs/a.txt", &fi), 0);
  const std::string cache = qorm_.database->cache_files().cache_path("/docs/a.txt");
  ASSERT_FALSE(cache.empty());
  remote_->cache_size_limit = 1;  // the 14 cached bytes are over the limit now
  // 20 s of the drive's clock pass in 20 ms.
  for (int i = 0; i < 1000 && ::access(cache.c_str(), F_OK) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_NE(::access(cache.c_str(), F_OK), 0);
  EXPECT_EQ(qorm_.database->get("/docs/a.txt").second.cache_file, "");
}

}  // namespace
