// FilesDB on real database files: schema and migrations, row round trips, folder listings with
// awkward names, subtree operations, and durability across a killed process.
#include <gtest/gtest.h>

#include "core/log.h"
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/helpers.h"
#include "fs/files_db.h"
#include "platform/clock.h"
#include "support/small_disk.h"
#include "support/test_env.h"

namespace {

using testing_support::TempDir;

// A second, raw connection to the same file: what an independent reader sees on disk.
class RawDb {
 public:
  explicit RawDb(const std::string& path) { EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK); }
  ~RawDb() { sqlite3_close(db_); }
  void exec(const std::string& sql) {
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "") << " in " << sql;
    sqlite3_free(err);
  }
  // First column of every row, as text ("<null>" for NULL).
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    while (sqlite3_step(s) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(s, 0);
      out.push_back(t ? reinterpret_cast<const char*>(t) : "<null>");
    }
    sqlite3_finalize(s);
    return out;
  }
  std::string one(const std::string& sql) {
    auto c = column(sql);
    return c.empty() ? "<none>" : c.front();
  }

 private:
  sqlite3* db_ = nullptr;
};

RepoObject file(const std::string& path, int64_t size = 10) {
  RepoObject r;
  r.path = path;
  r.name = path.substr(path.rfind('/') + 1);
  r.id = "id:" + path;
  r.parent_id = "pid";
  r.size = size;
  r.mtime = 1600000000;
  r.permissions = 0644;
  return r;
}

RepoObject folder(const std::string& path) {
  RepoObject r = file(path, 0);
  r.isdir = 1;
  r.permissions = 0755;
  return r;
}

std::vector<std::string> names(const std::vector<RepoObject>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.name);
  return out;
}

class FilesDBTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  void open(FilesDB::Options options = {}) {
    db.reset();
    db = std::make_unique<FilesDB>(drive(), dir.path() + "/", "/mnt", nullptr, std::move(options));
  }
  std::string drive() const { return dir.path() + "/sftp-1"; }
  std::string file_path() const { return drive() + "/qorm_files.db"; }

  TempDir dir;
  std::unique_ptr<FilesDB> db;
};

// ---------------------------------------------------------------- schema and migrations

