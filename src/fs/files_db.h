// FilesDB: the drive's metadata store. One SQLite file per drive ("qorm_files.db" in the per-drive
// folder) with the tables FILES, LOCAL, REMOTE (same 16 columns) and SETTINGS, mirrored by in-memory
// tables that answer every lookup without SQL. Only FILES is ever filled; LOCAL, REMOTE and the views
// exist in the file for older tools and are not read.
//
// FilesDB keeps the file, its schema and settings, the rows (memory and file, with what memory holds
// unwritten), the merge of remote listings with its marks, and the state of a full local disk. It holds
// two parts with state of their own: the record of the drive's own changes that listings must leave
// alone (`own_changes()`, fs/own_changes.h), and the cache files with their open handles, transfers and
// trimmer (`cache_files()`, fs/cache_files.h), which reads and writes rows through the row interface.
//
// Durability: the file runs in WAL mode with synchronous=NORMAL. Every call that changes a row
// commits before it returns (outside a `Transaction`), and a WAL commit is written into the log file
// with write(2) before sqlite3_step returns; the kernel keeps it even when the process is killed at
// once (SIGKILL, abort, _exit). synchronous=NORMAL leaves out only the fsync per commit, so what a
// power loss can cost is the last commits before the loss, never the file's consistency. FULL would
// add an fsync to every row change (every write call of a file) for a failure the daemon cannot
// otherwise survive either (the cache files are not fsynced).
// Pending work (an operation, `dirty`, size, cached size, deletion, cache file) is never held in
// memory only: `put` without persistence still writes the row when one of those fields changes. One
// exception: the growth of a file made here while its writer is at work (`put_grown`) is kept by its
// cache file, which holds every written byte and its mark (CacheFiles::kGrowingMode); a start reads the
// length back from it. A tar or a copy then commits a file's row at its creation and its close, not at
// each of its writes.
//
// Paths: the root's row has the empty path in the file; the in-memory table holds it under both ""
// and "/". Folder listings and subtree changes match paths by exact, case-sensitive byte prefix
// (range queries on the primary key and an indexed `parent_path` column; never LIKE), and every
// value reaches SQL as a bound parameter.
//
// Thread-safety: every member is safe to call from any thread. Each table has a recursive mutex
// (`table_mutex`, core/yielding_mutex.h), held for a whole operation, SQL included; callers may hold the FILES mutex across
// several calls. Lock order: the FILES mutex first, then the cache-file registries, then `io_mutex`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/drive_records.h"
#include "core/repo_object.h"
#include "core/yielding_mutex.h"
#include "fs/cache_files.h"
#include "fs/file_table.h"
#include "fs/own_changes.h"
#include "fs/pending_move.h"
#include "fs/sqlite_db.h"

// The root answers to two paths, "" and "/".
inline bool is_root_key(const std::string& path) { return path.empty() || path == "/"; }

class Connection;

// What a folder listing shows of one row.
struct ListedEntry {
  std::string name;
  int64_t size = 0;
  int32_t mtime = 0;
  int32_t permissions = 0;
  bool isdir = false;
};
using FolderListing = std::vector<ListedEntry>;

class FilesDB : public DriveRecords, public pending_move::Rows {
 public:
  using Options = std::map<std::string, std::string>;

  // DriveRecords, for the backends.
  std::optional<std::string> known_id(const std::string& path) override;
  std::optional<std::string> stored_id(const std::string& path) override;
  void set_root_id(const std::string& id) override;

  // Opens (creating) `drive_folder`/qorm_files.db, creates the schema, runs the migrations, stores
  // the root row and loads FILES into memory. A database that cannot be opened ends the process
  // with exit code 0 after "Can't open database: <message>" on standard error.
  // `cache_root` prefixes every cache-file path; `connection` may be null and set later.
  FilesDB(std::string drive_folder, std::string cache_root, std::string mount_path, Connection* connection,
          Options options);
  // The daemon keeps its FilesDB for the whole process; tests destroy it to reopen the file.
  ~FilesDB();
  FilesDB(const FilesDB&) = delete;
  FilesDB& operator=(const FilesDB&) = delete;

