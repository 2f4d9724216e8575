// FilesDB: the in-memory tables and the row operations.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>

#include "core/log.h"
#include "fs/files_db.h"
#include "fs/pending_move.h"
#include "platform/clock.h"

namespace {

const char* const kSelectRow =
    "SELECT path, size, mtime, isdir, dirty, id, last_poll, operation, cached_size, cache_file, permissions, "
    "sync_state, symlink, deleted, parent_id, etag FROM FILES ";


// The key of a row's mark in `unsaved_`: the root's row answers to two paths and has one mark.
std::string unsaved_key(const std::string& path) { return is_root_key(path) ? "/" : path; }

std::string last_component(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "/a/" -> "/a0": the smallest text above every text that begins with `prefix` (byte order).
std::string prefix_end(std::string prefix) {
  while (!prefix.empty() && static_cast<unsigned char>(prefix.back()) == 0xFF) prefix.pop_back();
  if (!prefix.empty()) prefix.back() = static_cast<char>(static_cast<unsigned char>(prefix.back()) + 1);
  return prefix;
}

std::string subtree_prefix(const std::string& folder) {
  return !folder.empty() && folder.back() == '/' ? folder : folder + "/";
}

// Fields whose change means work for the queue (or the end of it); such a change must be on disk.
// Without `growth`, lengths that only grew do not count.
bool pending_state_differs(const RepoObject& a, const RepoObject& b, bool growth = true) {
  const bool lengths = growth ? a.size != b.size || a.cached_size != b.cached_size
                              : b.size < a.size || b.cached_size < a.cached_size;
  return a.operation != b.operation || a.dirty != b.dirty || lengths || a.deleted != b.deleted ||
         a.cache_file != b.cache_file || a.id != b.id || a.sync_state != b.sync_state;
}

// What a listing tells of a row: a change of these here is newer than a listing in flight. The cached
// bytes are this side's own and never differ from a listing's view.
bool listed_state_differs(const RepoObject& a, const RepoObject& b) {
  return a.id != b.id || a.size != b.size || a.mtime != b.mtime || a.isdir != b.isdir || a.deleted != b.deleted ||
         a.operation != b.operation || a.dirty != b.dirty;
}

}  // namespace

const char* FilesDB::sql_table(const std::string& name) {
  if (name == "LOCAL") return "LOCAL";
  if (name == "REMOTE") return "REMOTE";
  return "FILES";
}

// The root is "" in the file whichever of its two keys the caller uses.
std::string FilesDB::sql_path(const std::string& path) { return path == "/" ? std::string() : path; }

std::string FilesDB::with(const std::string& sql, const std::string& table) {
  const std::string name = sql_table(table);
  if (name == "FILES") return sql;
  std::string out;
  size_t from = 0, at;
  while ((at = sql.find("FILES", from)) != std::string::npos) {
    out.append(sql, from, at - from).append(name);
    from = at + 5;
  }
  return out.append(sql, from, std::string::npos);
}

FileTable& FilesDB::table(const std::string& name) {
  if (name == "LOCAL") return local_;
  if (name == "REMOTE") return remote_;
  return files_;
}

YieldingMutex& FilesDB::table_mutex(const std::string& name) {
  if (name == "LOCAL") return local_mutex_;
  if (name == "REMOTE") return remote_mutex_;
  return files_mutex_;
}

void FilesDB::set_entry(FileTable& t, const std::string& path, const RepoObject& record) {
  if (is_root_key(path)) {
    t.set("", record);
    t.set("/", record);
  } else {
    t.set(path, record);
  }
}

std::pair<std::string, RepoObject> FilesDB::read_row(const SqlStatement& row) {
  RepoObject r;
  std::string path = row.column_text(0);
  r.path = path;
  r.name = last_component(path);
  r.size = row.column_int64(1);
  r.mtime = row.column_int(2);
  r.isdir = row.column_int(3);
  r.dirty = row.column_int64(4);
  r.id = row.column_text(5);
  r.last_poll = row.column_int64(6);
  r.operation = row.column_text(7);
  r.cached_size = row.column_int64(8);
  r.cache_file = row.column_text(9);
  r.permissions = static_cast<int32_t>(row.column_int64(10));
  r.sync_state = row.column_int(11);
  r.symlink = row.column_int(12);
  r.deleted = row.column_int(13);
  r.parent_id = row.column_text(14);
  r.etag = row.column_text(15);
  if (row.column_count() > 17) {
    r.src_path = row.column_text(16);
    r.src_parent_id = row.column_text(17);
  } else if (row.column_count() > 16) {
    r.src_path = row.column_text(16);
  }
  return {std::move(path), std::move(r)};
}

std::pair<bool, RepoObject> FilesDB::get(const std::string& path, const std::string& table_name) {
  std::lock_guard<YieldingMutex> lock(table_mutex(table_name));
  const RepoObject* r = table(table_name).find(path);
  return r != nullptr ? std::pair<bool, RepoObject>{true, *r} : std::pair<bool, RepoObject>{false, RepoObject()};
}

std::pair<bool, RepoObject> FilesDB::get_entry(const std::string& path) {
  std::lock_guard<YieldingMutex> lock(files_mutex_);
  size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string parent = slash == std::string::npos ? path : path.substr(0, slash);
  auto [found, stored] = get(path);
  if (!found) return {false, RepoObject()};
  auto [parent_found, parent_record] = get(parent);

  RepoObject e;
  e.name = name;
  e.id = stored.id;
  e.download_url = stored.download_url;
  e.size = stored.size;
  e.isdir = stored.isdir;
  e.sync_state = stored.sync_state;
  e.permissions = stored.permissions;
  e.operation = stored.operation;
  e.dirty = stored.dirty;
  e.last_poll = stored.last_poll;
  e.cache_file = stored.cache_file;
  e.cached_size = stored.cached_size;
  e.mtime = stored.mtime;
  e.atime = stored.mtime;
  e.parent_id = parent_found ? parent_record.id : std::string();
  // The record goes back through `put` after a change: a deletion mark, the link flag or the entity
  // tag left out here would be lost there (a deleted row coming back to life).
  e.deleted = stored.deleted;
  e.symlink = stored.symlink;
  e.etag = stored.etag;
  return {true, e};
}

void FilesDB::report_failure() {
  if (tell_failure()) std::fprintf(stderr, "Failed to execute statement: %s\n", sqlite3_errmsg(db_.handle()));
}

bool FilesDB::tell_failure() {
  sqlite3* h = db_.handle();
  const int code = sqlite3_errcode(h);
  if (code != SQLITE_FULL && !(code == SQLITE_IOERR && sqlite3_system_errno(h) == ENOSPC)) return true;
  ++disk_full_count_;
  return !disk_full_.exchange(true);
}

void FilesDB::note_disk_full() {
  ++disk_full_count_;
  if (!disk_full_.exchange(true)) core::info_log()->error("The local disk of %v is full", cache_root());
}

void FilesDB::note_disk_space() {
  if (disk_full_.load(std::memory_order_relaxed) && disk_full_.exchange(false)) {
    core::info_log()->info("The local disk of %v takes writes again", cache_root());
  }
}

// Upsert of one row: 0 updated, 1 inserted, -1 failed (reported on standard error).
int FilesDB::write_row(const std::string& path, const RepoObject& r, const std::string& table_name, bool likely_new,
                       const RepoObject* stored) {
  // Written once per row of every listing: FILES's statements are not built anew each time.
  static const std::string kInsertRow =
      "INSERT INTO FILES(path, size, mtime, isdir, dirty, id, last_poll, operation, cached_size, cache_file, "
      "permissions, sync_state, symlink, deleted, parent_id, etag, parent_path) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, "
      "?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17) ON CONFLICT(path) DO NOTHING";
  static const std::string kUpdateFields =
      "UPDATE FILES SET size = ?2, mtime = ?3, isdir = ?4, dirty = ?5, last_poll = ?7, operation = ?8, "
      "cached_size = ?9, cache_file = ?10, permissions = ?11, sync_state = ?12, symlink = ?13, deleted = ?14, "
      "etag = ?16 WHERE path = ?1";
  static const std::string kUpdateRow =
      "UPDATE FILES SET size = ?2, mtime = ?3, isdir = ?4, dirty = ?5, id = ?6, last_poll = ?7, operation = ?8, "
      "cached_size = ?9, cache_file = ?10, permissions = ?11, sync_state = ?12, symlink = ?13, deleted = ?14, "
      "parent_id = ?15, etag = ?16, parent_path = ?17 WHERE path = ?1 RETURNING 1";
  std::string other_table;
  auto sql_for = [&](const std::string& sql) -> const std::string& {
    if (std::string_view(sql_table(table_name)) == "FILES") return sql;
    return other_table = with(sql, table_name);
  };
  const std::string key = sql_path(path);
  const std::string parent = FileTable::folder_of(key).value_or("");
  // The indexed columns (?6 id, ?15 parent_id, ?17 parent_path) only with `keys`.
  auto bind_fields = [&](SqlStatement& s, bool keys = true) {
    s.bind(1, key)
        .bind(2, r.size)
        .bind_int(3, r.mtime)
        .bind_int(4, r.isdir)
        .bind(5, r.dirty)
        .bind(7, r.last_poll)
        .bind(8, r.operation)
        .bind(9, r.cached_size)
        .bind(10, r.cache_file)
        .bind(11, static_cast<int64_t>(static_cast<uint32_t>(r.permissions)))
        .bind_int(12, r.sync_state)
        .bind_int(13, r.symlink)
        .bind_int(14, r.deleted)
        .bind(16, r.etag);
    if (keys) s.bind(6, r.id).bind(15, r.parent_id).bind(17, parent);
  };
  // A row memory lacks is new to the file too (but for a failed delete earlier): insert it first.
  auto insert = [&]() -> int {
    SqlStatement q(&db_, sql_for(kInsertRow));
    bind_fields(q);
    if (!q.run()) {
      report_failure();
      return -1;
    }
    return sqlite3_changes(db_.handle()) > 0 ? 1 : 0;
  };
  if (likely_new) {
    if (int rc = insert(); rc != 0) return rc;
  }
  if (stored != nullptr && stored->id == r.id && stored->parent_id == r.parent_id) {
    // The usual change (size, times, pending work): the indexes stay as they are, so the commit writes
    // the row's page alone.
    SqlStatement update(&db_, sql_for(kUpdateFields));
    bind_fields(update, false);
    if (!update.run()) {
      report_failure();
      return -1;
    }
    if (sqlite3_changes(db_.handle()) > 0) return 0;
  }
  {
    SqlStatement update(&db_, sql_for(kUpdateRow));
    bind_fields(update);
    int rc = update.step();
    bool updated = rc == SQLITE_ROW;
    while (rc == SQLITE_ROW) rc = update.step();
    if (rc != SQLITE_DONE) {
      report_failure();
      return -1;
    }
    if (updated) return 0;
  }
  return likely_new ? 0 : insert();
}

int FilesDB::put(const std::string& path, const RepoObject& record, bool persist, const std::string& table_name) {
  if (last_component(path) == ".DS_Store") return 0;
  std::lock_guard<YieldingMutex> lock(table_mutex(table_name));
  FileTable& t = table(table_name);
  auto saved = [&](bool yes) {
    if (&t != &files_) return;
    if (yes) {
      mark_saved(unsaved_key(path));
    } else {
      grown_only_.erase(unsaved_key(path));
      unsaved_.insert(unsaved_key(path));
    }
  };
  const RepoObject* stored = t.find(path);
  if (&t == &files_ && stored == nullptr) {
    own_.note_replaced(path);
  } else if (&t == &files_ && listed_state_differs(*stored, record)) {
    own_.note_change(path);
  }
  // The row the file holds, when memory knows it (or, when only its lengths and times grew since, the
  // fields that place it).
  const RepoObject* in_file = stored != nullptr && &t == &files_ && (!unsaved_.contains(unsaved_key(path)) ||
                                                                     grown_only_.contains(unsaved_key(path)))
                                  ? stored
                                  : nullptr;
  if (!persist) {
    bool pending = stored != nullptr ? pending_state_differs(*stored, record)
                                     : (!record.operation.empty() || record.dirty != 0);
    if (!pending) {
      set_entry(t, path, record);
      saved(false);
      return 0;
    }
    // Pending work changed: it goes to the file too, and stays in memory even if that failed.
    int rc = write_row(path, record, table_name, stored == nullptr, in_file);
    if (rc >= 0 && &t == &files_ && transaction_depth_ == 0) note_disk_space();
    set_entry(t, path, record);
    saved(rc >= 0);
    return rc;
  }
  int rc = write_row(path, record, table_name, stored == nullptr, in_file);
  if (rc >= 0 && &t == &files_ && transaction_depth_ == 0) note_disk_space();
  if (rc >= 0) {
    set_entry(t, path, record);
    saved(true);
  }
  return rc;
}

int FilesDB::put_grown(const std::string& path, const RepoObject& record) {
  std::lock_guard<YieldingMutex> lock(files_mutex_);
  const RepoObject* stored = files_.find(path);
  if (stored == nullptr || pending_state_differs(*stored, record, false)) return put(path, record, false);
  if (listed_state_differs(*stored, record)) own_.note_change(path);
  const std::string key = unsaved_key(path);
  if (!unsaved_.contains(key)) grown_only_.insert(key);
  set_entry(files_, path, record);
  unsaved_.insert(key);
  return 0;
}

void FilesDB::mark_saved(const std::string& key) {
  unsaved_.erase(key);
  grown_only_.erase(key);
  unwritten_.erase(key);
}

int FilesDB::save(const std::string& path) {
  std::lock_guard<YieldingMutex> lock(files_mutex_);
  if (!unsaved_.contains(unsaved_key(path))) return 0;
  auto [found, row] = get(path);
  return found ? put(path, row, true) : 0;
}

int FilesDB::put_done(const std::string& path, const RepoObject& record) {
  std::lock_guard<YieldingMutex> lock(files_mutex_);
  const int rc = put(path, record, true);
  if (rc < 0) {
    set_entry(files_, path, record);
    unsaved_.insert(unsaved_key(path));
    grown_only_.erase(unsaved_key(path));
    unwritten_.insert(unsaved_key(path));
  }
  return rc;
}

std::string FilesDB::save_unwritten() {
  std::lock_guard<YieldingMutex> lock(files_mutex_);
  while (!unwritten_.empty()) {
    const std::string path = *unwritten_.begin();
    const RepoObject* r = files_.find(path);
    if (r != nullptr && put(path, *r, true) < 0) return path;
    unwritten_.erase(path);
  }
  return {};
}

std::optional<std::string> FilesDB::known_id(const std::string& path) {
  auto [found, row] = get(path, "FILES");
  return found ? std::optional<std::string>(row.id) : std::nullopt;
}

std::optional<std::string> FilesDB::stored_id(const std::string& path) {
  auto [found, row] = get_entry(path);
  return found ? std::optional<std::string>(row.id) : std::nullopt;
}

void FilesDB::set_root_id(const std::string& id) {
  std::lock_guard<YieldingMutex> lock(files_mutex_);
  auto [found, row] = get("", "FILES");
  if (!found) return;
  row.id = id;
  put("", row, true, "FILES");
}

bool FilesDB::listed_unsaved(const std::string& folder) {
  std::lock_guard<YieldingMutex> lock(files_mutex_);
  return listed_unsaved_.count(folder) != 0;
}

size_t FilesDB::listed_unsaved_count() {
  std::lock_guard<YieldingMutex> lock(files_mutex_);
  return listed_unsaved_.size();
}

std::set<std::string> FilesDB::take_listed_unsaved() {
  std::lock_guard<YieldingMutex> lock(files_mutex_);
  return std::exchange(listed_unsaved_, {});
}

bool FilesDB::save_listed(const std::string& folder) {
  constexpr size_t kRowsPerCommit = 100;
  std::vector<std::string> children;
  {
    std::lock_guard<YieldingMutex> lock(files_mutex_);
    if (const FileTable::Children* kids = files_.children(folder)) {
      for (const auto& [path, record] : *kids) children.push_back(path);
    }
  }
  // Every row of the folder as memory holds it (memory is never older), a commit per batch: a file call
  // waits for one batch at most, as it takes the lock before the next batch does.
  for (size_t from = 0; from < children.size(); from += kRowsPerCommit) {
    if (from != 0) files_mutex_.let_waiters_in();
    Transaction transaction(*this);
    const size_t to = std::min(children.size(), from + kRowsPerCommit);
    for (size_t i = from; i < to; ++i) {
      const RepoObject* r = files_.find(children[i]);
      if (r == nullptr) continue;  // gone since
      // Mostly new to the file: the insert is tried first.
      if (write_row(children[i], *r, "FILES", true) < 0) return false;
      mark_saved(unsaved_key(children[i]));
    }
    if (!transaction.commit()) return false;
  }
  return true;
}

// The database may hold rows memory lacks (a failed write earlier); memory is never older.
// True when the statement read to its end.
bool FilesDB::enter_missing(FileTable& t, SqlStatement& q) {
  std::string path;
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) {
    path = q.column_text(0);
    if (t.contains(path.empty() ? "/" : path)) continue;
    auto [key, record] = read_row(q);
    set_entry(t, key, record);
  }
  return rc == SQLITE_DONE;
}

