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

std::shared_ptr<CacheRegistry> make_cache_registry() { return std::make_shared<CacheRegistry>(); }

CacheRegistry::~CacheRegistry() {
  {
    std::lock_guard lock(watch_mutex);
    stopping = true;
  }
  watch_cv.notify_all();
  if (watch.joinable()) watch.join();
}

namespace {

// The full path of a `cache_file` value under `root`.
std::string full_cache_path(const std::string& root, const std::string& cache_file) {
  if (!cache_file.empty() && cache_file[0] == '/') return cache_file;
  if (root.empty() || root.back() == '/') return root + cache_file;
  return root + "/" + cache_file;
}

// Creates a new cache file under a fresh name that no other file has (the name is random, so a clash
// is possible and is drawn again); the descriptor, or -1 with errno set.
int create_unique(const std::string& root, std::string& name) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string candidate = random_hex(10);
    int fd = ::open(full_cache_path(root, candidate).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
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

int FilesDB::open_cache_file(const std::string& full_path) {
  return ::open(full_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
}

int FilesDB::unlink_file(const std::string& full_path) { return remove_file(full_path) == 0 ? 0 : -1; }

std::string FilesDB::cache_path(const std::string& path) {
  auto [found, row] = get(path);
  if (!found || row.cache_file.empty() || is_inline_content(row.cache_file)) return {};
  return full_cache_path(cache_root(), row.cache_file);
}

int FilesDB::create_fd(const std::string& path, int folder) {
  std::lock_guard<std::recursive_mutex> files_lock(files_mutex_);
  if (path.find(':') != std::string::npos) return -1;
  auto [has_row, existing] = get(path);
  auto [has_parent, parent] = get(parent_path(path));
  const std::string name = base_name(path);
  core::http_log()->info("create_fd %v", path);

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
                            (existing.operation == "unlink" || existing.operation.starts_with("rename_from-"));
    // So does the deletion of an object an unanswered move call may have taken elsewhere: the new entry
    // cannot take over an object that may no longer be at this name.
    const bool maybe_moved = existing.deleted != 0 && existing.operation == "unlink" &&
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
      std::string base = source.empty() ? std::string() : pending_move::find_placeholder(*this, source).first;
      if (base.empty()) base = pending_move::hidden_key(source.empty() ? path : source, tag);
      Transaction transaction(*this);
      std::vector<std::pair<std::string, RepoObject>> below;
      for (const std::string& key : files_.keys_with_prefix(path + "/")) {
        const RepoObject* r = files_.find(key);
        if (r != nullptr && r->deleted != 0 &&
            (pending_move::is_rename(r->operation) || r->operation == "unlink" || r->operation == "rename_src")) {
          below.emplace_back(key, *r);
        }
      }
      pending_move::take_deletions_away(*this, path, below, tag,
                                          [&](std::string_view suffix) { return base + std::string(suffix); });
      remove(path);
      if (source.empty()) {
        RepoObject hidden = existing;
        hidden.operation = "unlink";
        put(pending_move::hidden_key(path, tag), hidden, true);
      } else {
        pending_move::delete_at_source(*this, source, existing, tag);
      }
      transaction.commit();
    } else if (existing.operation != "rename_src" && existing.operation != "unlink" && !moved_away) {
      errno = EEXIST;
      return -1;
    } else {
      id = existing.id;
      adopted = true;
      // The placeholder of the move still pending from here is kept beside the name: the queue notes in
      // it where the move is sent.
      if (existing.operation == "rename_src") {
        put(pending_move::hidden_key(path, random_hex(8)), existing, true);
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
  if (adopted && existing.operation != "rename_src" && pending_move::maybe_sent(existing)) record.etag = existing.etag;
  record.operation = operation;
  const int64_t now = platform::unix_now();
  record.dirty = now + 1;
  record.mtime = record.atime = static_cast<int32_t>(now);
  record.isdir = folder;
  record.permissions = name.starts_with("~$") ? 0444 : 0755;
  record.sync_state = has_parent ? parent.sync_state : 0;

  const bool sync = options_.count("syncMkdir") != 0 && options_.at("syncMkdir") == "true";
  if (folder && operation == "write" && sync && mkdir_now) {
    mkdir_now(path, record);
    if (auto [found, made] = get_entry(path); found) record = made;
  }

  std::string cache_name;
  int fd = create_unique(cache_root(), cache_name);
  if (fd < 0) {
    const int error = errno;
    core::http_log()->error("Cannot create a cache file for %v: %v", path, std::strerror(error));
    return local_failure(error);
  }
  record.cache_file = cache_name;
  // A file whose row cannot be stored does not exist: its writes would have nowhere to go.
  if (put(path, record, true) < 0) return drop_new_cache_file(fd, cache_name);
  auto handle = std::make_shared<CacheFD>(fd, cache_name);
  handle->add_open();
  handle->set_mtime(record.mtime);
  {
    std::lock_guard lock(cache_->mutex);
    // A handle still open on a replaced row keeps its descriptor entry until it is released.
    cache_->by_path[path] = handle;
    cache_->by_fd[fd] = handle;
  }
  return fd;
}

int FilesDB::drop_new_cache_file(int fd, const std::string& name) {
  ::close(fd);
  unlink_file(full_cache_path(cache_root(), name));
  return local_failure(disk_full() ? ENOSPC : EIO);
}

int FilesDB::local_failure(int error) {
  if (error == ENOSPC) note_disk_full();
  errno = error;
  return kLocalFailure;
}

int FilesDB::open_fd(const std::string& path, bool create) {
  std::lock_guard<std::recursive_mutex> files_lock(files_mutex_);
  auto [found, row] = get(path);
  // A row is needed even with `create`: a row of nothing but a path would pass for an empty file.
  if (!found || is_inline_content(row.cache_file)) return -1;
  {
    std::lock_guard lock(cache_->mutex);
    if (auto it = cache_->by_path.find(path); it != cache_->by_path.end()) {
      it->second->add_open();
      return it->second->get_fd();
    }
  }
  int fd = -1;
  if (row.cache_file.empty()) {
    if (!create) return -1;
    std::string name;
    fd = create_unique(cache_root(), name);
    if (fd < 0) return local_failure(errno);
    row.cache_file = std::move(name);
    row.cached_size = 0;
    if (put(path, row, true) < 0) return drop_new_cache_file(fd, row.cache_file);
  } else {
    const std::string full = full_cache_path(cache_root(), row.cache_file);
    fd = open_cache_file(full);
    if (fd < 0) fd = open_cache_file(full);
    if (fd < 0) return local_failure(errno);
  }
  auto handle = std::make_shared<CacheFD>(fd, row.cache_file);
  const int64_t on_disk = handle->file_size();
  handle->set_bytes_present(std::min(row.cached_size, on_disk));
  handle->set_mtime(row.mtime);
  handle->add_open();
  std::lock_guard lock(cache_->mutex);
  cache_->by_path[path] = handle;
  cache_->by_fd[fd] = handle;
  return fd;
}

int FilesDB::release_fd(const std::string& path, int fd) {
  std::lock_guard<std::recursive_mutex> files_lock(files_mutex_);
  std::lock_guard lock(cache_->mutex);
  std::shared_ptr<CacheFD> handle;
  if (fd >= 0) {
    if (auto it = cache_->by_fd.find(fd); it != cache_->by_fd.end()) handle = it->second;
  } else if (auto it = cache_->by_path.find(path); it != cache_->by_path.end()) {
    handle = it->second;
  }
  if (!handle) {
    errno = ENOENT;
    return -1;
  }
  if (handle->add_open(-1) > 0) return 0;
  cache_->by_fd.erase(handle->get_fd());
  cache_->unlinked.erase(handle->get_fd());
  // The path may have moved since the open; drop whichever key still points at this handle.
  if (auto it = cache_->by_path.find(path); it != cache_->by_path.end() && it->second == handle) {
    cache_->by_path.erase(it);
  } else {
    std::erase_if(cache_->by_path, [&](const auto& entry) { return entry.second == handle; });
  }
  return 0;
}

int FilesDB::move_fd(const std::string& old_path, const std::string& new_path) {
  std::lock_guard<std::recursive_mutex> files_lock(files_mutex_);
  std::lock_guard lock(cache_->mutex);
  if (old_path == new_path) return 0;
  // The handles open below a moved folder go with it (a move undone by the queue moves a folder whose
  // files were opened under its new name).
  std::vector<std::pair<std::string, std::shared_ptr<CacheFD>>> moved;
  const std::string below = old_path + "/";
  for (auto it = cache_->by_path.lower_bound(old_path);
       it != cache_->by_path.end() && it->first.compare(0, old_path.size(), old_path) == 0;) {
    if (it->first != old_path && it->first.compare(0, below.size(), below) != 0) {
      ++it;  // a name that only begins alike ("/a#2" beside "/a")
      continue;
    }
    moved.emplace_back(new_path + it->first.substr(old_path.size()), it->second);
    it = cache_->by_path.erase(it);
  }
  // A handle open under a new name stays reachable through its descriptor until it is released.
  for (auto& [path, handle] : moved) cache_->by_path[path] = std::move(handle);
  return 0;
}

std::string FilesDB::fd_path(int fd, const std::string& path) {
  std::lock_guard lock(cache_->mutex);
  auto handle = cache_->by_fd.find(fd);
  if (handle == cache_->by_fd.end()) return path;
  if (auto it = cache_->by_path.find(path); it != cache_->by_path.end() && it->second == handle->second) return path;
  for (const auto& [name, held] : cache_->by_path) {
    if (held == handle->second) return name;
  }
  return path;
}

std::shared_ptr<CacheFD> FilesDB::find_fd(int fd) {
  std::lock_guard lock(cache_->mutex);
  auto it = cache_->by_fd.find(fd);
  return it == cache_->by_fd.end() ? nullptr : it->second;
}

std::shared_ptr<CacheFD> FilesDB::find_fd_by_path(const std::string& path) {
  std::lock_guard lock(cache_->mutex);
  auto it = cache_->by_path.find(path);
  return it == cache_->by_path.end() ? nullptr : it->second;
}

bool FilesDB::detach_fd(const std::string& path) {
  std::lock_guard lock(cache_->mutex);
  auto it = cache_->by_path.find(path);
  if (it == cache_->by_path.end()) return false;
  const auto handle = it->second;
  cache_->by_path.erase(it);
  if (handle->open_count() <= 0) return false;
  cache_->unlinked.insert(handle->get_fd());
  return true;
}

std::shared_ptr<CacheFD> FilesDB::unlinked_fd(int fd) {
  std::lock_guard lock(cache_->mutex);
  if (!cache_->unlinked.contains(fd)) return nullptr;
  auto it = cache_->by_fd.find(fd);
  return it == cache_->by_fd.end() ? nullptr : it->second;
}

int64_t FilesDB::cached_size() {
  const int64_t now = steady_ms();
  {
    std::lock_guard lock(cache_->memo_mutex);
    if (cache_->memo_time_ms >= 0 && now - cache_->memo_time_ms < kMemoMs) return cache_->memo_bytes;
  }
  int64_t total = 0;
  {
    // Memory and file agree on `cached_size` (a change of it is always written through); the table
    // keeps the sum as its rows change.
    std::lock_guard<std::recursive_mutex> files_lock(files_mutex_);
    total = files_.cached_total();
  }
  std::lock_guard lock(cache_->memo_mutex);
  cache_->memo_time_ms = now;
  cache_->memo_bytes = total;
  return total;
}

std::vector<std::pair<std::string, RepoObject>> FilesDB::evictable() {
  std::lock_guard<std::recursive_mutex> files_lock(files_mutex_);
  std::vector<std::pair<std::string, RepoObject>> out;
  for (const auto& [path, record] : files_) {
    if (!is_root_key(path) && clean_cached(record)) out.emplace_back(path, record);
  }
  return out;
}

void FilesDB::free_cache() {
  if (evictable().empty()) return;
  std::lock_guard<std::recursive_mutex> files_lock(files_mutex_);
  std::lock_guard lock(cache_->mutex);
  // Decide on the rows as they are now, not as they were listed: a write may have come in between.
  for (auto& [path, listed] : evictable()) {
    if (cache_->by_path.count(path)) continue;
    RepoObject row = listed;
    {
      std::lock_guard pending(cache_->pending_mutex);
      if (cache_->pending_uploads.count(row.cache_file)) continue;
    }
    core::info_log()->info("Dropping: %v size:%v", row.cache_file, row.cached_size);
    const std::string full = full_cache_path(cache_root(), row.cache_file);
    if (unlink_file(full) != 0 && errno != ENOENT) continue;  // tried again at the next trim
    row.cache_file.clear();
    row.cached_size = 0;
    row.sync_state = 0;
    put(path, row, true);
  }
  std::lock_guard memo(cache_->memo_mutex);
  cache_->memo_time_ms = -1;
}

void FilesDB::start_cache_watch() {
  CacheRegistry* reg = cache_.get();
  std::lock_guard lock(reg->watch_mutex);
  if (reg->watch.joinable()) return;
  reg->watch = std::thread([this, reg] {
    // False once the FilesDB is going away.
    auto pause = [reg] {
      std::unique_lock wait_lock(reg->watch_mutex);
      return !platform::wait_for(reg->watch_cv, wait_lock, kWatchPeriod, [reg] { return reg->stopping; });
    };
    if (!pause()) return;
    for (;;) {
      Connection* c = connection;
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

void FilesDB::set_pending(const std::string& cache_file, bool* cancel) {
  std::lock_guard lock(cache_->pending_mutex);
  cache_->pending_uploads[cache_file] = cancel;
  ++cache_->running[cache_file];
}

void FilesDB::clear_pending(const std::string& cache_file) {
  std::lock_guard lock(cache_->pending_mutex);
  cache_->pending_uploads.erase(cache_file);
  if (auto it = cache_->running.find(cache_file); it != cache_->running.end() && --it->second <= 0) {
    cache_->running.erase(it);
  }
}

bool FilesDB::upload_running(const std::string& cache_file) {
  std::lock_guard lock(cache_->pending_mutex);
  return cache_->running.count(cache_file) != 0;
}

bool FilesDB::cancel_upload(const std::string& cache_file) {
  std::lock_guard lock(cache_->pending_mutex);
  auto it = cache_->pending_uploads.find(cache_file);
  if (it == cache_->pending_uploads.end()) return false;
  if (it->second != nullptr) *it->second = true;
  cache_->pending_uploads.erase(it);
  return true;
}