  // ---- Settings (under the FILES mutex)
  // The value of `key` in SETTINGS as text, "" when absent.
  std::string get_setting(const std::string& key);
  // Stores total under "quota" and available under "quota_avail".
  void set_quota(std::pair<int64_t, int64_t> available_total);
  // (available, total); -1 for a member whose key has no row.
  std::pair<int64_t, int64_t> get_quota();

  // ---- Rows. `table` selects "LOCAL" or "REMOTE" exactly; any other text selects FILES.
  // Copy of the in-memory record; a miss is a miss (no SQL).
  std::pair<bool, RepoObject> get(const std::string& path, const std::string& table = "FILES");
  // The FILES record with `name` from the path, `atime` = `mtime`, and `parent_id` taken from the
  // parent folder's record (empty when the parent has none); `deleted`, `symlink` and `etag` as stored.
  std::pair<bool, RepoObject> get_entry(const std::string& path);
  // Stores `record` under `path`. Returns 1 when a row was inserted, 0 when updated, kept in memory
  // only or ignored (".DS_Store"), -1 when SQL failed. Without `persist` the row is written anyway
  // when its pending-work fields differ from the stored record (or there is none).
  int put(const std::string& path, const RepoObject& record, bool persist, const std::string& table = "FILES");
  // Writes the FILES row of `path` to the database file when memory holds changes the file lacks (a
  // put without `persist` that changed no pending-work field). Same results as `put`; 0 when nothing
  // needed writing.
  int save(const std::string& path);
  // `put` without `persist` of a write to a file whose cache file carries CacheFiles::kGrowingMode: a
  // change of nothing but longer lengths (and times) stays in memory until `save`, for the cache file
  // keeps the length a start after the end of the process needs.
  int put_grown(const std::string& path, const RepoObject& record);
  // `put` with `persist` of a FILES row whose change has happened remotely already (an upload went
  // through): memory takes it even when the file cannot (a full disk), so that the work is not done
  // again; `save_unwritten` writes it later. Same results as `put`.
  int put_done(const std::string& path, const RepoObject& record);
  // Writes the rows `put_done` could not write. The path of the first row the file still does not
  // take, or "" when every one was written.
  std::string save_unwritten();
  // The children of `folder` ("/", "" = the root's row itself, "/a" or "/a/") after "." and "..";
  // deleted rows are left out. The flag is true when at least one child was returned. Rows the
  // database holds and memory lacks are entered; a record in memory is never replaced from SQL.
  std::pair<bool, std::vector<RepoObject>> list_dir(const std::string& folder, const std::string& table = "FILES");
  // The FILES children of `folder` ("/", "/a" or "/a/") as `list_dir` finds them, without "." and "..";
  // nullptr when there is none. Built once per listing stamp of the folder (FileTable::listing_stamp):
  // a folder whose rows have not changed since its last listing is answered with the entries built
  // then. The entries are shared and never change; a few recent folders' listings are kept.
  std::shared_ptr<const FolderListing> listing(const std::string& folder);
  void remove(const std::string& path, const std::string& table = "FILES");
  // Removes every row below `folder` (not the folder's own row).
  void remove_tree(const std::string& folder, const std::string& table = "FILES");
  // Removes the FILES rows below `folder`, which the remote side no longer has, but for those `keep`
  // holds (changes still to be sent) and the folders that lead to them. Whether any row was kept.
  bool remove_vanished_below(const std::string& folder,
                             const std::function<bool(const std::string&, const RepoObject&)>& keep);
  // Moves every row below `old_path` to below `new_path` (rows below `new_path` are dropped first),
  // in SQL and in memory. The folders' own rows are the caller's. Refuses (false, nothing changed)
  // a move of a folder into its own subtree or onto one of its ancestors.
  bool rename_dir(const std::string& old_path, const std::string& new_path, const std::string& table = "FILES");
  // Marks the row deleted with a pending "unlink" (committed before returning). With the option
  // "syncUnlink" = "true" runs `unlink_now` at once instead and returns its result.
  int unlink(const std::string& path, const RepoObject& record);
  // Pins (1) or unpins (0) the row, and for a folder every row below it.
  void set_sync_state(const std::string& path, int32_t state);
  // Stamps the row's `last_poll` with the current time.
  void touch_poll(const std::string& path);
  // First FILES record (in path order) with this id and operation "rename" / "rename_src";
  // an empty path and record when there is none.
  std::pair<std::string, RepoObject> find_rename(const std::string& id);
  std::pair<std::string, RepoObject> find_rename_src(const std::string& id);
  // Reads every FILES row into memory (start-up).
  void load();
  // The record of the current row of a stepped statement whose columns are the 16 row columns
  // (optionally followed by src_path and src_parent_id).
  static std::pair<std::string, RepoObject> read_row(const SqlStatement& row);