void FilesDB::read_back_folder(const std::string& key, const std::string& table_name) {
  std::lock_guard<YieldingMutex> lock(table_mutex(table_name));
  FileTable& t = table(table_name);
  const bool files = &t == &files_;
  const std::pair<uint64_t, int64_t> state = files ? file_state() : std::pair<uint64_t, int64_t>{0, -1};
  // Nothing lost since the whole file was read (a cold walk's case): no folder needs reading back.
  const bool complete = files && state.second >= 0 && state == loaded_state_;
  if (complete) return;
  if (auto read = folders_read_.find(key);
      files && state.second >= 0 && read != folders_read_.end() && read->second == state) {
    return;
  }
  SqlStatement q(&db_, with(std::string(kSelectRow) + "WHERE parent_path = ?1 AND path <> '' ORDER BY path",
                            table_name));
  q.bind(1, key);
  if (enter_missing(t, q) && files) folders_read_[key] = state;
}

std::pair<bool, std::vector<RepoObject>> FilesDB::list_dir(const std::string& folder, const std::string& table_name) {
  std::lock_guard<YieldingMutex> lock(table_mutex(table_name));
  FileTable& t = table(table_name);
  std::vector<RepoObject> out;
  const int32_t now = static_cast<int32_t>(platform::unix_now());
  for (const char* dot : {".", ".."}) {
    RepoObject d;
    d.name = dot;
    d.mtime = now;
    d.size = 1;
    d.isdir = 1;
    d.permissions = 0755;
    out.push_back(d);
  }

  bool any = false;
  auto emit = [&](const RepoObject* r) {
    if (r == nullptr || r->deleted == 1) return;
    out.push_back(*r);
    any = true;
  };
  if (folder.empty()) {
    SqlStatement q(&db_, with(std::string(kSelectRow) + "WHERE path = ''", table_name));
    enter_missing(t, q);
    emit(t.find("/"));
  } else {
    const std::string key = folder.back() == '/' ? folder.substr(0, folder.size() - 1) : folder;
    read_back_folder(key, table_name);
    if (const FileTable::Children* children = t.children(key)) {
      out.reserve(out.size() + children->size());
      for (const auto& [path, record] : *children) emit(record);
    }
  }
  return {any, std::move(out)};
}

