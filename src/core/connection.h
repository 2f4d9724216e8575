// `Connection`: the interface every storage backend implements, and what all of them share: the drive's
// option map, the remote folder that is the drive's root, the authorization flags and an adaptive delay
// that spaces requests out while the remote side pushes back.
//
// The file system reaches the remote side only through the virtual operations below (kept in this order).
// Backends are owned through this base and deleted through it.
//
// Thread-safety: the operations are called from many threads at once (file-system request threads, the
// operation-queue worker, download workers). `delay_ms`, `baseline_ms`, `authorized`, `root_resolved` and
// `root_folder_id` may be read and written from any thread. `options` is written once, before any other
// thread exists, and is read-only afterwards (the credential prompts write it on the authorization path,
// which the backend serialises). `resolve_root` REQUIRES the backend's authorization lock.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/repo_object.h"

class CacheFD;

// A string that one thread may replace while others read it.
class GuardedString {
 public:
  GuardedString() = default;
  GuardedString(std::string s) : value_(std::move(s)) {}  // NOLINT: reads like the string it guards
  GuardedString(const char* s) : value_(s) {}             // NOLINT
  GuardedString& operator=(std::string s) {
    std::lock_guard lock(mutex_);
    value_ = std::move(s);
    return *this;
  }
  GuardedString& operator=(const char* s) { return *this = std::string(s); }
  std::string get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  operator std::string() const { return get(); }  // NOLINT
  bool empty() const {
    std::lock_guard lock(mutex_);
    return value_.empty();
  }
  friend bool operator==(const GuardedString& a, std::string_view b) {
    std::lock_guard lock(a.mutex_);
    return a.value_ == b;
  }

 private:
  mutable std::mutex mutex_;
  std::string value_;
};

class Connection {
 public:
  using OptionMap = std::map<std::string, std::string>;

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  virtual ~Connection() = default;

  // Rate limiting. Callers: `sleep_for_rate` before each remote request; `back_off(attempt)` after a
  // failed attempt, `bump_sleep_baseline` when failures persist; `reset_sleep` once the work is done
  // (`settle_sleep` when it went through).
  virtual void sleep_for_rate();
  // Delay = 1000 * 2^attempt ms plus 0-1000 ms of jitter, at most 4000 ms.
  virtual void back_off(unsigned attempt);
  virtual void reset_sleep();
  // Raises the floor of the delay by 50 ms, up to 2000 ms; `settle_sleep` lowers it again.
  virtual void bump_sleep_baseline();
  // A request went through: the floor halves (a server that answers again is not paced for good by
  // failures that are over) and the delay returns to it.
  void settle_sleep();

