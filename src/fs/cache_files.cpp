#include "fs/cache_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>

#include "core/cache_fd.h"
#include "core/connection.h"
#include "core/helpers.h"
#include "core/log.h"
#include "fs/files_db.h"
#include "fs/pending_move.h"
#include "platform/clock.h"

using pending_move::Op;
using pending_move::is_upload;
using pending_move::op_of;

namespace {


constexpr auto kWatchPeriod = std::chrono::seconds(20);
constexpr int64_t kMemoMs = 500;
constexpr int kNameAttempts = 32;

int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(platform::steady_now().time_since_epoch()).count();
}


// A row the trimmer may drop: clean, unpinned, not deleted, with a real cache file.
bool clean_cached(const RepoObject& r) {
  return r.sync_state == 0 && r.dirty == 0 && r.operation.empty() && r.deleted == 0 && !r.isdir &&
         is_cache_file_name(r.cache_file);
}

std::string option(const Connection* c, const char* key) {
  if (c == nullptr) return {};
  auto it = c->options.find(key);
  return it == c->options.end() ? std::string() : it->second;
}

}  // namespace

bool is_cache_file_name(const std::string& cache_file) {
  return cache_file.size() == 10 && std::all_of(cache_file.begin(), cache_file.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
         });
}

bool is_inline_content(const std::string& cache_file) { return cache_file.size() > 20; }

CacheFiles::~CacheFiles() {
  {
    std::lock_guard lock(watch_mutex_);
    stopping_ = true;
  }
  watch_cv_.notify_all();
  if (watch_.joinable()) watch_.join();
}

YieldingMutex& CacheFiles::files_mutex() { return db_.table_mutex("FILES"); }