std::shared_ptr<const FolderListing> FilesDB::listing(const std::string& folder) {
  std::lock_guard<YieldingMutex> lock(files_mutex_);
  auto entry_of = [](const RepoObject& r) { return ListedEntry{r.name, r.size, r.mtime, r.permissions, r.isdir == 1}; };
  if (folder.empty()) {
    // The root's own row: nothing worth keeping.
    auto [any, rows] = list_dir(folder);
    if (!any) return nullptr;
    auto out = std::make_shared<FolderListing>();
    for (size_t i = 2; i < rows.size(); ++i) out->push_back(entry_of(rows[i]));
    return out;
  }
  const std::string key = folder.back() == '/' ? folder.substr(0, folder.size() - 1) : folder;
  read_back_folder(key, "FILES");
  const uint64_t stamp = files_.listing_stamp(key);
  for (auto it = kept_listings_.begin(); it != kept_listings_.end(); ++it) {
    if (it->folder != key) continue;
    if (it->stamp == stamp) {
      std::rotate(kept_listings_.begin(), it, it + 1);
      return kept_listings_.front().entries;
    }
    kept_listings_.erase(it);
    break;
  }
  const FileTable::Children* children = files_.children(key);
  if (children == nullptr) return nullptr;
  auto out = std::make_shared<FolderListing>();
  out->reserve(children->size());
  for (const auto& [path, record] : *children) {
    if (record->deleted != 1) out->push_back(entry_of(*record));
  }
  if (out->empty()) return nullptr;
  kept_listings_.insert(kept_listings_.begin(), KeptListing{key, stamp, out});
  size_t entries = 0;
  for (size_t i = 0; i < kept_listings_.size(); ++i) {
    entries += kept_listings_[i].entries->size();
    if (i >= kKeptListings || entries > kKeptListingEntries) {
      kept_listings_.resize(i);
      break;
    }
  }
  return out;
}

