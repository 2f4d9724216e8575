// FilesDB: opening the file, the schema and its migrations, settings, transactions.
#include "fs/files_db.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/log.h"
#include "fs/pending_move.h"
#include "platform/clock.h"
#include "platform/folders.h"

namespace {

const char* const kEncoding = "pragma encoding=utf8;";

std::string create_table(const std::string& table) {
  return std::string(kEncoding) + "CREATE TABLE " + table +
         "(path TEXT PRIMARY KEY NOT NULL, size INTEGER, mtime INTEGER, isdir INTEGER, dirty INTEGER, "
         "id TEXT NOT NULL, last_poll INTEGER DEFAULT 0, operation TEXT, cached_size INTEGER DEFAULT 0, "
         "cache_file TEXT, permissions INTEGER, sync_state INTEGER DEFAULT 0, symlink INTEGER DEFAULT 0, "
         "deleted INTEGER DEFAULT 0, parent_id TEXT NOT NULL, etag TEXT);";
}

// The 16 row columns of `table`, qualified.
std::string columns(const std::string& table) {
  static const char* const names[] = {"path",        "size",       "mtime",       "isdir",
                                      "dirty",       "id",         "last_poll",   "operation",
                                      "cached_size", "cache_file", "permissions", "sync_state",
                                      "symlink",     "deleted",    "parent_id",   "etag"};
  std::string out;
  for (const char* name : names) {
    if (!out.empty()) out += ", ";
    out += table + "." + name;
  }
  return out;
}

// The views keep the 16-column shape explicitly, so that the bookkeeping column `parent_path` never
// shifts the src_path/src_parent_id columns of the rename views.
std::string views_and_indexes() {
  const std::string F = columns("FILES"), L = columns("LOCAL"), R = columns("REMOTE");
  std::string s = kEncoding;
  s += "CREATE VIEW local_delete AS SELECT " + F + " FROM FILES WHERE FILES.id NOT IN (SELECT id FROM LOCAL);";
  s += "CREATE VIEW local_update AS SELECT " + L +
       " FROM LOCAL WHERE EXISTS (SELECT 1 FROM FILES WHERE FILES.id = LOCAL.id AND "
       "(FILES.mtime <> LOCAL.mtime OR FILES.size <> LOCAL.size));";
  s += "CREATE VIEW local_rename AS SELECT " + L +
       ", FILES.path AS src_path, FILES.parent_id AS src_parent_id FROM LOCAL JOIN FILES ON FILES.id = LOCAL.id "
       "WHERE FILES.path <> LOCAL.path;";
  s += "CREATE VIEW files_uncommitted AS SELECT " + L +
       " FROM LOCAL WHERE EXISTS (SELECT 1 FROM REMOTE WHERE REMOTE.id = LOCAL.id AND REMOTE.size = LOCAL.size) "
       "AND LOCAL.id NOT IN (SELECT id FROM FILES);";
  s += "CREATE VIEW files_uncommitted_delete AS SELECT * FROM local_delete INTERSECT SELECT * FROM remote_delete;";
  s += "CREATE VIEW files_uncommitted_rename AS SELECT " + L +
       " FROM LOCAL WHERE EXISTS (SELECT 1 FROM REMOTE WHERE REMOTE.id = LOCAL.id AND REMOTE.path = LOCAL.path) "
       "AND EXISTS (SELECT 1 FROM FILES WHERE FILES.id = LOCAL.id AND FILES.path <> LOCAL.path);";
  s += "CREATE VIEW remote_add AS SELECT " + R + " FROM REMOTE WHERE REMOTE.path NOT IN (SELECT path FROM FILES);";
  s += "CREATE VIEW remote_delete AS SELECT " + F +
       " FROM FILES WHERE FILES.path NOT IN (SELECT path FROM REMOTE) ORDER BY FILES.path DESC;";
  s += "CREATE VIEW remote_rename AS SELECT " + R +
       ", FILES.path AS src_path, FILES.parent_id AS src_parent_id FROM REMOTE JOIN FILES ON FILES.id = REMOTE.id "
       "WHERE FILES.path <> REMOTE.path AND FILES.mtime <> REMOTE.mtime AND FILES.isdir = 0 ORDER BY REMOTE.path;";
  s += "CREATE VIEW remote_update AS SELECT " + R +
       " FROM REMOTE WHERE EXISTS (SELECT 1 FROM FILES WHERE FILES.id = REMOTE.id AND "
       "(FILES.mtime <> REMOTE.mtime OR FILES.size <> REMOTE.size));";
  s += "CREATE VIEW remote_write AS SELECT * FROM remote_add UNION SELECT * FROM remote_update;";
  for (const char* t : {"FILES", "LOCAL", "REMOTE"}) {
    s += std::string("CREATE INDEX ") + t + "_index_id ON " + t + "(id);";
    s += std::string("CREATE INDEX ") + t + "_index_parent_id ON " + t + "(parent_id);";
  }
  s += "CREATE VIEW local_add AS SELECT " + L +
       " FROM LOCAL WHERE LOCAL.parent_id NOT LIKE '%__cvtemp%' AND LOCAL.id LIKE '%__cvtemp%';";
  s += "CREATE VIEW local_write AS SELECT * FROM local_add UNION SELECT * FROM local_update;";
  s += "CREATE VIEW local_update2 AS SELECT " + L +
       " FROM LOCAL WHERE EXISTS (SELECT 1 FROM FILES WHERE FILES.id = LOCAL.id AND "
       "(FILES.mtime <> LOCAL.mtime OR FILES.size <> LOCAL.size)) AND LOCAL.parent_id IN "
       "(SELECT L2.id FROM LOCAL AS L2 JOIN FILES AS F2 ON F2.id = L2.id WHERE L2.isdir = 1 "
       "AND F2.operation IS NOT L2.operation);";
  s += "CREATE VIEW local_write2 AS SELECT * FROM local_add UNION SELECT * FROM local_update2;";
  return s;
}

// `column` is set for a migration that adds that column: it runs only on a database without it, so
// that a current database starts quietly.
struct Migration {
  const char* column;
  const char* statement;
  const char* failure;
  const char* success;
};

const Migration kMigrations[] = {
    {"permissions", "ALTER TABLE FILES ADD COLUMN permissions INTEGER;", "Permissions column already added: %s",
     "Permissions column added successfully"},
    {"sync_state", "ALTER TABLE FILES ADD COLUMN sync_state INTEGER default 0;", "sync_state column already added: %s",
     "sync_state column added successfully"},
    // A NULL cache_file would make the id NULL and fail the whole update on the NOT NULL constraint.
    {nullptr,
     "UPDATE FILES SET id = '__cvtemp__' || ifnull(cache_file, '') WHERE (id = '' OR id IS NULL) AND "
     "operation = 'write';",
     "couldn't update outstanding ops: %s", "outstanding ops updated successfully"},
    {"symlink", "ALTER TABLE FILES ADD COLUMN symlink INTEGER default 0;", "Symlink column already added: %s",
     "Symlink column added successfully"},
    {"deleted", "ALTER TABLE FILES ADD COLUMN deleted INTEGER default 0;", "Deleted column already added: %s",
     "Deleted column added successfully"},
    {nullptr, "UPDATE FILES SET deleted = 1 WHERE size = -1;", "couldn't update outstanding ops: %s",
     "outstanding ops updated successfully"},
    {"parent_id", "ALTER TABLE FILES ADD COLUMN parent_id TEXT;", "Parent column already added: %s",
     "Parent column added successfully"},
    {"etag", "ALTER TABLE FILES ADD COLUMN etag TEXT;", "ETag column already added: %s",
     "ETag column added successfully"},
    // Stores that name objects by path give none an id: a row the id update above reached may stand
    // for an object the remote side holds, so it is marked as maybe sent (`pending_move::kSent`), or its
    // deletion would be dropped.
    {nullptr,
     "UPDATE FILES SET etag = '__cvsent__' WHERE id = '__cvtemp__' || ifnull(cache_file, '') AND "
     "operation = 'write' AND etag IS NOT '__cvsent__';",
     "couldn't mark outstanding ops: %s", "outstanding ops marked as maybe sent"},
};

}  // namespace