  // ---- Remote listings (files_db_merge.cpp)
  // Folds the listing of `folder` ("" for the root) into FILES in one transaction. Every listing that
  // reaches FILES comes through here, which alone decides what of it the drive can show: an entry whose
  // name it cannot use, or a file of negative size, is left out and logged once. New entries are
  // added, clean known rows take the remote fields (keeping their cache file and pin state while size
  // and mtime are unchanged), rows with pending local changes are left alone, and clean rows missing
  // from the listing are removed. Office lock files ("~$...") make the documents they name read-only
  // (0555). The caller stamps the folder's `last_poll` itself. Holds the FILES mutex for the merge.
  // With `asked`, rows that changed here since the listing was asked for are left as they are, and on a
  // store that lists late the queue's sends within the grace stand (see fs/own_changes.h). With
  // `save_later` the listed rows are kept in memory only (a folder walk waits for no commit), and
  // `save_listed` writes them later.
  // Whether a listing of `folder` (a key here) lists this folder. REQUIRES: the FILES mutex.
  bool listing_applies(const std::string& folder) const;
  void merge_listing(const std::string& folder, std::vector<RepoObject> entries,
                     const OwnChanges::Listing* asked = nullptr, bool save_later = false);
  // Writes every row of `folder`'s children as memory holds it, a batch per commit (after a merge with
  // `save_later`); a call waiting for the FILES mutex goes before the next batch. False when one could
  // not be written. REQUIRES: the FILES mutex not held.
  bool save_listed(const std::string& folder);
  // Folders whose first listing was merged with `save_later` and not saved yet: they count as listed. The
  // mark is the rows' own: it moves with them (`rename_dir`), and a folder that takes the name has none.
  bool listed_unsaved(const std::string& folder);
  size_t listed_unsaved_count();
  std::set<std::string> take_listed_unsaved();

  // The drive's own recent changes, which listings in flight leave alone; guarded by the FILES mutex.
  OwnChanges& own_changes() { return own_; }

  // Groups row writes into one commit (a listing merge). Holds the FILES mutex from construction to
  // commit; the writes become durable at `commit` (or destruction). Nests.
  class Transaction {
   public:
    explicit Transaction(FilesDB& db);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    bool commit();

   private:
    FilesDB& db_;
    std::unique_lock<YieldingMutex> lock_;
    bool open_ = false;
  };

  // ---- Tables and locks (for the merge, the cache trimmer and the queue)
  FileTable& table(const std::string& name);
  YieldingMutex& table_mutex(const std::string& name);

  const std::string& database_path() const { return database_path_; }
  const std::string& cache_root() const { return cache_root_; }
  const std::string& mount_path() const { return mount_path_; }
  const Options& options() const { return options_; }

  // The queue's remote delete, run at once by `unlink` when "syncUnlink" is "true"; installed by the
  // operation queue. Arguments: the path and a copy of the record.
  std::function<int(const std::string&, RepoObject)> unlink_now;
  // Wakes the operation queue from its pause between passes: a row it takes at once is waiting.
  // Installed by the operation queue.
  std::function<void()> work_waiting;

  Connection* connection = nullptr;  // set once the drive's connection exists

  // ---- A full local disk
  // A write to the drive's folder or its cache files failed for lack of space (SQLITE_FULL, ENOSPC). The
  // first failure of a spell is logged; the spell ends once a row reaches the database file again.
  void note_disk_full();
  bool disk_full() const { return disk_full_.load(); }
  // Failures for lack of space so far: the queue tells by it whether a pass met a full disk.
  uint64_t disk_full_count() const { return disk_full_count_.load(); }

  // ---- Cache files and their handles (fs/cache_files.h)
  CacheFiles& cache_files() { return cache_files_; }