TEST(FilesDBSchema, FreshDatabaseHasTheSchemaTheRootAndTheMessages) {
  TempDir dir;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto db = std::make_unique<FilesDB>(dir.path() + "/d", dir.path() + "/d/", "/mnt", nullptr, FilesDB::Options{});
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();

  // A new database has every column already: no migration runs, and none complains.
  EXPECT_EQ(err.find("already added"), std::string::npos) << err;
  EXPECT_EQ(out, "");
  // Nor does a start on the current database.
  db.reset();
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  db = std::make_unique<FilesDB>(dir.path() + "/d", dir.path() + "/d/", "/mnt", nullptr, FilesDB::Options{});
  out = ::testing::internal::GetCapturedStdout();
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("already added"), std::string::npos) << err;
  EXPECT_EQ(out, "");

  RawDb raw(dir.path() + "/d/qorm_files.db");
  EXPECT_EQ(raw.column("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
            (std::vector<std::string>{"FILES", "LOCAL", "REMOTE", "SETTINGS"}));
  EXPECT_EQ(raw.one("SELECT count(*) FROM sqlite_master WHERE type = 'view'"), "15");
  EXPECT_EQ(raw.column("SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_%' "
                       "ORDER BY name"),
            (std::vector<std::string>{"FILES_index_id", "FILES_index_parent_id", "FILES_index_parent_path",
                                      "LOCAL_index_id", "LOCAL_index_parent_id", "LOCAL_index_parent_path",
                                      "REMOTE_index_id", "REMOTE_index_parent_id", "REMOTE_index_parent_path"}));
  EXPECT_EQ(raw.one("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(raw.column("SELECT path || '|' || isdir || '|' || permissions || '|' || id FROM FILES"),
            std::vector<std::string>{"|1|493|"});
  // Every view is valid SQL over the current tables and keeps the row shape.
  for (const auto& view : raw.column("SELECT name FROM sqlite_master WHERE type = 'view'")) {
    raw.column("SELECT * FROM " + view);
  }
  EXPECT_EQ(raw.column("SELECT name FROM pragma_table_info('remote_rename')").size(), 18u);
  EXPECT_EQ(raw.column("SELECT name FROM pragma_table_info('remote_add')").size(), 16u);

  EXPECT_EQ(db->get_setting("nothing"), "");
  EXPECT_EQ(db->get_quota(), (std::pair<int64_t, int64_t>{-1, -1}));
}

TEST(FilesDBSchema, MigratesAnOldDatabase) {
  TempDir dir;
  const std::string drive = dir.path() + "/d";
  ASSERT_EQ(::mkdir(drive.c_str(), 0755), 0);
  {
    RawDb raw(drive + "/qorm_files.db");
    raw.exec(
        "CREATE TABLE FILES(path TEXT PRIMARY KEY NOT NULL, size INTEGER, mtime INTEGER, isdir INTEGER, "
        "dirty INTEGER, id TEXT NOT NULL, last_poll INTEGER DEFAULT 0, operation TEXT, cached_size INTEGER "
        "DEFAULT 0, cache_file TEXT);"
        "INSERT INTO FILES(path, size, mtime, isdir, dirty, id, operation, cache_file) VALUES"
        "('/a', 0, 1, 1, 0, 'A', '', NULL),"
        "('/a/new.txt', 5, 1, 0, 7, '', 'write', '0123456789'),"
        "('/a/kept.txt', 5, 1, 0, 7, 'K', 'write', 'AAAAAAAAAA'),"
        "('/a/renamed.txt', 5, 1, 0, 7, '', 'rename', 'BBBBBBBBBB'),"
        "('/a/gone.txt', -1, 1, 0, 0, 'G', '', NULL),"
        "('/a/big.bin', 9, 1, 0, 3, 'S', 'write_streaming', 'CCCCCCCCCC');");
  }
  core::configure_logging();
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto db = std::make_unique<FilesDB>(drive, drive + "/", "/mnt", nullptr, FilesDB::Options{});
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  // Each step that changed the database says so in one log record, in this order.
  size_t at = 0;
  for (const char* step : {"Permissions column added successfully", "sync_state column added successfully",
                           "outstanding ops updated successfully", "Symlink column added successfully",
                           "Deleted column added successfully", "outstanding ops updated successfully",
                           "Parent column added successfully", "ETag column added successfully"}) {
    at = out.find("\"message\": \"" + std::string(step) + "\"}\n", at);
    ASSERT_NE(at, std::string::npos) << step << " in:\n" << out;
    ++at;
  }
  EXPECT_EQ(err.find("already added"), std::string::npos) << err;

  RawDb raw(drive + "/qorm_files.db");
  EXPECT_EQ(raw.column("SELECT name FROM pragma_table_info('FILES') WHERE cid >= 10"),
            (std::vector<std::string>{"permissions", "sync_state", "symlink", "deleted", "parent_id", "etag",
                                      "parent_path"}));

  struct Case {
    std::string path, id, operation;
    int deleted;
    std::string etag = "";
  } cases[] = {
      // Without an id (a store that names objects by path) the file may exist remotely: maybe sent.
      {"/a/new.txt", "__cvtemp__0123456789", "write", 0, "__cvsent__"},
      {"/a/kept.txt", "K", "write", 0},
      {"/a/renamed.txt", "", "rename", 0},
      {"/a/gone.txt", "G", "", 1},
      {"/a/big.bin", "S", "write", 0},  // an interrupted streamed upload resumes; the row stays
  };
  for (const auto& c : cases) {
    auto [found, r] = db->get(c.path);
    ASSERT_TRUE(found) << c.path;
    EXPECT_EQ(r.id, c.id) << c.path;
    EXPECT_EQ(r.operation, c.operation) << c.path;
    EXPECT_EQ(r.deleted, c.deleted) << c.path;
    EXPECT_EQ(r.sync_state, 0);
    EXPECT_EQ(r.symlink, 0);
    EXPECT_EQ(r.parent_id, "");
    EXPECT_EQ(r.etag, c.etag) << c.path;
  }
  // Old rows are found by folder once migrated.
  auto [any, rows] = db->list_dir("/a");
  EXPECT_TRUE(any);
  EXPECT_EQ(names(rows), (std::vector<std::string>{".", "..", "big.bin", "kept.txt", "new.txt", "renamed.txt"}));
  EXPECT_EQ(raw.one("SELECT count(*) FROM FILES WHERE parent_path IS NULL"), "0");
  EXPECT_EQ(raw.one("SELECT parent_path FROM FILES WHERE path = '/a/new.txt'"), "/a");
}

TEST_F(FilesDBTest, RestartKeepsTheSchemaAndResetsTheRootRow) {
  RawDb raw(file_path());
  const auto schema = raw.column("SELECT type || name || ifnull(sql, '') FROM sqlite_master ORDER BY name");
  db->touch_poll("/");
  EXPECT_NE(db->get("").second.last_poll, 0);
  EXPECT_NE(raw.one("SELECT last_poll FROM FILES WHERE path = ''"), "0");
  open();
  open();
  EXPECT_EQ(raw.column("SELECT type || name || ifnull(sql, '') FROM sqlite_master ORDER BY name"), schema);
  EXPECT_EQ(raw.one("SELECT last_poll FROM FILES WHERE path = ''"), "0");
  EXPECT_EQ(raw.one("SELECT count(*) FROM FILES"), "1");
  EXPECT_EQ(db->get("/").second.last_poll, 0);
}

TEST_F(FilesDBTest, QuotaAndSettings) {
  db->set_quota({5, 7});
  EXPECT_EQ(db->get_quota(), (std::pair<int64_t, int64_t>{5, 7}));
  EXPECT_EQ(db->get_setting("quota"), "7");
  EXPECT_EQ(db->get_setting("quota_avail"), "5");
  db->set_quota({int64_t{1} << 40, int64_t{3} << 40});
  open();
  EXPECT_EQ(db->get_quota(), (std::pair<int64_t, int64_t>{int64_t{1} << 40, int64_t{3} << 40}));
  EXPECT_EQ(db->get_setting("missing"), "");
}

TEST(FilesDBSchemaDeathTest, UnopenableDatabaseEndsTheProcessWithZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  testing_support::write_file(dir / "plain", "x");  // a file where the drive folder should be
  EXPECT_EXIT(FilesDB(dir / "plain", dir.path(), "/mnt", nullptr, {}), ::testing::ExitedWithCode(0),
              "Can't open database: ");
}

// ---------------------------------------------------------------- rows

TEST_F(FilesDBTest, EveryFieldRoundTripsThroughTheFile) {
  // Past 2038, and later than the stamps below: a stamp still ahead at a start is a retry time it drops.
  platform::ManualClock clock((int64_t{1} << 33) + 100);
  platform::set_clock(&clock);
  struct Restore {
    ~Restore() { platform::set_clock(nullptr); }
  } restore;
  RepoObject r;
  r.name = "ünï 'q' %_.txt";
  r.path = "/dir/" + r.name;
  r.id = "id'1";
  r.parent_id = "parent\"2";
  r.download_url = "not stored";
  r.etag = "\"etag\"";
  r.mtime = 2000000000;
  r.atime = 5;
  r.size = (int64_t{1} << 40) + 3;
  r.symlink = 1;
  r.deleted = 0;
  r.sync_state = 2;
  r.permissions = 0100644;
  r.operation = "write";
  r.dirty = (int64_t{1} << 33) + 1;  // past 2038
  r.last_poll = 1700000001;
  r.cache_file = "0123456789";
  r.cached_size = (int64_t{1} << 35) + 7;
  ASSERT_EQ(db->put(r.path, r, true), 1);
  ASSERT_EQ(db->put(r.path, r, true), 0);
  open();
  auto [found, b] = db->get(r.path);
  ASSERT_TRUE(found);
  EXPECT_EQ(b.name, r.name);
  EXPECT_EQ(b.path, r.path);
  EXPECT_EQ(b.id, r.id);
  EXPECT_EQ(b.parent_id, r.parent_id);
  EXPECT_EQ(b.download_url, "");
  EXPECT_EQ(b.etag, r.etag);
  EXPECT_EQ(b.mtime, r.mtime);
  EXPECT_EQ(b.atime, 0);
  EXPECT_EQ(b.size, r.size);
  EXPECT_EQ(b.symlink, 1);
  EXPECT_EQ(b.sync_state, 2);
  EXPECT_EQ(b.permissions, r.permissions);
  EXPECT_EQ(b.operation, "write");
  EXPECT_EQ(b.dirty, r.dirty);
  EXPECT_EQ(b.last_poll, r.last_poll);
  EXPECT_EQ(b.cache_file, r.cache_file);
  EXPECT_EQ(b.cached_size, r.cached_size);
}

TEST_F(FilesDBTest, PutPersistenceAndMemoryOnlyChanges) {
  EXPECT_EQ(db->put("/x/.DS_Store", file("/x/.DS_Store"), true), 0);
  EXPECT_FALSE(db->get("/x/.DS_Store").first);

  RepoObject a = file("/a.txt");
  EXPECT_EQ(db->put("/a.txt", a, true), 1);

  // A change without pending work stays in memory only.
  RepoObject touched = a;
  touched.mtime = 1;
  touched.permissions = 0444;
  EXPECT_EQ(db->put("/a.txt", touched, false), 0);
  EXPECT_EQ(db->get("/a.txt").second.mtime, 1);

  // A change of pending work reaches the file at once even without persistence.
  RepoObject b = file("/b.txt");
  EXPECT_EQ(db->put("/b.txt", b, true), 1);
  b.operation = "write";
  b.dirty = 1700000000;
  b.size = 4096;
  b.cached_size = 4096;
  EXPECT_EQ(db->put("/b.txt", b, false), 0);
  RepoObject fresh = file("/new.txt");
  fresh.operation = "write";
  fresh.dirty = 1;
  EXPECT_EQ(db->put("/new.txt", fresh, false), 1);

  open();
  EXPECT_EQ(db->get("/a.txt").second.mtime, a.mtime);
  EXPECT_EQ(db->get("/a.txt").second.permissions, a.permissions);
  auto stored = db->get("/b.txt").second;
  EXPECT_EQ(stored.operation, "write");
  EXPECT_EQ(stored.dirty, 1700000000);
  EXPECT_EQ(stored.size, 4096);
  EXPECT_EQ(stored.cached_size, 4096);
  EXPECT_TRUE(db->get("/new.txt").first);
}

// A close saves the row, but writes to the file only what memory alone holds.
TEST_F(FilesDBTest, SaveWritesOnlyRowsWhoseChangesAreInMemoryAlone) {
  RawDb raw(file_path());
  RepoObject a = file("/a.txt");
  ASSERT_EQ(db->put("/a.txt", a, true), 1);
  // Nothing to write: a value another connection stored meanwhile stays.
  raw.exec("UPDATE FILES SET mtime = 42 WHERE path = '/a.txt'");
  EXPECT_EQ(db->save("/a.txt"), 0);
  EXPECT_EQ(raw.one("SELECT mtime FROM FILES WHERE path = '/a.txt'"), "42");
  EXPECT_EQ(db->save("/missing.txt"), 0);
  EXPECT_EQ(raw.one("SELECT count(*) FROM FILES WHERE path = '/missing.txt'"), "0");

  a.mtime = 7;
  ASSERT_EQ(db->put("/a.txt", a, false), 0);
  a.permissions = 0444;
  ASSERT_EQ(db->put("/a.txt", a, false), 0);
  EXPECT_EQ(raw.one("SELECT mtime FROM FILES WHERE path = '/a.txt'"), "42");
  EXPECT_EQ(db->save("/a.txt"), 0);
  EXPECT_EQ(raw.one("SELECT mtime FROM FILES WHERE path = '/a.txt'"), "7");
  // Saved once: a row written by another connection meanwhile is not overwritten by a second save.
  raw.exec("UPDATE FILES SET mtime = 99 WHERE path = '/a.txt'");
  EXPECT_EQ(db->save("/a.txt"), 0);
  EXPECT_EQ(raw.one("SELECT mtime FROM FILES WHERE path = '/a.txt'"), "99");

  // The mark follows a moved folder's rows, and a removed row has none.
  RepoObject inner = file("/d/b.txt");
  ASSERT_EQ(db->put("/d/b.txt", inner, true), 1);
  inner.mtime = 5;
  ASSERT_EQ(db->put("/d/b.txt", inner, false), 0);
  ASSERT_TRUE(db->rename_dir("/d", "/e"));
  EXPECT_EQ(db->save("/e/b.txt"), 0);
  EXPECT_EQ(raw.one("SELECT mtime FROM FILES WHERE path = '/e/b.txt'"), "5");

  open();
  EXPECT_EQ(db->get("/a.txt").second.permissions, 0444);
}

// A row change that leaves the indexed columns alone writes less; one that changes them, or follows a
// change memory alone held, must still carry them to the file.
TEST_F(FilesDBTest, PendingChangesCarryIdsAndParentsThatChangedToTheFile) {
  RawDb raw(file_path());
  RepoObject a = file("/a.txt");
  ASSERT_EQ(db->put("/a.txt", a, true), 1);
  a.parent_id = "elsewhere";  // no pending work: memory only
  ASSERT_EQ(db->put("/a.txt", a, false), 0);
  EXPECT_EQ(raw.one("SELECT parent_id FROM FILES WHERE path = '/a.txt'"), "pid");
  a.size = 99;
  a.operation = "write";
  a.dirty = 5;
  ASSERT_EQ(db->put("/a.txt", a, false), 0);
  EXPECT_EQ(raw.one("SELECT parent_id || ' ' || size FROM FILES WHERE path = '/a.txt'"), "elsewhere 99");

  a.id = "final-id";  // an upload replaced the temporary id
  a.operation.clear();
  a.dirty = 0;
  ASSERT_EQ(db->put("/a.txt", a, false), 0);
  EXPECT_EQ(raw.one("SELECT id || ' ' || dirty FROM FILES WHERE path = '/a.txt'"), "final-id 0");
  a.cached_size = 99;
  ASSERT_EQ(db->put("/a.txt", a, false), 0);
  EXPECT_EQ(raw.one("SELECT id || ' ' || cached_size FROM FILES WHERE path = '/a.txt'"), "final-id 99");
  EXPECT_EQ(raw.one("SELECT path FROM FILES WHERE id = 'final-id'"), "/a.txt");  // the index follows

  // A row another connection removed is written again.
  raw.exec("DELETE FROM FILES WHERE path = '/a.txt'");
  a.size = 7;
  ASSERT_EQ(db->put("/a.txt", a, true), 1);
  EXPECT_EQ(raw.one("SELECT size FROM FILES WHERE path = '/a.txt'"), "7");
}

TEST_F(FilesDBTest, RootAnswersToBothKeysAndParentsResolveThroughIt) {
  ASSERT_TRUE(db->get("").first);
  ASSERT_TRUE(db->get("/").first);
  RepoObject root = db->get("").second;
  root.id = "ROOT";
  db->put("/", root, true);
  EXPECT_EQ(db->get("").second.id, "ROOT");
  RawDb raw(file_path());
  EXPECT_EQ(raw.column("SELECT path FROM FILES"), std::vector<std::string>{""});

  db->put("/top", folder("/top"), true);
  db->put("/top/f", file("/top/f"), true);
  auto [found, e] = db->get_entry("/top");
  ASSERT_TRUE(found);
  EXPECT_EQ(e.name, "top");
  EXPECT_EQ(e.parent_id, "ROOT");
  EXPECT_EQ(e.atime, e.mtime);
  EXPECT_EQ(db->get_entry("/top/f").second.parent_id, "id:/top");
  EXPECT_FALSE(db->get_entry("/missing").first);
  EXPECT_FALSE(db->get("/missing").first);  // a miss stays a miss
}

// ---------------------------------------------------------------- folder listings

TEST_F(FilesDBTest, FolderListingMatchesOnlyThatFolderExactly) {
  // Folders whose names are LIKE wildcards, differ only in case, or need quoting, each with a child
  // and a grandchild.
  const std::vector<std::string> folders = {"/a_b", "/aXb", "/Docs", "/docs", "/100%",  "/100x",
                                            "/it's", "/it_s", "/ünï",  "/ÜNÏ",  "/a%b",  "/a"};
  for (const auto& f : folders) {
    db->put(f, folder(f), true);
    db->put(f + "/child", file(f + "/child"), true);
    db->put(f + "/child/grand", file(f + "/child/grand"), true);
  }
  for (int pass = 0; pass < 2; ++pass) {  // in this run, and read back from the file
    for (const auto& f : folders) {
      for (const std::string& asked : {f, f + "/"}) {
        auto [any, rows] = db->list_dir(asked);
        EXPECT_TRUE(any) << asked;
        ASSERT_EQ(rows.size(), 3u) << asked;
        EXPECT_EQ(rows[2].path, f + "/child") << asked;
      }
    }
    auto [any, top] = db->list_dir("/");
    EXPECT_TRUE(any);
    std::vector<std::string> expected = {".", ".."};
    for (const auto& f : folders) expected.push_back(f.substr(1));
    std::sort(expected.begin() + 2, expected.end());
    EXPECT_EQ(names(top), expected);
    open();
  }
  auto [any_root, root_row] = db->list_dir("");
  EXPECT_TRUE(any_root);
  ASSERT_EQ(root_row.size(), 3u);
  EXPECT_EQ(root_row[2].isdir, 1);
}

TEST_F(FilesDBTest, ListingLeavesOutDeletedRowsAndAddsDotEntries) {
  db->put("/a", folder("/a"), true);
  RepoObject gone = file("/a/gone");
  gone.deleted = 1;
  db->put("/a/gone", gone, true);
  auto [any, rows] = db->list_dir("/a");
  EXPECT_FALSE(any);
  ASSERT_EQ(names(rows), (std::vector<std::string>{".", ".."}));
  EXPECT_EQ(rows[0].isdir, 1);
  EXPECT_EQ(rows[0].size, 1);
  EXPECT_EQ(rows[0].permissions, 0755);
  EXPECT_TRUE(db->get("/a/gone").first);

  db->put("/a/x", file("/a/x"), true);
  db->put("/a/y", file("/a/y"), true);
  EXPECT_EQ(names(db->list_dir("/a").second), (std::vector<std::string>{".", "..", "x", "y"}));
  EXPECT_FALSE(db->list_dir("/nothing").first);
}

TEST_F(FilesDBTest, ListingNeverRevertsNewerMemoryAndPicksUpRowsMemoryLacks) {
  db->put("/a", folder("/a"), true);
  RepoObject x = file("/a/x");
  db->put("/a/x", x, true);
  x.mtime = 42;  // memory-only change
  db->put("/a/x", x, false);
  auto rows = db->list_dir("/a").second;
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2].mtime, 42);
  EXPECT_EQ(db->get("/a/x").second.mtime, 42);

  RawDb raw(file_path());
  raw.exec("INSERT INTO FILES(path, size, mtime, isdir, dirty, id, parent_id, parent_path) "
           "VALUES('/a/y', 1, 1, 0, 0, 'Y', 'A', '/a')");
  EXPECT_EQ(names(db->list_dir("/a").second), (std::vector<std::string>{".", "..", "x", "y"}));
  EXPECT_EQ(db->get("/a/y").second.id, "Y");
}