FilesDB::FilesDB(std::string drive_folder, std::string cache_root, std::string mount_path, Connection* connection,
                 Options options)
    : connection(connection),
      options_(std::move(options)),
      drive_folder_(std::move(drive_folder)),
      cache_root_(std::move(cache_root)),
      mount_path_(std::move(mount_path)) {
  std::lock_guard<YieldingMutex> lock(files_mutex_);
  // A listing leaves out what pending moves take away: it asks for the moves' sources by name.
  files_.index_by([](const RepoObject& r) { return pending_move::rename_source(r.operation); });
  // What the operation queue looks for: a pending operation or stamp, or a pin not yet fetched.
  files_.index_waiting([](const RepoObject& r) { return r.dirty != 0 || r.sync_state == 1 || !r.operation.empty(); });
  platform::make_dirs(drive_folder_, 0700);
  database_path_ = drive_folder_ + "/qorm_files.db";
  // Every remote name and size is in it: the drive user's alone. SQLite gives its journal files the
  // mode of the database file; files an older start left open to others are closed again.
  if (const int fd = ::open(database_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); fd >= 0) ::close(fd);
  for (const char* suffix : {"", "-wal", "-shm"}) ::chmod((database_path_ + suffix).c_str(), 0600);
  if (!db_.open(database_path_)) {
    std::fprintf(stderr, "Can't open database: %s\n", db_.error().c_str());
    std::exit(0);
  }
  // See the header for why NORMAL is enough. busy_timeout only matters if a second process (a
  // diagnostics tool) holds the file. Every lookup is answered from memory: the page cache serves the
  // merges' writes and the folder reads alone, which 4 MiB keep as fast as 16 did (listing and
  // files_db benchmarks), for 12 MiB less resident on a large drive. A cold walk commits a listing per
  // folder: checkpoints every 8,000 pages (a log of up to 32 MiB) instead of 1,000 write the pages the
  // merges share once, and take a quarter off its time. They run in the background: run by a commit,
  // one held every file call behind the FILES mutex for the 50 to 120 ms of its writes and syncs.
  db_.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA busy_timeout=5000; "
           "PRAGMA cache_size=-4096; PRAGMA wal_autocheckpoint=8000;");
  db_.checkpoint_in_background(database_path_, 8000);
  create_schema();
  run_migrations();

  RepoObject root;
  root.mtime = root.atime = static_cast<int32_t>(platform::unix_now());
  root.isdir = 1;
  root.permissions = 0755;
  put("", root, true);
  load();
  cache_files_.recover_lengths();
}

