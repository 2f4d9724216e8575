// Qorm: the drive's file-system object. One per process, created first thing by main; it holds the
// drive options and, once `init` has built the drive, its long-lived objects, and it answers the
// entries of `fs_operations` (fs_operations.h) through the wrappers below.
//
// Thread-safety: main fills `args` and `options` and runs `init` on the first thread before any
// request can arrive; afterwards `options` is only read. The wrappers run on the driver's request
// threads, several at once: they hold no lock of their own (`last_browse` and `drive_connected_sent`
// are atomics) and rely on the objects they call. The daemon never destroys its Qorm; tests do, and
// the destructor stops the threads the drive started.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/parent_channel.h"
#include "fs/fs_operations.h"

class Connection;
class FilesDB;
class Repo;
class ThreadPool;
class WorkingCopy;
class OperationQueue;

class Qorm {
 public:
  using ConnectionFactory = std::function<std::unique_ptr<Connection>(const std::string& type, FilesDB* database)>;

  Qorm();
  ~Qorm();
  Qorm(const Qorm&) = delete;
  Qorm& operator=(const Qorm&) = delete;

  // Builds the drive, in this order: the 4-worker pool, the per-drive folder
  // "<local app data>/Corvaltine/<type>-<id>", libcurl, FilesDB, Repo, the backend of "type", the parent channel,
  // WorkingCopy, the backend's set-up and authorization, the 2 s settling wait and the queue worker,
  // and the root listing. Returns 0; -1 after "No connection type specified" when "type" names no
  // backend that is built in (main then ends the process with 0), or after one
  // "CORVALTINE_CONNECT_FAILURE:" line when `check_mount_point` is set and "mountPath" cannot be mounted on.
  int init();

  // Fills `options` from `args`: every "key=value" (split at the first "="; the key may be empty, the
  // value may hold further "=") sets the key, the last occurrence winning; strings without "=" are
  // skipped. Each accepted argument is echoed on standard error, with secret values masked.
  void parse_options();

  // ---- The wrappers behind `fs_operations`; results are 0 (or a byte count) or a negative errno.
  int getattr_(const std::string& path, struct stat* stat);
  int fgetattr_(const std::string& path, struct stat* stat, fs::fuse_file_info* fi);
  int nop_() { return 0; }
  int chown_() { return 0; }
  int mkdir_(const std::string& path, mode_t mode);
  int unlink_(const std::string& path);
  int rmdir_(const std::string& path);
  int rename_(const std::string& from, const std::string& to);
  int truncate_(const std::string& path, int64_t length);
  int ftruncate_(const std::string& path, int64_t length, fs::fuse_file_info* fi);
  int open_(const std::string& path, fs::fuse_file_info* fi);
  int create_(const std::string& path, mode_t mode, fs::fuse_file_info* fi);
  int read_(const std::string& path, char* buffer, size_t size, int64_t offset, fs::fuse_file_info* fi);
  int write_(const std::string& path, const char* data, size_t size, int64_t offset, fs::fuse_file_info* fi);
  int statfs_(const std::string& path, struct statvfs* stat);
  int flush_(const std::string& path, fs::fuse_file_info* fi);
  int release_(const std::string& path, fs::fuse_file_info* fi);
  int opendir_(const std::string& path, fs::fuse_file_info* fi);
  int readdir_(const std::string& path, void* buffer, fs::fuse_fill_dir_t filler, int64_t offset,
               fs::fuse_file_info* fi);
  int releasedir_(const std::string& path, fs::fuse_file_info* fi);
  int utimens_(const std::string& path, const timespec* times);

  // ---- The drive (set by `init`)
  std::unique_ptr<WorkingCopy> working_copy;
  std::unique_ptr<Repo> repo;
  std::unique_ptr<OperationQueue> operation_queue;
  std::unique_ptr<Connection> connection;
  std::atomic<int64_t> last_browse{0};  // Unix seconds of the last folder listing
  std::unique_ptr<FilesDB> database;
  std::atomic<int32_t> drive_connected_sent{0};
  int sync_drive = 0;                           // set by main in the sync mode: no mount, no root pull
  bool check_mount_point = false;               // set by main for a drive it mounts: checked before any prompt
  std::vector<std::string> args;                // the launch arguments main hands over
  std::map<std::string, std::string> options;   // the drive options
  std::unique_ptr<ThreadPool> thread_pool;
  std::unique_ptr<ParentChannel> nativity;
  // Builds `nativity` at `init` (the application supplies it); none without it.
  ParentChannelFactory make_parent_channel = nullptr;
  std::string drive_folder;                     // "<local app data>/Corvaltine/<type>-<id>"
  int drive_lock = -1;                          // held while this process serves the drive folder

  // ---- Seams for tests: a backend for any "type", and the streams of the parent channel.
  ConnectionFactory connection_factory;
  std::ostream* parent_out = nullptr;
  std::istream* parent_in = nullptr;

 private:
  void send_drive_connected();
  // A folder's time as shown: the stored one, never older than what was shown of it before.
  int64_t shown_folder_time(const std::string& path, int64_t stored, bool fresh);

  std::mutex shown_mutex_;
  std::map<std::string, int64_t> shown_times_;  // folder -> the latest fresh time it was shown with
};

// True for option keys whose values must never be echoed or logged: "password" and any key that
// names a token, a secret, a passphrase or an authorization code (case-insensitive).
bool is_secret_option(const std::string& key);

// "key=value" as it may be shown: the value replaced by "***" when the key is secret and the value
// is not empty. Leading "-" or "/" of the key are ignored for the test.
std::string masked_argument(const std::string& argument);