// A folder is answered from memory alone while memory holds every row of the file. Each way the file
// comes to hold a row memory lacks (another connection's insert, a delete of ours that failed, a commit
// that failed and so kept a delete from the file) sends the next read of the folder back to the file,
// whether the folder was read before or not.
TEST_F(FilesDBTest, ListingReadsBackEveryRowMemoryLostTrackOf) {
  // Deletes of "stuck" fail as a constraint would fail them; made before the start that loads the file.
  RawDb(file_path()).exec("CREATE TRIGGER keep_stuck BEFORE DELETE ON FILES WHEN old.path LIKE '%/stuck' "
                          "BEGIN SELECT RAISE(ABORT, 'kept'); END;");
  open();
  auto check = [&](const std::string& f, bool read_before, const std::function<void(const std::string&)>& lose) {
    SCOPED_TRACE(f + (read_before ? ", read before" : ", never read"));
    db->put(f, folder(f), true);
    db->put(f + "/keep", file(f + "/keep"), true);
    if (read_before) {
      EXPECT_EQ(names(db->list_dir(f).second), (std::vector<std::string>{".", "..", "keep"}));
    }
    lose(f + "/stuck");
    EXPECT_EQ(names(db->list_dir(f).second), (std::vector<std::string>{".", "..", "keep", "stuck"}));
    EXPECT_TRUE(db->get(f + "/stuck").first);
  };
  for (bool read_before : {false, true}) {
    const std::string tag = read_before ? "-read" : "-new";
    check("/inserted" + tag, read_before, [&](const std::string& path) {
      RawDb(file_path()).exec("INSERT INTO FILES(path, size, mtime, isdir, dirty, id, parent_id, parent_path) "
                              "VALUES('" + path + "', 1, 1, 0, 0, 'S', 'A', '" + parent_path(path) + "')");
    });
    check("/refused" + tag, read_before, [&](const std::string& path) {
      db->put(path, file(path), true);
      ::testing::internal::CaptureStderr();
      db->remove(path);
      EXPECT_NE(::testing::internal::GetCapturedStderr(), "") << "the delete went through";
      EXPECT_FALSE(db->get(path).first);
    });
  }

  // A commit that meets a full disk.
  db.reset();
  testing_support::SmallDisk disk(drive(), "size=2m,nr_inodes=64");
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  open();
  for (bool read_before : {false, true}) {
    check(std::string("/uncommitted") + (read_before ? "-read" : "-new"), read_before, [&](const std::string& path) {
      db->put(path, file(path), true);
      disk.fill_blocks();
      ::testing::internal::CaptureStderr();
      {
        FilesDB::Transaction transaction(*db);
        db->remove(path);
        EXPECT_FALSE(transaction.commit());
      }
      ::testing::internal::GetCapturedStderr();
      disk.make_room();
    });
  }
  db.reset();  // closed before its disk goes
}