FilesDB::~FilesDB() = default;

void FilesDB::create_schema() {
  for (const char* t : {"FILES", "LOCAL", "REMOTE"}) db_.exec(create_table(t));
}

void FilesDB::run_migrations() {
  for (const Migration& m : kMigrations) {
    if (m.column != nullptr) {
      SqlStatement info(&db_, "SELECT 1 FROM pragma_table_info('FILES') WHERE name = ?1");
      info.bind(1, std::string(m.column));
      if (info.step() == SQLITE_ROW) continue;
    }
    std::string error;
    if (db_.exec(std::string(kEncoding) + m.statement, &error)) {
      // Only a change is worth a line: the updates find nothing to do on a current database.
      if (m.column != nullptr || db_.changes() > 0) CLOG(INFO, "info") << m.success;
    } else {
      std::fprintf(stderr, m.failure, error.c_str());
      std::fputc('\n', stderr);
    }
  }
  db_.exec(std::string(kEncoding) + "CREATE TABLE SETTINGS(key TEXT PRIMARY KEY NOT NULL, value INTEGER);");
  db_.exec(views_and_indexes());
  db_.exec("UPDATE LOCAL SET dirty = 0;");
  for (const char* t : {"FILES", "LOCAL", "REMOTE"}) add_parent_paths(t);
}

