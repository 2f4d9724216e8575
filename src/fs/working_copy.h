// WorkingCopy: the file-system half of a mounted drive. It answers the operations that the `Qorm`
// wrappers of `fs_operations` forward to it from the rows of `FilesDB` (and, for file contents, from
// the cache files), calling the drive's `Connection` where remote data is needed.
//
// One instance per process, built by `Qorm::init`, then `set_connection`, then `start`.
// Thread-safety: the operations run on the driver's request threads, several at once. They take no
// lock of their own and rely on the FILES mutex that each `FilesDB` call takes. A `DirHandle` is used
// by one enumeration at a time (the driver never shares one between threads).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/repo_object.h"
#include "fs/fs_operations.h"

// The named stream of a cached file that holds its object's remote id.
inline constexpr char kObjectIdStream[] = "com.corvaltine.objectID";

class CacheFD;
class Connection;
class ThreadPool;
class FilesDB;
struct ListedEntry;

// One open folder enumeration, kept in `fuse_file_info::fh` from `opendir_` to `releasedir_`.
struct DirHandle {
  uint64_t next_index = 0;  // number of the next entry to hand out: "." and ".." are 0 and 1
  std::shared_ptr<const std::vector<ListedEntry>> snapshot;  // the listing taken at offset 0
  int32_t dots_time = 0;  // the time "." and ".." show, taken with the listing
};

// Up to 4096 bytes of the named stream `name` of the local file `path`; "" when it cannot be read.
std::string read_named_stream(const std::string& path, const std::string& name);

class WorkingCopy {
 public:
  using Options = std::map<std::string, std::string>;

  // Writes "CORVALTINE_DATACACHE:" + `drive_folder` to the controlling application and creates the
  // "data" subfolder (mode 0755; failure ignored). `drive_folder` has no trailing "/".
  WorkingCopy(std::string drive_folder, FilesDB* database, Options options);
  // Ends the read-ahead thread (after the piece it is filling) before the database and connection go.
  ~WorkingCopy();
  WorkingCopy(const WorkingCopy&) = delete;
  WorkingCopy& operator=(const WorkingCopy&) = delete;

  void set_connection(Connection* connection) { connection_ = connection; }
  Connection* connection() const { return connection_; }
  // Waits 2 s on the calling thread, then runs `start_worker` (the operation queue installs its
  // worker start there; it decides by itself whether the worker runs).
  void start();
  std::function<void()> start_worker;
  // Installed by the drive's operation queue before the mount (either may stay empty in tests): the
  // rows at a key and below it left their paths by another way than a request that went through, and
  // a move with "syncRename" sent at once (the arguments of `OperationQueue::op_process_rename`).
  std::function<void(const std::string&)> forget_refusals;
  std::function<int(RepoObject, std::string, RepoObject, std::string)> rename_now;
  // The pool that refreshes the quota in the background; set before the mount, may stay null in tests.
  ThreadPool* pool = nullptr;

  // The data folder followed by `path` (which begins with "/").
  std::string local_path(const std::string& path) const;
  const std::string& data_folder() const { return data_folder_; }

  // ---- Attributes and listings
  // 0, or -2 when the path does not exist. Also serves the handle-based attribute query.
  int getattr_(const std::string& path, struct stat* stat);
  // A new `DirHandle` in `fi->fh`; 0, or -12 when it cannot be allocated.
  int opendir_(const std::string& path, fs::fuse_file_info* fi);
  // Hands out the snapshot from `offset` on; takes a fresh snapshot at offset 0. Always 0.
  int readdir_(const std::string& path, void* buffer, fs::fuse_fill_dir_t filler, int64_t offset,
               fs::fuse_file_info* fi);
  // Frees the `DirHandle` in `fi->fh`; 0.
  int releasedir_(fs::fuse_file_info* fi);