// A row the file holds but memory lacks (written by another connection) is updated in place, not doubled.
TEST_F(FilesDBTest, APutOfARowOnlyTheFileHoldsUpdatesIt) {
  RawDb raw(file_path());
  raw.exec("INSERT INTO FILES(path, size, mtime, isdir, dirty, id, parent_id, parent_path) "
           "VALUES('/z', 1, 1, 0, 0, 'Z', '', '')");
  RepoObject z = file("/z");
  z.size = 77;
  EXPECT_EQ(db->put("/z", z, true), 0) << "updated, not inserted";
  EXPECT_EQ(raw.column("SELECT size FROM FILES WHERE path = '/z'"), (std::vector<std::string>{"77"}));
  EXPECT_EQ(db->put("/new", file("/new"), true), 1);
}

// ---------------------------------------------------------------- subtree operations

TEST_F(FilesDBTest, RenameDirMovesOnlyTheSubtree) {
  for (const auto& p : {"/a", "/a/x", "/a/x/a", "/b", "/c", "/c/a", "/ab"}) db->put(p, folder(p), true);
  for (const auto& p : {"/a/x/y", "/a/x/a/y", "/a/f", "/b/old", "/c/a/x", "/ab/x", "/a_/z"}) {
    db->put(p, file(p), true);
  }
  ASSERT_TRUE(db->rename_dir("/a", "/b"));

  const std::vector<std::string> moved = {"/b/x", "/b/x/a", "/b/x/y", "/b/x/a/y", "/b/f"};
  const std::vector<std::string> gone = {"/a/x", "/a/x/a", "/a/x/y", "/a/x/a/y", "/a/f", "/b/old"};
  const std::vector<std::string> kept = {"/a", "/b", "/c/a/x", "/ab/x", "/a_/z"};
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& p : moved) {
      auto [found, r] = db->get(p);
      EXPECT_TRUE(found) << p << " pass " << pass;
      EXPECT_EQ(r.path, p);
    }
    for (const auto& p : gone) EXPECT_FALSE(db->get(p).first) << p << " pass " << pass;
    for (const auto& p : kept) EXPECT_TRUE(db->get(p).first) << p << " pass " << pass;
    EXPECT_EQ(db->get("/b/x/a/y").second.id, "id:/a/x/a/y");
    EXPECT_EQ(names(db->list_dir("/b").second), (std::vector<std::string>{".", "..", "f", "x"}));
    EXPECT_EQ(names(db->list_dir("/b/x/a").second), (std::vector<std::string>{".", "..", "y"}));
    EXPECT_FALSE(db->list_dir("/a").first);
    open();
  }
}

