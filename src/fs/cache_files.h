// CacheFiles: the cache files of a drive and the registry of their open handles, the running
// transfers' cancel flags and the trimmer. Held by the drive's `FilesDB` (`db.cache_files()`); the rows
// that name the files it reads and writes through FilesDB's row interface.
//
// A file's content lives in one cache file, directly in the cache root, named by the row's
// `cache_file`: 10 characters of "0123456789ABCDEF". A `cache_file` longer than 20 characters is not
// a name but the file's whole content (inline link files) and never reaches the disk; one beginning
// with "/" is a full path of its own (opened, never deleted).
//
// Every open of a path shares one `CacheFD` (one descriptor); the registry finds it by path and by
// descriptor, and the descriptor number is what the file system hands out as the handle. Releasing the
// last open unregisters the CacheFD; its descriptor closes when the last holder (an upload, a reader)
// lets go, so a number is never reused while it is still in use.
//
// Trimming (`free_cache`) drops, when the cache has reached the connection's `max_cache_size`, every
// cache file whose row is clean (no operation, no dirty stamp), unpinned, not open and not being
// uploaded, re-checked on the in-memory row while the FILES mutex is held; nothing with pending
// work is ever dropped.
//
// Thread-safety: every member may be called from any thread. Lock order: the FILES mutex, then the
// registry mutex, then a CacheFD's own mutex. The pending-uploads mutex and the memo mutex are taken
// alone. No file transfer runs under any of these (positioned I/O needs no global I/O lock).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/repo_object.h"
#include "core/yielding_mutex.h"

class CacheFD;
class FilesDB;

// True for a `cache_file` value that names a file in the cache root (10 upper-case hex characters).
bool is_cache_file_name(const std::string& cache_file);
// True for a `cache_file` value that holds a file's content instead of naming a file.
bool is_inline_content(const std::string& cache_file);

class CacheFiles {
 public:
  explicit CacheFiles(FilesDB& db) : db_(db) {}
  ~CacheFiles();  // stops and joins the trimmer
  CacheFiles(const CacheFiles&) = delete;
  CacheFiles& operator=(const CacheFiles&) = delete;

  // What `create_fd` and `open_fd` return when the local disk failed them (the cache file, or the row,
  // could not be written): errno says why, ENOSPC when it is full.
  static constexpr int kLocalFailure = -3;
  // The mode of a cache file `create_fd` made, until its last writer closes: its row's length may lag
  // the file's (a write that only makes the file longer is not written to the database file), so a start
  // after the process ended takes the length from the file (`recover_lengths`). The sticky bit, which
  // means nothing on a file, marks it.
  static constexpr mode_t kGrowingMode = 01600;
  // New row (temporary id, operation "write") with its cache file and open handle: the descriptor;
  // -1 refused (errno EEXIST for an existing row), -2 a default-named bucket, kLocalFailure, 1 for the
  // name ". ".
  int create_fd(const std::string& path, int folder);
  // The descriptor of the path's cache file, shared by every open of the path; -1 when the row is
  // missing (without `create`) or holds inline content; kLocalFailure when the file cannot be opened
  // or made.
  int open_fd(const std::string& path, bool create);
  // Drops one open of the handle registered under `fd` (or, with fd -1, under `path`); the last one
  // unregisters it. 0, or -1 with errno ENOENT. The cache file and its bytes stay.
  int release_fd(const std::string& path, int fd = -1);
  // At the start, for the files with work waiting: a marked file's row takes its cache file's length
  // (and its time, when the file is longer than the row says); any other cache file longer than its
  // row is cut to the row's length.
  void recover_lengths();
  // Moves the handle registered under `old_path`, and those below it, to `new_path`.
  int move_fd(const std::string& old_path, const std::string& new_path);
  // The name the handle under `fd` is registered under now: `path` unless the file moved since it was
  // opened by that name (a move undone), and `path` for a descriptor not registered.
  std::string fd_path(int fd, const std::string& path);
  std::shared_ptr<CacheFD> find_fd(int fd);
  std::shared_ptr<CacheFD> find_fd_by_path(const std::string& path);
  // Parts the handle open under `path` (if any) from the name, which is being unlinked: its opens keep
  // it, reached through their descriptor only, until the last one is released. Whether one was open.
  bool detach_fd(const std::string& path);
  // The handle under `fd` when its name was unlinked while it was open; null otherwise.
  std::shared_ptr<CacheFD> unlinked_fd(int fd);
  // Full path of the row's cache file; "" when the row is missing or names none.
  std::string cache_path(const std::string& path);
  static int open_cache_file(const std::string& full_path);
  static int unlink_file(const std::string& full_path);
  // Sum of `cached_size` over FILES, recomputed at most every 500 ms.
  int64_t cached_size();
  // Rows the trimmer may drop (clean, unpinned, with a cache file), in path order.
  std::vector<std::pair<std::string, RepoObject>> evictable();
  // Drops the cache file of every evictable row that is not open and not being uploaded.
  void free_cache();
  // Starts the trimmer thread (every 20 s: when the cache holds at least the connection's
  // `max_cache_size`, `free_cache`). It stops when this is destroyed.
  void start_cache_watch();
  // Cancel flags of running transfers, by cache-file name.
  void set_pending(const std::string& cache_file, bool* cancel);
  void clear_pending(const std::string& cache_file);
  bool cancel_upload(const std::string& cache_file);
  // A transfer registered under `cache_file` has not ended yet (cancelled or not).
  bool upload_running(const std::string& cache_file);
  // The queue's folder creation, run at once by `create_fd` when "syncMkdir" is "true".
  std::function<int(const std::string&, RepoObject)> mkdir_now;

 private:
  // Closes and deletes a cache file made for a row that could not be stored; kLocalFailure with errno
  // ENOSPC (a full disk) or EIO.
  int drop_new_cache_file(int fd, const std::string& name);
  // kLocalFailure with errno `error` (a full disk noted as such).
  int local_failure(int error);
  YieldingMutex& files_mutex();
  // The key `handle` is registered under: `path` it was opened at, else where a move took it; end() when
  // none. Under mutex_.
  std::map<std::string, std::shared_ptr<CacheFD>>::iterator registered_key(const std::string& path,
                                                                             const std::shared_ptr<CacheFD>& handle);

  FilesDB& db_;

  std::mutex mutex_;  // the two maps
  std::map<std::string, std::shared_ptr<CacheFD>> by_path_;
  std::map<int, std::shared_ptr<CacheFD>> by_fd_;
  // Descriptors whose name was unlinked while they were open: they serve their handles until the last close.
  std::set<int> unlinked_;

  std::mutex pending_mutex_;
  std::map<std::string, bool*> pending_uploads_;  // cache-file name -> cancel flag of the running transfer
  std::map<std::string, int> running_;            // cache-file name -> transfers registered and not yet done

  std::mutex memo_mutex_;
  int64_t memo_time_ms_ = -1;  // steady clock
  int64_t memo_bytes_ = 0;

  std::mutex watch_mutex_;
  std::condition_variable watch_cv_;
  bool stopping_ = false;  // under watch_mutex_
  std::thread watch_;
};