void FilesDB::remove(const std::string& path, const std::string& table_name) {
  std::lock_guard<YieldingMutex> lock(table_mutex(table_name));
  SqlStatement q(&db_, with("DELETE FROM FILES WHERE path = ?1", table_name));
  if (!q.ok()) {
    report_failure();
    ++failed_deletes_;
  } else {
    q.bind(1, sql_path(path));
    int rc = q.step();
    if (rc != SQLITE_DONE) {
      if (tell_failure()) std::fprintf(stderr, "Step-error #%i for: %s", rc, db_.error().c_str());
      ++failed_deletes_;
    }
  }
  FileTable& t = table(table_name);
  if (&t == &files_) {
    mark_saved(unsaved_key(path));
    own_.note_replaced(path);
    // A first listing of the folder not saved yet is not of a folder that takes the name later.
    listed_unsaved_.erase(path);
    // A hidden row stood for the object still under the name it hides: a listing asked for before its
    // deletion was done may still show it there.
    if (path.find(pending_move::kHidden) != std::string::npos) own_.note_change(pending_move::remote_path(path));
    // So may it under any name a move call left unanswered may have taken it to.
    if (const RepoObject* gone = t.find(path)) {
      for (const std::string& sent : pending_move::sent_to(*gone)) own_.note_change(sent);
    }
  }
  if (is_root_key(path)) {
    t.erase("");
    t.erase("/");
  } else {
    t.erase(path);
  }
}