namespace {

// The full path of a `cache_file` value under `root`.
std::string full_cache_path(const std::string& root, const std::string& cache_file) {
  if (!cache_file.empty() && cache_file[0] == '/') return cache_file;
  if (root.empty() || root.back() == '/') return root + cache_file;
  return root + "/" + cache_file;
}

// Creates a new cache file under a fresh name that no other file has (the name is random, so a clash
// is possible and is drawn again); the descriptor, or -1 with errno set.
int create_unique(const std::string& root, std::string& name, mode_t mode = 0600) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string candidate = random_hex(10);
    int fd = ::open(full_cache_path(root, candidate).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
      name = std::move(candidate);
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

int CacheFiles::open_cache_file(const std::string& full_path) {
  return ::open(full_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
}

int CacheFiles::unlink_file(const std::string& full_path) { return remove_file(full_path) == 0 ? 0 : -1; }

std::string CacheFiles::cache_path(const std::string& path) {
  auto [found, row] = db_.get(path);
  if (!found || row.cache_file.empty() || is_inline_content(row.cache_file)) return {};
  return full_cache_path(db_.cache_root(), row.cache_file);
}

int CacheFiles::create_fd(const std::string& path, int folder) {
  std::lock_guard<YieldingMutex> files_lock(files_mutex());
  if (path.find(':') != std::string::npos) return -1;
  auto [has_row, existing] = db_.get(path);
  auto [has_parent, parent] = db_.get(parent_path(path));
  const std::string name = base_name(path);
  core::http_log()->info("create_fd %v", path);
  Connection* const connection = db_.connection;

  if (has_parent) {
    std::string parent_id = parent.id.empty() && connection != nullptr ? connection->root_id() : parent.id;
    if (parent_id == "sharedWithMe") return -1;
    if (std::count(path.begin(), path.end(), '/') == 1 && connection != nullptr && connection->buckets_at_root != 0 &&
        option(connection, "remotePath").empty()) {
      return path.starts_with("/untitled folder") || path.starts_with("/New Folder") ? -2 : -1;
    }
  }
  if (name == ". ") return 1;

  std::string id;
  bool adopted = false;  // the new entry takes over the object still at this path (its id may be empty)
  std::string operation = "write";
  if (has_row) {
    // A name removed after a move that is still pending: the object is moved here and then takes the
    // new content, instead of being moved and deleted.
    const bool moved_away = existing.deleted != 0 && existing.isdir == folder &&
                            existing.operation.starts_with("rename_from-") &&
                            !pending_move::rename_source(existing.operation).empty();
    // A deleted object of the other kind (a file where a folder is made, or the reverse) cannot take
    // the new entry's content: its deletion keeps running under a hidden key, and the new entry waits
    // for it.
    const bool other_kind = existing.deleted != 0 && existing.isdir != folder &&
                            (op_of(existing.operation) == Op::Unlink || existing.operation.starts_with("rename_from-"));
    // So does the deletion of an object an unanswered move call may have taken elsewhere: the new entry
    // cannot take over an object that may no longer be at this name.
    const bool maybe_moved = existing.deleted != 0 && op_of(existing.operation) == Op::Unlink &&
                             !pending_move::sent_to(existing).empty();
    if (other_kind || maybe_moved) {
      // An object still to be moved here and then deleted is simply deleted where it is (its old name
      // waits for that deletion). What stayed below it goes along: deletions, and placeholders of moves
      // out of it still pending; objects still to be moved in below it and deleted are deleted where
      // they are, once their placeholders went along.
      const std::string source = pending_move::rename_source(existing.operation);
      const std::string tag = random_hex(8);
      // Where the object's deletion goes: what was below it goes below that key (its placeholder may
      // have gone along with a folder replaced since).
      std::string base = source.empty() ? std::string() : pending_move::find_placeholder(db_, source).first;
      if (base.empty()) base = pending_move::hidden_key(source.empty() ? path : source, tag);
      FilesDB::Transaction transaction(db_);
      std::vector<std::pair<std::string, RepoObject>> below;
      for (const std::string& key : db_.table("FILES").keys_with_prefix(path + "/")) {
        const RepoObject* r = db_.table("FILES").find(key);
        if (r == nullptr || r->deleted == 0) continue;
        if (const Op op = op_of(r->operation); op == Op::Rename || op == Op::Unlink || op == Op::RenameSrc) {
          below.emplace_back(key, *r);
        }
      }
      pending_move::take_deletions_away(db_, path, below, tag,
                                          [&](std::string_view suffix) { return base + std::string(suffix); });
      db_.remove(path);
      if (source.empty()) {
        RepoObject hidden = existing;
        hidden.operation = "unlink";
        db_.put(pending_move::hidden_key(path, tag), hidden, true);
      } else {
        pending_move::delete_at_source(db_, source, existing, tag);
      }
      transaction.commit();
    } else if (op_of(existing.operation) != Op::RenameSrc && op_of(existing.operation) != Op::Unlink && !moved_away) {
      errno = EEXIST;
      return -1;
    } else {
      id = existing.id;
      adopted = true;
      // The placeholder of the move still pending from here is kept beside the name: the queue notes in
      // it where the move is sent.
      if (op_of(existing.operation) == Op::RenameSrc) {
        db_.put(pending_move::hidden_key(path, random_hex(8)), existing, true);
      }
    }
    if (moved_away) {
      // A folder moved here stands as the new one, once it exists: one whose creation was never answered
      // (a temporary id) is made after the move too, as the new folder would have been.
      const bool made = folder && !is_temp_id(existing.id);
      operation = pending_move::rename_operation(pending_move::rename_source(existing.operation), made ? ':' : '+');
    }
  }

  RepoObject record;
  record.name = name;
  record.path = path;
  // Stores that name objects by path give them no id: an empty one still says that the object exists
  // remotely, and a temporary id would make its pending deletion look like a local-only row.
  record.id = adopted ? id : new_temp_id();
  // An adopted object whose creation may have reached the remote side stays one that may exist there
  // (a moved object's placeholder is not one: its fresh id makes the entry a new object).
  if (adopted && op_of(existing.operation) != Op::RenameSrc && pending_move::maybe_sent(existing)) {
    record.etag = existing.etag;
  }
  record.operation = operation;
  const int64_t now = platform::unix_now();
  record.dirty = now + 1;
  record.mtime = record.atime = static_cast<int32_t>(now);
  record.isdir = folder;
  record.permissions = name.starts_with("~$") ? 0444 : 0755;
  record.sync_state = has_parent ? parent.sync_state : 0;

  const FilesDB::Options& options = db_.options();
  const bool sync = options.count("syncMkdir") != 0 && options.at("syncMkdir") == "true";
  if (folder && op_of(operation) == Op::Write && sync && mkdir_now) {
    mkdir_now(path, record);
    if (auto [found, made] = db_.get_entry(path); found) record = made;
  }

  std::string cache_name;
  int fd = create_unique(db_.cache_root(), cache_name, folder ? 0600 : kGrowingMode);
  if (fd < 0) {
    const int error = errno;
    core::http_log()->error("Cannot create a cache file for %v: %v", path, std::strerror(error));
    return local_failure(error);
  }
  record.cache_file = cache_name;
  // A file whose row cannot be stored does not exist: its writes would have nowhere to go.
  if (db_.put(path, record, true) < 0) return drop_new_cache_file(fd, cache_name);
  auto handle = std::make_shared<CacheFD>(fd, cache_name);
  handle->add_open();
  handle->set_mtime(record.mtime);
  handle->set_growing(!folder);
  {
    std::lock_guard lock(mutex_);
    // A handle still open on a replaced row keeps its descriptor entry until it is released.
    by_path_[path] = handle;
    by_fd_[fd] = handle;
  }
  return fd;
}

int CacheFiles::drop_new_cache_file(int fd, const std::string& name) {
  ::close(fd);
  unlink_file(full_cache_path(db_.cache_root(), name));
  return local_failure(db_.disk_full() ? ENOSPC : EIO);
}

int CacheFiles::local_failure(int error) {
  if (error == ENOSPC) db_.note_disk_full();
  errno = error;
  return kLocalFailure;
}

int CacheFiles::open_fd(const std::string& path, bool create) {
  std::lock_guard<YieldingMutex> files_lock(files_mutex());
  auto [found, row] = db_.get(path);
  // A row is needed even with `create`: a row of nothing but a path would pass for an empty file.
  if (!found || is_inline_content(row.cache_file)) return -1;
  {
    std::lock_guard lock(mutex_);
    if (auto it = by_path_.find(path); it != by_path_.end()) {
      it->second->add_open();
      return it->second->get_fd();
    }
  }
  int fd = -1;
  if (row.cache_file.empty()) {
    if (!create) return -1;
    std::string name;
    fd = create_unique(db_.cache_root(), name);
    if (fd < 0) return local_failure(errno);
    row.cache_file = std::move(name);
    row.cached_size = 0;
    if (db_.put(path, row, true) < 0) return drop_new_cache_file(fd, row.cache_file);
  } else {
    const std::string full = full_cache_path(db_.cache_root(), row.cache_file);
    fd = open_cache_file(full);
    if (fd < 0) fd = open_cache_file(full);
    if (fd < 0) return local_failure(errno);
  }
  auto handle = std::make_shared<CacheFD>(fd, row.cache_file);
  const int64_t on_disk = handle->file_size();
  handle->set_bytes_present(std::min(row.cached_size, on_disk));
  handle->set_mtime(row.mtime);
  handle->add_open();
  std::lock_guard lock(mutex_);
  by_path_[path] = handle;
  by_fd_[fd] = handle;
  return fd;
}

int CacheFiles::release_fd(const std::string& path, int fd) {
  std::lock_guard<YieldingMutex> files_lock(files_mutex());
  std::lock_guard lock(mutex_);
  std::shared_ptr<CacheFD> handle;
  if (fd >= 0) {
    if (auto it = by_fd_.find(fd); it != by_fd_.end()) handle = it->second;
  } else if (auto it = by_path_.find(path); it != by_path_.end()) {
    handle = it->second;
  }
  if (!handle) {
    errno = ENOENT;
    return -1;
  }
  if (handle->add_open(-1) > 0) return 0;
  const auto key = registered_key(path, handle);
  if (handle->growing()) {
    // The last writer is gone: the row takes the file's length, then the file loses its mark (left on
    // when the row could not be written, for the next start to mend).
    const std::string current = key != by_path_.end() ? key->first : path;
    if (unlinked_.count(handle->get_fd()) != 0 || db_.save(current) >= 0) {
      if (::fchmod(handle->get_fd(), 0600) == 0) handle->set_growing(false);
    }
  }
  by_fd_.erase(handle->get_fd());
  unlinked_.erase(handle->get_fd());
  if (key != by_path_.end()) by_path_.erase(key);
  return 0;
}

int CacheFiles::move_fd(const std::string& old_path, const std::string& new_path) {
  std::lock_guard<YieldingMutex> files_lock(files_mutex());
  std::lock_guard lock(mutex_);
  if (old_path == new_path) return 0;
  // The handles open below a moved folder go with it (a move undone by the queue moves a folder whose
  // files were opened under its new name).
  std::vector<std::pair<std::string, std::shared_ptr<CacheFD>>> moved;
  const std::string below = old_path + "/";
  for (auto it = by_path_.lower_bound(old_path);
       it != by_path_.end() && it->first.compare(0, old_path.size(), old_path) == 0;) {
    if (it->first != old_path && it->first.compare(0, below.size(), below) != 0) {
      ++it;  // a name that only begins alike ("/a#2" beside "/a")
      continue;
    }
    moved.emplace_back(new_path + it->first.substr(old_path.size()), it->second);
    it = by_path_.erase(it);
  }
  // A handle open under a new name stays reachable through its descriptor until it is released.
  for (auto& [path, handle] : moved) by_path_[path] = std::move(handle);
  return 0;
}

std::map<std::string, std::shared_ptr<CacheFD>>::iterator CacheFiles::registered_key(
    const std::string& path, const std::shared_ptr<CacheFD>& handle) {
  auto key = by_path_.find(path);
  if (key != by_path_.end() && key->second == handle) return key;
  return std::find_if(by_path_.begin(), by_path_.end(), [&](const auto& entry) { return entry.second == handle; });
}

std::string CacheFiles::fd_path(int fd, const std::string& path) {
  std::lock_guard lock(mutex_);
  auto handle = by_fd_.find(fd);
  if (handle == by_fd_.end()) return path;
  const auto key = registered_key(path, handle->second);
  return key != by_path_.end() ? key->first : path;
}

std::shared_ptr<CacheFD> CacheFiles::find_fd(int fd) {
  std::lock_guard lock(mutex_);
  auto it = by_fd_.find(fd);
  return it == by_fd_.end() ? nullptr : it->second;
}

std::shared_ptr<CacheFD> CacheFiles::find_fd_by_path(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto it = by_path_.find(path);
  return it == by_path_.end() ? nullptr : it->second;
}

bool CacheFiles::detach_fd(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto it = by_path_.find(path);
  if (it == by_path_.end()) return false;
  const auto handle = it->second;
  by_path_.erase(it);
  if (handle->open_count() <= 0) return false;
  unlinked_.insert(handle->get_fd());
  return true;
}

std::shared_ptr<CacheFD> CacheFiles::unlinked_fd(int fd) {
  std::lock_guard lock(mutex_);
  if (!unlinked_.contains(fd)) return nullptr;
  auto it = by_fd_.find(fd);
  return it == by_fd_.end() ? nullptr : it->second;
}

int64_t CacheFiles::cached_size() {
  const int64_t now = steady_ms();
  {
    std::lock_guard lock(memo_mutex_);
    if (memo_time_ms_ >= 0 && now - memo_time_ms_ < kMemoMs) return memo_bytes_;
  }
  int64_t total = 0;
  {
    // Memory holds every row's `cached_size` (the file may lag it while a new file is written); the
    // table keeps the sum as its rows change.
    std::lock_guard<YieldingMutex> files_lock(files_mutex());
    total = db_.table("FILES").cached_total();
  }
  std::lock_guard lock(memo_mutex_);
  memo_time_ms_ = now;
  memo_bytes_ = total;
  return total;
}

std::vector<std::pair<std::string, RepoObject>> CacheFiles::evictable() {
  std::lock_guard<YieldingMutex> files_lock(files_mutex());
  std::vector<std::pair<std::string, RepoObject>> out;
  for (const auto& [path, record] : db_.table("FILES")) {
    if (!is_root_key(path) && clean_cached(record)) out.emplace_back(path, record);
  }
  return out;
}

void CacheFiles::free_cache() {
  if (evictable().empty()) return;
  std::lock_guard<YieldingMutex> files_lock(files_mutex());
  std::lock_guard lock(mutex_);
  // Decide on the rows as they are now, not as they were listed: a write may have come in between.
  for (auto& [path, listed] : evictable()) {
    if (by_path_.count(path)) continue;
    RepoObject row = listed;
    {
      std::lock_guard pending(pending_mutex_);
      if (pending_uploads_.count(row.cache_file)) continue;
    }
    core::info_log()->info("Dropping: %v size:%v", row.cache_file, row.cached_size);
    const std::string full = full_cache_path(db_.cache_root(), row.cache_file);
    if (unlink_file(full) != 0 && errno != ENOENT) continue;  // tried again at the next trim
    row.cache_file.clear();
    row.cached_size = 0;
    row.sync_state = 0;
    db_.put(path, row, true);
  }
  std::lock_guard memo(memo_mutex_);
  memo_time_ms_ = -1;
}

void CacheFiles::start_cache_watch() {
  std::lock_guard lock(watch_mutex_);
  if (watch_.joinable()) return;
  watch_ = std::thread([this] {
    // False once the FilesDB is going away.
    auto pause = [this] {
      std::unique_lock wait_lock(watch_mutex_);
      return !platform::wait_for(watch_cv_, wait_lock, kWatchPeriod, [this] { return stopping_; });
    };
    if (!pause()) return;
    for (;;) {
      Connection* c = db_.connection;
      if (c == nullptr) {
        if (!pause()) return;
        continue;
      }
      const int64_t total = cached_size();
      const int64_t limit = c->max_cache_size();
      if (!pause()) return;
      if (total >= limit) free_cache();
    }
  });
}

void CacheFiles::set_pending(const std::string& cache_file, bool* cancel) {
  std::lock_guard lock(pending_mutex_);
  pending_uploads_[cache_file] = cancel;
  ++running_[cache_file];
}

void CacheFiles::clear_pending(const std::string& cache_file) {
  std::lock_guard lock(pending_mutex_);
  pending_uploads_.erase(cache_file);
  if (auto it = running_.find(cache_file); it != running_.end() && --it->second <= 0) {
    running_.erase(it);
  }
}

bool CacheFiles::upload_running(const std::string& cache_file) {
  std::lock_guard lock(pending_mutex_);
  return running_.count(cache_file) != 0;
}

bool CacheFiles::cancel_upload(const std::string& cache_file) {
  std::lock_guard lock(pending_mutex_);
  auto it = pending_uploads_.find(cache_file);
  if (it == pending_uploads_.end()) return false;
  if (it->second != nullptr) *it->second = true;
  pending_uploads_.erase(it);
  return true;
}

void CacheFiles::recover_lengths() {
  std::lock_guard<YieldingMutex> files_lock(files_mutex());
  std::vector<std::pair<std::string, RepoObject>> grown;
  // A row whose length lags has work waiting: its last change of that (the file's creation, or the write
  // that made it changed again after an upload) was written through. So has the row of a file cut short
  // or made longer since its last upload, which is saved before its cache file is cut.
  for (const auto& [path, row] : db_.table("FILES").waiting()) {
    if (row.isdir != 0 || row.deleted != 0 || is_inline_content(row.cache_file)) continue;
    const std::string full = full_cache_path(db_.cache_root(), row.cache_file);
    struct stat st {};
    if (::stat(full.c_str(), &st) != 0) continue;
    if ((st.st_mode & 07777) != kGrowingMode) {
      // Bytes past the row's end were cut off, or added by a call that never returned: a later
      // extension must read zeros there, and an upload must not send them.
      if (st.st_size > row.size && is_cache_file_name(row.cache_file) && ::truncate(full.c_str(), row.size) == 0) {
        core::info_log()->info("%v was cut to %v bytes at the end of the last run (%v in its cache file)", path,
                               row.size, st.st_size);
      }
      continue;
    }
    RepoObject r = row;
    if (st.st_size > r.size) r.mtime = static_cast<int32_t>(st.st_mtim.tv_sec);
    r.size = r.cached_size = st.st_size;
    grown.emplace_back(path, std::move(r));
  }
  for (const auto& [path, row] : grown) {
    core::info_log()->info("%v was written until the end of the last run: %v bytes", path, row.size);
    if (db_.put(path, row, true) >= 0) ::chmod(full_cache_path(db_.cache_root(), row.cache_file).c_str(), 0600);
  }
}