// Folder listings look rows up by their folder through `parent_path` (indexed with the path, so one
// folder is one ordered index range). Databases made before the column existed get it here, and
// every row without a value (old rows, rows written by older builds) is filled in.
void FilesDB::add_parent_paths(const std::string& table) {
  bool present = false;
  {
    SqlStatement info(&db_, "SELECT 1 FROM pragma_table_info(?1) WHERE name = 'parent_path'");
    info.bind(1, table);
    present = info.step() == SQLITE_ROW;
  }
  std::string error;
  if (!present && !db_.exec(with("ALTER TABLE FILES ADD COLUMN parent_path TEXT;", table), &error)) {
    std::fprintf(stderr, "Couldn't add the folder column to %s: %s\n", table.c_str(), error.c_str());
    return;
  }
  if (!db_.exec(with("CREATE INDEX IF NOT EXISTS FILES_index_parent_path ON FILES(parent_path, path);", table),
                &error)) {
    std::fprintf(stderr, "Couldn't index %s by folder: %s\n", table.c_str(), error.c_str());
  }
  std::vector<std::string> missing;
  {
    SqlStatement rows(&db_, with("SELECT path FROM FILES WHERE parent_path IS NULL", table));
    while (rows.step() == SQLITE_ROW) missing.push_back(rows.column_text(0));
  }
  if (missing.empty()) return;
  db_.exec("BEGIN IMMEDIATE;");
  for (const std::string& path : missing) {
    SqlStatement update(&db_, with("UPDATE FILES SET parent_path = ?1 WHERE path = ?2", table));
    update.bind(1, FileTable::folder_of(path).value_or("")).bind(2, path);
    if (!update.run()) std::fprintf(stderr, "Failed to execute statement: %s\n", db_.error().c_str());
  }
  db_.exec("COMMIT;");
}

std::string FilesDB::get_setting(const std::string& key) {
  std::lock_guard<YieldingMutex> lock(files_mutex_);
  SqlStatement q(&db_, "SELECT value FROM SETTINGS WHERE key = ?1");
  q.bind(1, key);
  return q.step() == SQLITE_ROW ? q.column_text(0) : std::string();
}

void FilesDB::set_quota(std::pair<int64_t, int64_t> available_total) {
  std::lock_guard<YieldingMutex> lock(files_mutex_);
  for (auto [key, value] : {std::pair<const char*, int64_t>{"quota", available_total.second},
                            std::pair<const char*, int64_t>{"quota_avail", available_total.first}}) {
    SqlStatement q(&db_, "INSERT OR REPLACE INTO SETTINGS(key, value) VALUES(?1, ?2)");
    q.bind(1, std::string(key)).bind(2, value);
    q.run();
  }
}

std::pair<int64_t, int64_t> FilesDB::get_quota() {
  std::lock_guard<YieldingMutex> lock(files_mutex_);
  auto read = [this](const char* key) -> int64_t {
    SqlStatement q(&db_, "SELECT value FROM SETTINGS WHERE key = ?1");
    q.bind(1, std::string(key));
    return q.step() == SQLITE_ROW ? q.column_int64(0) : -1;
  };
  int64_t available = read("quota_avail");
  int64_t total = read("quota");
  return {available, total};
}

FilesDB::Transaction::Transaction(FilesDB& db) : db_(db), lock_(db.files_mutex_) {
  if (db_.transaction_depth_++ == 0) {
    std::string error;
    if (!db_.db_.exec("BEGIN IMMEDIATE;", &error) && db_.tell_failure()) {
      std::fprintf(stderr, "Failed to begin: %s\n", error.c_str());
    }
  }
  open_ = true;
}

FilesDB::Transaction::~Transaction() { commit(); }

bool FilesDB::Transaction::commit() {
  if (!open_) return true;
  open_ = false;
  bool ok = true;
  if (--db_.transaction_depth_ == 0) {
    std::string error;
    ok = db_.db_.exec("COMMIT;", &error);
    // Deletes of the transaction may be undone in the file while memory has let their rows go.
    if (!ok) ++db_.failed_deletes_;
    if (!ok && db_.tell_failure()) std::fprintf(stderr, "Failed to commit: %s\n", error.c_str());
    if (ok) db_.note_disk_space();
  }
  lock_.unlock();
  return ok;
}