TEST_F(FilesDBTest, RenameDirRefusesToMoveAFolderIntoItself) {
  for (const auto& p : {"/a/x", "/a/b/y"}) db->put(p, file(p), true);
  EXPECT_FALSE(db->rename_dir("/a", "/a/b"));
  EXPECT_FALSE(db->rename_dir("/a/b", "/a"));
  EXPECT_TRUE(db->get("/a/x").first);
  EXPECT_TRUE(db->get("/a/b/y").first);
}

TEST_F(FilesDBTest, RemoveAndRemoveTreeTouchOnlyTheirRows) {
  for (const auto& p : {"/a_b/x", "/a_b/x/y", "/aXb/x", "/A_B/x", "/a_b2/x", "/a_b"}) db->put(p, file(p), true);
  db->remove_tree("/a_b");
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_FALSE(db->get("/a_b/x").first);
    EXPECT_FALSE(db->get("/a_b/x/y").first);
    for (const auto& p : {"/aXb/x", "/A_B/x", "/a_b2/x", "/a_b"}) EXPECT_TRUE(db->get(p).first) << p;
    open();
  }
  db->remove("/aXb/x");
  open();
  EXPECT_FALSE(db->get("/aXb/x").first);
  EXPECT_TRUE(db->get("/A_B/x").first);
}