void FilesDB::remove_tree(const std::string& folder, const std::string& table_name) {
  std::lock_guard<YieldingMutex> files_lock(files_mutex_);
  std::lock_guard<YieldingMutex> lock(table_mutex(table_name));
  const std::string prefix = subtree_prefix(folder);
  SqlStatement q(&db_, with("DELETE FROM FILES WHERE path >= ?1 AND path < ?2", table_name));
  if (!q.ok()) {
    report_failure();
    ++failed_deletes_;
  } else {
    q.bind(1, prefix).bind(2, prefix_end(prefix));
    int rc = q.step();
    if (rc != SQLITE_DONE) {
      if (tell_failure()) std::fprintf(stderr, "Step-error #%i for: %s", rc, db_.error().c_str());
      ++failed_deletes_;
    }
  }
  FileTable& t = table(table_name);
  if (&t == &files_) {
    own_.note_subtree_change(prefix);
    unwritten_.erase(unwritten_.lower_bound(prefix), unwritten_.lower_bound(prefix_end(prefix)));
  }
  t.erase_prefix(prefix);
}

bool FilesDB::rename_dir(const std::string& old_path, const std::string& new_path, const std::string& table_name) {
  const std::string old_prefix = old_path + "/";
  const std::string new_prefix = new_path + "/";
  // Into its own subtree (or onto an ancestor) the drop of the destination's rows would take
  // rows of the source with it.
  if (old_prefix.compare(0, new_prefix.size(), new_prefix) == 0 ||
      new_prefix.compare(0, old_prefix.size(), old_prefix) == 0) {
    core::http_log()->error("Refusing rename dir from: %v to: %v", old_path, new_path);
    return false;
  }
  std::lock_guard<YieldingMutex> files_lock(files_mutex_);
  remove_tree(new_prefix, table_name);
  std::lock_guard<YieldingMutex> lock(table_mutex(table_name));
  core::http_log()->info("Doing rename dir from: %v to: %v which: %v", old_path, new_path, sql_table(table_name));

  SqlStatement q(&db_, with("UPDATE FILES SET path = ?1 || CAST(substr(CAST(path AS BLOB), ?2) AS TEXT), "
                            "parent_path = ?3 || CAST(substr(CAST(parent_path AS BLOB), ?4) AS TEXT) "
                            "WHERE path >= ?5 AND path < ?6",
                            table_name));
  if (!q.ok()) {
    report_failure();
    return false;
  }
  q.bind(1, new_prefix)
      .bind(2, static_cast<int64_t>(old_prefix.size() + 1))
      .bind(3, new_path)
      .bind(4, static_cast<int64_t>(old_path.size() + 1))
      .bind(5, old_prefix)
      .bind(6, prefix_end(old_prefix));
  if (!q.run()) {
    report_failure();
    return false;
  }
  // The moved rows stay findable at their new paths.
  FileTable& t = table(table_name);
  if (&t == &files_) {
    // A listing of the name's former folder says nothing of this one: its mark goes, and the moved
    // folder's goes along.
    auto marks_below = [&](const std::string& folder) {
      std::vector<std::string> out;
      for (auto it = listed_unsaved_.lower_bound(folder); it != listed_unsaved_.end() &&
                                                          (*it == folder || pending_move::below(*it, folder));
           ++it) {
        out.push_back(*it);
      }
      return out;
    };
    for (const std::string& m : marks_below(new_path)) listed_unsaved_.erase(m);
    for (const std::string& m : marks_below(old_path)) {
      listed_unsaved_.erase(m);
      listed_unsaved_.insert(new_path + m.substr(old_path.size()));
    }
  }
  // (The destination's subtree was noted by `remove_tree` above.)
  if (&t == &files_) own_.note_subtree_change(old_prefix);
  for (const std::string& key : t.keys_with_prefix(old_prefix)) {
    RepoObject r = *t.find(key);
    std::string moved = new_prefix + key.substr(old_prefix.size());
    r.path = moved;
    t.erase(key);
    t.set(moved, r);
    if (&t == &files_) {
      if (unsaved_.erase(key) != 0) unsaved_.insert(moved);
      grown_only_.erase(key);  // the moved row is written whole
      grown_only_.erase(moved);
      if (unwritten_.erase(key) != 0) unwritten_.insert(moved);
    }
  }
  return true;
}