  // Obtains credentials when needed; sets `authorized` once they are valid.
  virtual void ensure_authorization() = 0;
  virtual bool uses_listdirfull();
  // Whole-tree listing; backends without one answer code 0 and leave both arguments untouched.
  virtual ConnectionResult listdirfull(std::vector<RepoObject>& entries, std::string& cursor);
  virtual bool reserved_flag();
  virtual ConnectionResult list_changes(std::vector<RepoObject>& entries, std::string* cursor);
  // Appends the entries of the folder at `path` (id `id`) to `entries`.
  virtual ConnectionResult listdir(std::string path, std::string id, std::vector<RepoObject>& entries) = 0;
  // Reads up to `length` bytes at `offset` of the file (`id`, or its download address) into `buffer`;
  // `*count` receives the number of bytes read.
  virtual ConnectionResult download(std::string path, std::string id, char* buffer, int64_t offset,
                                    int64_t length, int64_t total_size, int64_t* count) = 0;
  // Drops any streaming transfer kept open for `path`.
  virtual void close_handle(std::string path) = 0;
  // `parent` is the parent's id when `uses_root_path` is set, its path otherwise. The result's object
  // is the new folder.
  virtual ConnectionResult mkdir(std::string name, std::string parent, int32_t mtime) = 0;
  // `id` is empty or temporary for a new file. A set `*cancel` ends the transfer with code 3. The
  // result's object is the stored file.
  virtual ConnectionResult upload(std::string path, std::string id, std::string parent_id,
                                  std::shared_ptr<CacheFD> fd, bool* cancel) = 0;
  virtual ConnectionResult rename(std::string src_path, std::string id, std::string src_parent_id,
                                  std::string dst_path, std::string dst_parent_id, bool folder) = 0;
  virtual ConnectionResult remove(std::string path, std::string id, bool folder) = 0;
  // (available, total) bytes.
  virtual std::pair<uint64_t, uint64_t> get_quota() = 0;
  virtual std::string root_id() = 0;
  // Runs once the option map is in place, before `set_remote_path` and the first authorization.
  virtual void finish_setup();
  virtual void set_remote_path(std::string path);
  // Turns `root_path` into `root_folder_id` by walking the folders from `root_id`, matching names
  // without regard to letter case. A folder that cannot be found leaves the backend's own root.
  // REQUIRES: the backend's authorization lock.
  virtual void resolve_root();
  virtual bool can_rename_folder();
  virtual bool can_rename();
  virtual int64_t max_cache_filesize();
  virtual int64_t max_cache_size();
  virtual bool valid_name(std::string name);
  virtual std::string sanitize_name(std::string name);
  virtual std::string sanitized_name(std::string name);
  // The remote side's current entry of the file at `path` (id `id`): its size and time at least.
  // Backends that cannot tell answer a failure, and callers then keep what they have.
  virtual ConnectionResult stat(std::string path, std::string id, RepoObject& entry);
  // How many `download_range` requests for one file are worth running at once; 1 (the default): the
  // backend reads through `download` only.
  virtual int parallel_reads();
  // Reads the bytes [offset, offset + length) of the file, as `download` does, in a request of its own
  // that leaves the path's streaming transfer alone, so that several can run side by side. Backends whose
  // `parallel_reads` is above 1 implement it; the default fails.
  virtual ConnectionResult download_range(std::string path, std::string id, char* buffer, int64_t offset,
                                          int64_t length, int64_t* count);

  // Parent-channel exchanges (answered by the controlling application, which keeps the secrets).
  // Asks for the password (and, for "username" = "oauth", first the user name and the server);
  // stores it as the option "password" and returns it. A drive with no controlling application
  // (standalone mode) that was given a "password" among its options answers the first prompt with it;
  // a later prompt (the secret was refused) asks as usual.
  std::string prompt_credentials();
  void notify_access_token(const std::string& token);
  void notify_refresh_token(const std::string& token);
  void notify_api_endpoint(const std::string& url);


  std::atomic<bool> credentials_prompted{false};  // set by the first `prompt_credentials`
  std::atomic<int32_t> delay_ms{0};
  std::atomic<int32_t> baseline_ms{0};
  GuardedString root_folder_id;
  std::string root_path;              // the "remotePath" that `resolve_root` resolves
  std::atomic<int32_t> authorized{0};
  int32_t proxy_queried = 0;          // under the backend's authorization lock
  int32_t uses_root_path = 0;         // remote items are addressed by id; set by the backend's constructor
  int32_t preserves_mtime = 1;        // the service keeps the modification time an upload gives it
  int32_t lists_late = 0;             // listings may trail the store's changes by seconds (web services)
  int32_t deletion_settle_seconds = 2;  // a deletion waits this long before the queue sends it
  int32_t paces_own_calls = 0;        // the backend spaces its calls itself: a failed move does not slow
                                      // the connection's pace, and its next try waits 30 s longer
  int32_t retries_listing_at_once = 0;  // a failed listing is tried again without a pause
  int32_t buckets_at_root = 0;        // without "remotePath" the root's folders are buckets or containers
  std::atomic<bool> root_resolved{false};
  OptionMap options;

 private:
  // One listing for the root walk, retried while the failure looks transient.
  ConnectionResult list_for_root(const std::string& path, const std::string& id,
                                 std::vector<RepoObject>& entries);
};