TEST_F(FilesDBTest, SyncStateOfAFileOrAWholeFolder) {
  for (const auto& p : {"/p", "/p/sub", "/p_"}) db->put(p, folder(p), true);
  for (const auto& p : {"/p/f", "/p/sub/g", "/p_/h", "/q"}) db->put(p, file(p), true);
  db->set_sync_state("/q", 1);
  db->set_sync_state("/missing", 1);
  EXPECT_FALSE(db->get("/missing").first);
  db->set_sync_state("/p", 1);
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& p : {"/q", "/p", "/p/sub", "/p/f", "/p/sub/g"}) {
      EXPECT_EQ(db->get(p).second.sync_state, 1) << p << " pass " << pass;
    }
    EXPECT_EQ(db->get("/p_").second.sync_state, 0);
    EXPECT_EQ(db->get("/p_/h").second.sync_state, 0);
    open();
  }
  db->set_sync_state("/p", 0);
  EXPECT_EQ(db->get("/p/sub/g").second.sync_state, 0);
}

// ---------------------------------------------------------------- unlink, polls, renames

TEST_F(FilesDBTest, UnlinkMarksTheRowDurably) {
  db->put("/f", file("/f"), true);
  EXPECT_EQ(db->unlink("/f", db->get_entry("/f").second), 0);
  for (int pass = 0; pass < 2; ++pass) {
    auto r = db->get("/f").second;
    EXPECT_EQ(r.operation, "unlink");
    EXPECT_EQ(r.deleted, 1);
    EXPECT_NE(r.dirty, 0);
    open();
  }
  db->put("/g", file("/g"), true);
  RepoObject odd = db->get_entry("/g").second;
  odd.name = ". ";
  EXPECT_EQ(db->unlink("/g", odd), 0);
  EXPECT_EQ(db->get("/g").second.operation, "");
}