int FilesDB::unlink(const std::string& path, const RepoObject& record) {
  auto option = options_.find("syncUnlink");
  if (option != options_.end() && option->second == "true" && unlink_now) {
    core::http_log()->info("sync unlink");
    return unlink_now(path, record);
  }
  std::lock_guard<YieldingMutex> lock(files_mutex_);
  if (record.name == ". ") return 0;
  const int64_t now = platform::unix_now();
  own_.note_change(path);
  if (const RepoObject* stored = files_.find(path)) {
    RepoObject r = *stored;
    r.dirty = now;
    r.last_poll = now;
    r.deleted = 1;
    r.operation = "unlink";
    write_row(path, r, "FILES");
    files_.set(path, r);  // the operation is indexed: not changed in place
    return 0;
  }
  SqlStatement q(&db_, "UPDATE FILES SET dirty = ?1, deleted = 1, operation = 'unlink' WHERE path = ?2");
  if (!q.ok()) {
    report_failure();
    return 0;
  }
  q.bind(1, now).bind(2, sql_path(path));
  if (!q.run()) report_failure();
  return 0;
}

void FilesDB::set_sync_state(const std::string& path, int32_t state) {
  std::lock_guard<YieldingMutex> lock(files_mutex_);
  auto [found, record] = get(path);
  if (!found) return;
  if (record.isdir) {
    const std::string prefix = subtree_prefix(path);
    SqlStatement q(&db_, "UPDATE FILES SET sync_state = ?1 WHERE path >= ?2 AND path < ?3");
    if (!q.ok()) {
      report_failure();
    } else {
      q.bind_int(1, state).bind(2, prefix).bind(3, prefix_end(prefix));
      if (q.run()) {
        // Through `set`: the queue's index follows the pin state.
        for (const std::string& key : files_.keys_with_prefix(prefix)) {
          RepoObject r = *files_.find(key);
          r.sync_state = state;
          files_.set(key, r);
        }
      } else {
        report_failure();
      }
    }
  }
  record.sync_state = state;
  put(path, record, true);
}