 private:
  // pending_move::Rows: FILES for the move rules.
  YieldingMutex& files_mutex() override { return files_mutex_; }
  FileTable& files() override { return files_; }
  void store_row(const std::string& key, const RepoObject& row) override { put(key, row, true); }
  void remove_row(const std::string& key) override { remove(key); }

  static const char* sql_table(const std::string& name);
  static std::string sql_path(const std::string& path);
  static std::string with(const std::string& sql, const std::string& table);
  std::pair<std::string, RepoObject> find_by_operation(const std::string& id, const std::string& operation);
  // 1 when the row was inserted, 0 when updated, -1 on failure; `likely_new` tries the insert first.
  // `stored` is the row memory held before, when the file is known to hold the same: columns that are
  // indexed and unchanged are then left alone.
  int write_row(const std::string& path, const RepoObject& record, const std::string& table, bool likely_new = false,
                const RepoObject* stored = nullptr);
  void set_entry(FileTable& t, const std::string& path, const RepoObject& record);

  // Reports the connection's last failure on standard error ("Failed to execute statement: <message>").
  void report_failure();
  // Whether the connection's last failure is worth a line: one for lack of space (noted as such) only
  // when it begins a spell.
  bool tell_failure();
  // A row reached the database file: a spell of failures for lack of space is over.
  void note_disk_space();

  // Enters the rows `q` reads that memory lacks; true when it read to the end.
  bool enter_missing(FileTable& t, SqlStatement& q);
  // Enters the rows of the folder `key` ("" for the root's children) that the file holds and memory
  // lacks, unless nothing can have been lost since the file was last read.
  void read_back_folder(const std::string& key, const std::string& table_name);

  void create_schema();
  void run_migrations();
  void add_parent_paths(const std::string& table);

  Options options_;
  std::string drive_folder_;
  std::string database_path_;
  std::string cache_root_;
  std::string mount_path_;
  SqliteDb db_;
  int transaction_depth_ = 0;  // guarded by the FILES mutex

  FileTable files_, local_, remote_;
  YieldingMutex files_mutex_, local_mutex_, remote_mutex_;
  // The file holds a row memory lacks only after a failed delete of ours (or a failed commit, which may
  // undo deletes) or a change by another connection: a folder of FILES read back from the file since
  // then needs no second reading.
  std::atomic<uint64_t> failed_deletes_{0};
  // FILES folder -> (failed_deletes_, the file's data_version) when it was read; under the FILES mutex.
  std::map<std::string, std::pair<uint64_t, int64_t>> folders_read_;
  // The last listings `listing` built, most recent first, each with the stamp it was built at; under the
  // FILES mutex. At most kKeptListings folders and kKeptListingEntries entries in all.
  struct KeptListing {
    std::string folder;
    uint64_t stamp = 0;
    std::shared_ptr<const FolderListing> entries;
  };
  static constexpr size_t kKeptListings = 4;
  static constexpr size_t kKeptListingEntries = 100000;
  std::vector<KeptListing> kept_listings_;
  // The same pair when `load` read the whole file: while it holds, memory has every row of every folder.
  std::pair<uint64_t, int64_t> loaded_state_{0, -1};
  // (failed_deletes_, the file's data_version, or -1 when it cannot be read). REQUIRES: the FILES mutex.
  std::pair<uint64_t, int64_t> file_state();
  // FILES paths whose row in memory differs from the database file's; under the FILES mutex.
  std::unordered_set<std::string> unsaved_;
  // Of those, the rows whose file row differs in lengths and times alone (`put_grown`): a write of them
  // need not touch the indexed columns.
  std::unordered_set<std::string> grown_only_;
  // Of those, the rows `put_done` could not write: the file still names work that is done.
  std::set<std::string> unwritten_;
  // The FILES row under `key` (see unsaved_key) is as the file holds it: off all three sets above.
  void mark_saved(const std::string& key);
  std::set<std::string> listed_unsaved_;  // see `listed_unsaved`; under the FILES mutex
  // Fed by every change of a FILES row (under the FILES mutex) and read by the merge.
  OwnChanges own_{files_mutex_, files_, connection};
  std::atomic<bool> disk_full_{false};
  std::atomic<uint64_t> disk_full_count_{0};
  // Last member: the trimmer thread it owns stops before the tables and the database go.
  CacheFiles cache_files_{*this};
};