TEST_F(FilesDBTest, SyncUnlinkRunsTheDeleteInsteadOfMarking) {
  open({{"syncUnlink", "true"}});
  db->put("/f", file("/f"), true);
  std::string seen;
  db->unlink_now = [&](const std::string& path, RepoObject r) {
    seen = path + "|" + r.id;
    return 4;
  };
  EXPECT_EQ(db->unlink("/f", db->get("/f").second), 4);
  EXPECT_EQ(seen, "/f|id:/f");
  EXPECT_EQ(db->get("/f").second.operation, "");
  EXPECT_EQ(db->get("/f").second.deleted, 0);
}

TEST_F(FilesDBTest, TouchPollAndFindRename) {
  db->put("/d", folder("/d"), true);
  db->touch_poll("/d");
  const int64_t stamp = db->get("/d").second.last_poll;
  EXPECT_GT(stamp, 0);
  open();
  EXPECT_EQ(db->get("/d").second.last_poll, stamp);

  RepoObject src = file("/old");
  src.id = "ID";
  src.operation = "rename_src";
  RepoObject dst = file("/new");
  dst.id = "ID";
  dst.operation = "rename";
  RepoObject other = file("/a-other");
  other.id = "ID";
  db->put("/old", src, true);
  db->put("/new", dst, true);
  db->put("/a-other", other, true);
  EXPECT_EQ(db->find_rename("ID").first, "/new");
  EXPECT_EQ(db->find_rename_src("ID").first, "/old");
  EXPECT_EQ(db->find_rename("nope").first, "");
}

