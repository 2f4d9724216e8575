// Cache files and their open handles on a real database file and a real cache folder: row creation,
// shared opens, releases, moves, the size memo, the trimmer and upload cancellation.
#include "fs/cache_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <thread>

#include "core/cache_fd.h"
#include "fakes/fake_connection.h"
#include "fs/files_db.h"
#include "platform/clock.h"
#include "support/test_env.h"

namespace {

using testing_support::TempDir;

class CacheFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  void TearDown() override {
    db.reset();
    platform::set_clock(nullptr);
  }
  void open(FilesDB::Options options = {}) {
    db.reset();
    db = std::make_unique<FilesDB>(drive(), drive() + "/", "/mnt", &remote, std::move(options));
  }
  std::string drive() const { return dir.path() + "/sftp-1"; }

  // A clean file row with `content` in its cache file.
  RepoObject cached(const std::string& path, const std::string& content, const std::string& name) {
    RepoObject r;
    r.path = path;
    r.name = path.substr(path.rfind('/') + 1);
    r.id = "id" + path;
    r.size = r.cached_size = static_cast<int64_t>(content.size());
    r.permissions = 0644;
    r.cache_file = name;
    testing_support::write_file(drive() + "/" + name, content);
    db->put(path, r, true);
    return r;
  }
  bool on_disk(const std::string& name) const { return ::access((drive() + "/" + name).c_str(), F_OK) == 0; }

  TempDir dir;
  fakes::FakeConnection remote;
  std::unique_ptr<FilesDB> db;
};