void FilesDB::touch_poll(const std::string& path) {
  std::lock_guard<YieldingMutex> lock(files_mutex_);
  const int64_t now = platform::unix_now();
  SqlStatement q(&db_, "UPDATE FILES SET last_poll = ?1 WHERE path = ?2");
  if (!q.ok()) {
    report_failure();
    return;
  }
  q.bind(1, now).bind(2, sql_path(path));
  if (!q.run()) report_failure();
  for (const std::string& key : is_root_key(path) ? std::vector<std::string>{"", "/"} : std::vector{path}) {
    if (RepoObject* r = files_.find_mutable(key)) r->last_poll = now;
  }
}

std::pair<std::string, RepoObject> FilesDB::find_by_operation(const std::string& id, const std::string& operation) {
  std::lock_guard<YieldingMutex> lock(files_mutex_);
  // A row with an operation is one the queue waits on.
  for (const auto& [path, record] : files_.waiting()) {
    if (record.id == id && record.operation == operation) return {path, record};
  }
  return {std::string(), RepoObject()};
}

std::pair<std::string, RepoObject> FilesDB::find_rename(const std::string& id) {
  return find_by_operation(id, "rename");
}

std::pair<std::string, RepoObject> FilesDB::find_rename_src(const std::string& id) {
  return find_by_operation(id, "rename_src");
}