  // ---- File contents (working_copy_io.cpp), namespace changes (working_copy_dirs.cpp) and volume
  // statistics (volume_stats.cpp).
  int open_(const std::string& path, fs::fuse_file_info* fi);
  int create_(const std::string& path, mode_t mode, fs::fuse_file_info* fi);
  int read_(const std::string& path, char* buffer, size_t size, int64_t offset, fs::fuse_file_info* fi);
  int write_(const std::string& path, const char* data, size_t size, int64_t offset, fs::fuse_file_info* fi);
  int flush_(const std::string& path);
  int release_(const std::string& path, fs::fuse_file_info* fi);
  int truncate_(const std::string& path, int64_t length);
  // Through an open handle: an unlinked file is truncated in its handle's cache file alone.
  int ftruncate_(const std::string& path, int64_t length, fs::fuse_file_info* fi);
  // Called by a truncation after each of its two steps (1, then 2), the cache file's length and the
  // row's: where a process may end between them. Empty but in tests, which end the process there.
  std::function<void(int step)> length_step_done;
  int utimens_(const std::string& path, const timespec* times);
  int mkdir_(const std::string& path, mode_t mode);
  int rename_(const std::string& from, const std::string& to);
  int rmdir_(const std::string& path);
  // A file open elsewhere loses its name and row at once; its handles keep its cache file until the last close.
  int unlink_(const std::string& path);
  // The cache handle behind `fi` when its file was unlinked while open; null otherwise.
  std::shared_ptr<CacheFD> unlinked_handle(const fs::fuse_file_info* fi);
  // The name of the file open through `fi` now: `path`, the name it was opened by, unless the file moved
  // since (a move the queue undid takes the rows back to the old names while programs hold it open).
  // The calls through a handle (read, write, truncate, release) reach the file by it.
  std::string handle_path(const std::string& path, const fs::fuse_file_info* fi);
  int statfs_(const std::string& path, struct statvfs* stat);
  // Asks the connection for the quota and stores it (run on the pool by `statfs_`).
  void refresh_quota();

  // How far past a sequential reader the cache file is filled on a thread of its own, while the reader
  // takes the bytes already here (0: reads fill only what they wait for, as tests that count the
  // remote calls need).
  void set_read_ahead(int64_t bytes) { read_ahead_ = bytes; }

 private:
  // One try of `read_`: -ESTALE when the remote file turned out to have changed (its row was renewed).
  int read_attempt(const std::string& path, char* buffer, size_t size, int64_t offset, fs::fuse_file_info* fi);
  // Removes the row of a file or an empty folder, queuing the remote deletion where one is needed.
  // REQUIRES: the FILES mutex.
  int remove_row(const std::string& path, const RepoObject& row);
  // Deletions below a folder being deleted that lie in objects still to be moved in: sent where those are.
  // REQUIRES: the FILES mutex.
  void take_deletions_below(const std::string& path);

  // The steps of `rename_`, in the order it takes them; each REQUIRES: the FILES mutex.
  struct Rename;
  // Reads both rows; the answer when the request ends here (refused, or a move onto itself).
  std::optional<int> check_rename(Rename& move);
  // The operation of the moved row, by what the source still has to send: its creation, a move
  // pending from elsewhere, or nothing (an object the remote side has: a placeholder holds its name).
  void rename_unsent(Rename& move);
  void rename_moved_again(Rename& move);
  void rename_remote(Rename& move);
  // What the move replaces at `to`: the object of a pending move there, deletions and placeholders
  // still pending at and below it, an object the remote move would not take away, a placeholder there.
  void delete_replaced_move(Rename& move);
  void hide_pending_deletions(const Rename& move);
  void delete_replaced_object(const Rename& move);
  void keep_destination_placeholder(const Rename& move);
  // The row left at `from`, the replaced file's cache file, the placeholders a move back makes moot.
  void leave_source(const Rename& move);
  std::string replaced_cache_path(const Rename& move);
  void drop_moved_back_placeholders(const Rename& move);

  // Has the cache file behind `handle` filled up to `end` in the background (see `set_read_ahead`).
  void fill_ahead(const std::string& path, const std::shared_ptr<CacheFD>& handle, int64_t end);

  class ReadAhead;
  struct StopReadAhead {  // defined beside ReadAhead: any file may make or end a WorkingCopy
    void operator()(ReadAhead* worker) const;
  };
  std::unique_ptr<ReadAhead, StopReadAhead> read_ahead_worker_;  // made at the first read that wants it
  std::mutex read_ahead_mutex_;                   // guards making it
  std::atomic<int64_t> read_ahead_{64 << 20};
  Connection* connection_ = nullptr;
  struct statvfs volume_stat_{};
  int32_t last_stat_time_ = 0;  // guarded by stat_mutex_
  std::mutex stat_mutex_;
  FilesDB* database_;
  Options options_;
  std::string data_folder_;
};