TEST_F(CacheFilesTest, CreateMakesAPendingRowWithItsOwnCacheFile) {
  const int64_t before = platform::unix_now();
  int fd = db->cache_files().create_fd("/new.txt", 0);
  ASSERT_GT(fd, 2);
  auto [found, row] = db->get("/new.txt");
  ASSERT_TRUE(found);
  EXPECT_TRUE(is_cache_file_name(row.cache_file)) << row.cache_file;
  EXPECT_TRUE(row.id.starts_with("__cvtemp__"));
  EXPECT_EQ(row.id.size(), 20u);
  EXPECT_NE(row.id.substr(10), row.cache_file);  // a separate draw
  EXPECT_EQ(row.operation, "write");
  EXPECT_GE(row.dirty, before + 1);
  EXPECT_EQ(row.permissions, 0755);
  EXPECT_EQ(row.size, 0);

  struct stat st {};
  ASSERT_EQ(::stat((drive() + "/" + row.cache_file).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(db->cache_files().find_fd(fd), db->cache_files().find_fd_by_path("/new.txt"));
  EXPECT_EQ(db->cache_files().cache_path("/new.txt"), drive() + "/" + row.cache_file);

  open();  // the row is in the database file
  auto [again, reread] = db->get("/new.txt");
  ASSERT_TRUE(again);
  EXPECT_EQ(reread.operation, "write");
  EXPECT_EQ(reread.cache_file, row.cache_file);
}

TEST_F(CacheFilesTest, CreateRefusals) {
  RepoObject shared;
  shared.isdir = 1;
  shared.id = "sharedWithMe";
  db->put("/shared", shared, true);
  RepoObject writing;
  writing.operation = "write";
  writing.id = "x";
  db->put("/busy.txt", writing, true);

  EXPECT_EQ(db->cache_files().create_fd("/a:stream", 0), -1);
  EXPECT_EQ(db->cache_files().create_fd("/shared/f", 0), -1);
  EXPECT_EQ(db->cache_files().create_fd("/. ", 0), 1);
  EXPECT_FALSE(db->get("/. ").first);
  errno = 0;
  EXPECT_EQ(db->cache_files().create_fd("/busy.txt", 0), -1);
  EXPECT_EQ(errno, EEXIST);
}

TEST_F(CacheFilesTest, CreateOverADeletedRowKeepsItsId) {
  RepoObject gone;
  gone.operation = "unlink";
  gone.deleted = 1;
  gone.id = "remote-7";
  db->put("/again.txt", gone, true);
  ASSERT_GT(db->cache_files().create_fd("/again.txt", 0), 2);
  auto row = db->get("/again.txt").second;
  EXPECT_EQ(row.id, "remote-7");
  EXPECT_EQ(row.deleted, 0);
  EXPECT_EQ(row.operation, "write");
}

TEST_F(CacheFilesTest, PermissionsAndPinningOfNewFiles) {
  RepoObject pinned;
  pinned.isdir = 1;
  pinned.sync_state = 1;
  pinned.id = "p";
  db->put("/pinned", pinned, true);
  struct Case {
    const char* path;
    int32_t permissions;
    int32_t sync_state;
  } cases[] = {{"/~$report.docx", 0444, 0}, {"/a~$b.docx", 0755, 0}, {"/pinned/n.txt", 0755, 1}};
  for (const Case& c : cases) {
    ASSERT_GT(db->cache_files().create_fd(c.path, 0), 2) << c.path;
    auto row = db->get(c.path).second;
    EXPECT_EQ(row.permissions, c.permissions) << c.path;
    EXPECT_EQ(row.sync_state, c.sync_state) << c.path;
  }
}

TEST_F(CacheFilesTest, BucketLevelFoldersOnObjectStores) {
  struct Case {
    const char* remote_path;
    const char* path;
    int expected;  // -2, -1, or 0 for "created"
  } cases[] = {{"", "/untitled folder 2", -2}, {"", "/New Folder", -2}, {"", "/photos", -1},
               {"bucket", "/untitled folder 3", 0}, {"bucket", "/photos2", 0}};
  remote.buckets_at_root = 1;
  for (const Case& c : cases) {
    remote.options["remotePath"] = c.remote_path;
    int rc = db->cache_files().create_fd(c.path, 1);
    if (c.expected == 0) {
      EXPECT_GT(rc, 2) << c.path;
      EXPECT_TRUE(db->get(c.path).second.isdir) << c.path;
    } else {
      EXPECT_EQ(rc, c.expected) << c.path;
    }
  }
}

TEST_F(CacheFilesTest, OpensOfOnePathShareOneHandleUntilTheLastRelease) {
  cached("/f.txt", "hello", "0123456789");
  int a = db->cache_files().open_fd("/f.txt", false);
  int b = db->cache_files().open_fd("/f.txt", false);
  ASSERT_GT(a, 2);
  EXPECT_EQ(a, b);
  auto handle = db->cache_files().find_fd(a);
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->open_count(), 2);
  EXPECT_EQ(handle->bytes_present(), 5);

  EXPECT_EQ(db->cache_files().release_fd("/f.txt"), 0);
  EXPECT_TRUE(db->cache_files().find_fd(a));
  EXPECT_EQ(db->cache_files().release_fd("/f.txt"), 0);
  EXPECT_FALSE(db->cache_files().find_fd(a));
  EXPECT_FALSE(db->cache_files().find_fd_by_path("/f.txt"));
  errno = 0;
  EXPECT_EQ(db->cache_files().release_fd("/f.txt"), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_TRUE(on_disk("0123456789"));  // releasing never deletes content
}

TEST_F(CacheFilesTest, OpenWithoutARowOrOfInlineContentFails) {
  EXPECT_EQ(db->cache_files().open_fd("/missing", false), -1);
  EXPECT_EQ(db->cache_files().open_fd("/missing", true), -1);
  RepoObject link;
  link.cache_file = std::string(40, 'x');  // a shortcut's text, not a file name
  db->put("/l.url", link, true);
  EXPECT_EQ(db->cache_files().open_fd("/l.url", true), -1);
  EXPECT_EQ(db->cache_files().cache_path("/l.url"), "");
}

TEST_F(CacheFilesTest, OpenWithCreateNamesACacheFileForARowWithout) {
  RepoObject r;
  r.id = "r";
  r.size = 3;
  db->put("/remote.txt", r, true);
  EXPECT_EQ(db->cache_files().open_fd("/remote.txt", false), -1);
  int fd = db->cache_files().open_fd("/remote.txt", true);
  ASSERT_GT(fd, 2);
  const std::string name = db->get("/remote.txt").second.cache_file;
  EXPECT_TRUE(is_cache_file_name(name));
  EXPECT_TRUE(on_disk(name));
  open();
  EXPECT_EQ(db->get("/remote.txt").second.cache_file, name);
}

TEST_F(CacheFilesTest, MovedHandlesAreReleasedByDescriptor) {
  cached("/a", "A", "AAAAAAAAAA");
  cached("/b", "B", "BBBBBBBBBB");
  int fa = db->cache_files().open_fd("/a", false);
  int fb = db->cache_files().open_fd("/b", false);
  EXPECT_EQ(db->cache_files().move_fd("/a", "/b"), 0);  // /a renamed over the open /b
  EXPECT_EQ(db->cache_files().find_fd_by_path("/b"), db->cache_files().find_fd(fa));
  EXPECT_FALSE(db->cache_files().find_fd_by_path("/a"));
  EXPECT_EQ(db->cache_files().release_fd("/b", fb), 0);  // the replaced handle goes by its descriptor
  EXPECT_FALSE(db->cache_files().find_fd(fb));
  EXPECT_TRUE(db->cache_files().find_fd(fa));
  EXPECT_EQ(db->cache_files().release_fd("/b", fa), 0);
  EXPECT_FALSE(db->cache_files().find_fd_by_path("/b"));
  EXPECT_EQ(db->cache_files().move_fd("/none", "/x"), 0);
}

TEST_F(CacheFilesTest, CachedSizeIsSummedAtMostEvery500ms) {
  platform::ManualClock clock;
  platform::set_clock(&clock);
  cached("/a", "12345", "A000000000");
  EXPECT_EQ(db->cache_files().cached_size(), 5);
  cached("/b", "678", "B000000000");
  clock.advance(std::chrono::milliseconds(499));
  EXPECT_EQ(db->cache_files().cached_size(), 5);
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(db->cache_files().cached_size(), 8);
}

TEST_F(CacheFilesTest, TrimDropsOnlyCleanClosedIdleFiles) {
  RepoObject clean = cached("/clean", "c", "C000000000");
  RepoObject dirty = cached("/dirty", "d", "D000000000");
  dirty.operation = "write";
  dirty.dirty = 5;
  db->put("/dirty", dirty, false);  // pending state reaches the file even without persistence
  RepoObject pinned = cached("/pinned", "p", "E000000000");
  pinned.sync_state = 2;
  db->put("/pinned", pinned, true);
  cached("/open", "o", "F000000000");
  ASSERT_GT(db->cache_files().open_fd("/open", false), 2);
  cached("/uploading", "u", "1000000000");
  bool cancel = false;
  db->cache_files().set_pending("1000000000", &cancel);
  RepoObject link;
  link.cache_file = "../../../../etc/passwd-like-inline-text";
  db->put("/link.url", link, true);

  db->cache_files().free_cache();

  EXPECT_FALSE(on_disk("C000000000"));
  auto row = db->get("/clean").second;
  EXPECT_EQ(row.cache_file, "");
  EXPECT_EQ(row.cached_size, 0);
  EXPECT_EQ(row.id, clean.id);  // metadata stays
  for (const char* name : {"D000000000", "E000000000", "F000000000", "1000000000"}) EXPECT_TRUE(on_disk(name)) << name;
  EXPECT_EQ(db->get("/dirty").second.operation, "write");
  EXPECT_EQ(db->get("/link.url").second.cache_file, link.cache_file);

  open();  // what the trim changed is in the file; the dirty row is still pending there
  EXPECT_EQ(db->get("/clean").second.cache_file, "");
  EXPECT_EQ(db->get("/dirty").second.operation, "write");
  EXPECT_EQ(db->get("/dirty").second.cache_file, "D000000000");
}

TEST_F(CacheFilesTest, TrimmerRunsWhenTheCacheHasReachedTheLimit) {
  platform::ScaledClock fast(2000);  // 20 s pass in 10 ms
  platform::set_clock(&fast);
  remote.cache_size_limit = 4;
  cached("/clean", "clean", "C000000000");
  RepoObject dirty = cached("/dirty", "dirty", "D000000000");
  dirty.operation = "write";
  dirty.dirty = 1;
  db->put("/dirty", dirty, true);
  db->cache_files().start_cache_watch();
  for (int i = 0; i < 2000 && on_disk("C000000000"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(on_disk("C000000000"));
  EXPECT_TRUE(on_disk("D000000000"));
  db.reset();  // stops the trimmer before its clock goes
}

TEST_F(CacheFilesTest, TrimmerLeavesACacheBelowTheLimitAlone) {
  platform::ScaledClock fast(2000);
  platform::set_clock(&fast);
  remote.cache_size_limit = 1000;
  cached("/clean", "clean", "C000000000");
  db->cache_files().start_cache_watch();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // several periods
  EXPECT_TRUE(on_disk("C000000000"));
  db.reset();  // stops the trimmer before its clock goes
}

TEST_F(CacheFilesTest, CancelUploadRaisesTheRegisteredFlagOnce) {
  EXPECT_FALSE(db->cache_files().cancel_upload("ABCDEF0123"));
  bool flag = false;
  db->cache_files().set_pending("ABCDEF0123", &flag);
  EXPECT_TRUE(db->cache_files().cancel_upload("ABCDEF0123"));
  EXPECT_TRUE(flag);
  EXPECT_FALSE(db->cache_files().cancel_upload("ABCDEF0123"));
  bool other = false;
  db->cache_files().set_pending("ABCDEF0123", &other);
  db->cache_files().clear_pending("ABCDEF0123");
  EXPECT_FALSE(db->cache_files().cancel_upload("ABCDEF0123"));
  EXPECT_FALSE(other);
}

TEST(CacheFileNames, OnlyTenUpperCaseHexCharactersNameAFile) {
  EXPECT_TRUE(is_cache_file_name("0123456789"));
  EXPECT_TRUE(is_cache_file_name("ABCDEF0123"));
  for (const char* bad : {"", "012345678", "01234567890", "abcdef0123", "../../etc/", "/abs/path0"}) {
    EXPECT_FALSE(is_cache_file_name(bad)) << bad;
  }
  EXPECT_TRUE(is_inline_content(std::string(21, 'x')));
  EXPECT_FALSE(is_inline_content(std::string(20, 'x')));
}

}  // namespace