TEST_F(FilesDBTest, TransactionCommitsABatch) {
  {
    FilesDB::Transaction batch(*db);
    for (int i = 0; i < 500; ++i) {
      std::string p = "/batch/" + std::to_string(i);
      ASSERT_EQ(db->put(p, file(p), true), 1);
    }
    EXPECT_TRUE(batch.commit());
  }
  open();
  EXPECT_EQ(db->list_dir("/batch").second.size(), 502u);
}

TEST_F(FilesDBTest, ConcurrentWritersAndReaders) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 100; ++i) {
        std::string p = "/t" + std::to_string(t) + "/" + std::to_string(i);
        db->put(p, file(p), true);
        db->get(p);
        db->list_dir("/t" + std::to_string(t));
      }
    });
  }
  for (auto& th : threads) th.join();
  open();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(db->list_dir("/t" + std::to_string(t)).second.size(), 102u);
}

// ---------------------------------------------------------------- durability

enum class End { Exit, Kill };

class FilesDBKillTest : public ::testing::TestWithParam<End> {};

// A child process writes through FilesDB and dies without any shutdown; every call that returned
// must be in the file when it is opened again.
TEST_P(FilesDBKillTest, ReturnedWritesSurviveTheProcess) {
  TempDir dir;
  const std::string drive = dir.path() + "/d";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  fflush(stdout);
  fflush(stderr);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    auto* db = new FilesDB(drive, drive + "/", "/mnt", nullptr, {});  // never destroyed
    db->put("/docs", folder("/docs"), true);
    RepoObject w = file("/docs/written.txt", 0);
    db->put("/docs/written.txt", w, true);
    w.operation = "write";  // a write in progress: memory-only put, pending work
    w.dirty = 1700000000;
    w.size = 12345;
    w.cached_size = 12345;
    db->put("/docs/written.txt", w, false);
    db->put("/docs/doomed.txt", file("/docs/doomed.txt"), true);
    db->unlink("/docs/doomed.txt", db->get_entry("/docs/doomed.txt").second);
    db->set_sync_state("/docs", 1);
    {
      FilesDB::Transaction batch(*db);
      for (int i = 0; i < 100; ++i) {
        std::string p = "/docs/n" + std::to_string(i);
        db->put(p, file(p), true);
      }
    }
    char c = 'r';
    if (::write(ready[1], &c, 1) != 1) ::_exit(3);
    if (GetParam() == End::Exit) ::_exit(0);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  if (GetParam() == End::Kill) ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);

  FilesDB db(drive, drive + "/", "/mnt", nullptr, {});
  auto w = db.get("/docs/written.txt").second;
  EXPECT_EQ(w.operation, "write");
  EXPECT_EQ(w.dirty, 1700000000);
  EXPECT_EQ(w.size, 12345);
  EXPECT_EQ(w.cached_size, 12345);
  EXPECT_EQ(w.sync_state, 1);
  auto d = db.get("/docs/doomed.txt").second;
  EXPECT_EQ(d.operation, "unlink");
  EXPECT_EQ(d.deleted, 1);
  EXPECT_EQ(db.list_dir("/docs").second.size(), 2u + 1u + 100u);
}

INSTANTIATE_TEST_SUITE_P(Ends, FilesDBKillTest, ::testing::Values(End::Exit, End::Kill),
                         [](const auto& info) { return info.param == End::Exit ? "Exit" : "Kill"; });

}  // namespace

// ---------------------------------------------------------------- checkpoints

// A writer that never pauses (tar's thousands of new files) keeps a checkpoint of another thread from
// ever copying the whole log, so the log never started over, and each commit past the mark woke a
// checkpoint, with its syncs. The log must stay within a few times its size, with far fewer checkpoints
// than commits.
TEST(SqliteDbCheckpoints, AWriterThatNeverPausesKeepsTheLogBoundedWithFewCheckpoints) {
  TempDir dir;
  const std::string path = dir.path() + "/t.db";
  SqliteDb db;
  ASSERT_TRUE(db.open(path));
  ASSERT_TRUE(db.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; "
                      "CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT);"));
  constexpr int kPages = 256;
  ASSERT_TRUE(db.checkpoint_in_background(path, kPages));
  constexpr int kCommits = 8000;  // a frame each
  for (int i = 0; i < kCommits; ++i) {
    SqlStatement s(&db, "INSERT OR REPLACE INTO t(k, v) VALUES(?1, ?2)");
    s.bind(1, int64_t{i % 50}).bind(2, std::string(200, 'x'));
    ASSERT_TRUE(s.run()) << s.error();
  }
  EXPECT_GT(db.checkpoints(), 0);
  EXPECT_LT(db.checkpoints(), kCommits / 4);
  struct stat st {};
  ASSERT_EQ(::stat((path + "-wal").c_str(), &st), 0);
  EXPECT_LT(st.st_size, int64_t{kPages} * 10 * (4096 + 24)) << "the log never started over";
}