std::pair<uint64_t, int64_t> FilesDB::file_state() {
  std::pair<uint64_t, int64_t> state{failed_deletes_.load(), -1};
  SqlStatement version(&db_, "PRAGMA data_version");
  if (version.step() == SQLITE_ROW) state.second = version.column_int64(0);
  return state;
}

void FilesDB::load() {
  std::lock_guard<YieldingMutex> lock(files_mutex_);
  // A streamed upload cut off by the end of the process starts again from the cache file, which
  // holds every written byte; dropping the row would lose the file.
  if (!db_.exec("UPDATE FILES SET operation = 'write' WHERE operation = 'write_streaming';")) {
    report_failure();
  }
  // A retry time the last run set (a refusal's or a failure's back-off) does not hold a new start back:
  // the server may have been given room or permission meanwhile, so the first pass tries again.
  SqlStatement retry(&db_, "UPDATE FILES SET dirty = ?1 WHERE dirty > ?1");
  retry.bind(1, static_cast<int64_t>(platform::unix_now()));
  if (retry.step() != SQLITE_DONE) report_failure();
  // Taken before the reading: a change by another connection meanwhile shows as a later version.
  const std::pair<uint64_t, int64_t> state = file_state();
  SqlStatement q(&db_, std::string(kSelectRow));
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) {
    auto [path, record] = read_row(q);
    set_entry(files_, path, record);
  }
  loaded_state_ = rc == SQLITE_DONE ? state : std::pair<uint64_t, int64_t>{0, -1};
}
