// Repo: keeps the folder rows of FILES in step with the remote side.
//
// `pull(folder)` is asked before a folder is listed and when a path is not found. A folder never
// listed before is listed at once on a `ThreadPool` worker while the caller waits (a second caller
// for the same folder waits for the same listing); a folder listed before answers from its rows at
// once and is handed to the poll loop, which lists it again in the background once the user has
// stayed on it for a second, and then tells the shell to refresh it. A folder is listed at most once
// every 5 s, the root at most once every 15 s. Listings are merged with `FilesDB::merge_listing`; a
// listing that failed (or was cut short) is never merged, so it never removes rows.
//
// Thread-safety: every public member may be called from any thread. Lock order: `pull_mutex_`, then
// the last-pull cache's own mutex; `handover_mutex_` and `notify_mutex_` are leaves. No lock of
// Repo is held while a listing runs or while the shell is notified.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

class Connection;
class FilesDB;
class WorkingCopy;

// A least-recently-used map from string to 64-bit value. Thread-safe (its own recursive mutex).
class LRUCache {
 public:
  explicit LRUCache(size_t capacity) : capacity_(capacity) {}
  // Inserts or replaces; the entry becomes the most recent; the least recent goes when over capacity.
  void put(const std::string& key, int64_t value);
  // The value (the entry becomes the most recent); throws std::range_error when the key is absent.
  int64_t get(const std::string& key);
  // The same without the exception.
  std::optional<int64_t> find(const std::string& key);
  size_t size();

 private:
  using Entry = std::pair<std::string, int64_t>;
  std::recursive_mutex mutex_;
  size_t capacity_;
  std::list<Entry> order_;  // most recent first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

class Repo {
 public:
  // Runs a task on a worker of the process's `ThreadPool`; throws when the pool takes no more work.
  using Executor = std::function<void(std::function<void()>)>;

  // Starts the poll and notification loops. `run_on_pool` runs the first-time listings.
  Repo(std::string drive_folder, std::string mount_path, FilesDB* database, Executor run_on_pool);
  // The daemon never destroys its Repo; tests do: stops the loops and waits for running pulls.
  ~Repo();
  Repo(const Repo&) = delete;
  Repo& operator=(const Repo&) = delete;

  void set_connection(Connection* connection) { connection_.store(connection); }
  void set_working_copy(WorkingCopy* working_copy) { working_copy_ = working_copy; }

  // What a listing answers when the server refuses it as such (ConnectionResult::refused): a folder the
  // account may write in but not list, say.
  static constexpr int kListingRefused = -2;
  // Brings the folder's rows up to date as described above. 0, or, when the folder has no listing to
  // answer with, what its first listing answered (-1 or kListingRefused, for every caller that waited on
  // it), or -1 when the connection is not authorized (nothing is done then). A folder listed before
  // answers 0 with the rows it has.
  int pull(const std::string& path);
  // Lists one folder (up to 4 attempts) and merges it; 0, -1, or kListingRefused when the last answer
  // refused it. Rate limiting ends a background (non-interactive) pull at once, counted as done.
  // With `save_later`, the rows stay in memory until the drive is quiet (`save_listings`).
  int real_pull(const std::string& path, bool interactive, bool save_later = false);

  // A folder is being read (opened for listing) and no longer is: first listings wait to be written
  // while any is (see `save_listings`). Every call to the first is matched by one to the second.
  void listing_opened();
  void listing_closed();

  // Shell refresh of one folder (mount path + folder path; the mount path alone for the root).
  void notify_changed(const std::string& path);
  void flush_notifications();

  // For tests: the last-pull cache (folder key -> time of the last pull, -1 running, 0 failed).
  LRUCache& last_pull() { return last_pull_; }

 private:
  void start();
  void poll_loop();
  void notify_loop();
  int pull_task(const std::string& path);
  void pull_thread(const std::string& path);
  void record_outcome(const std::string& path, int rc);
  // A first listing is answered from memory and written to the file once no first listing came during
  // a pass of the poll loop (a folder walk waits for no commit) and no folder was being read meanwhile
  // (the writing would compete with that reader: `ls -l` again and again), or when many wait or folders
  // have been read for a while; `all` writes every one (at the end). Only then is the folder stamped as
  // listed, so that a process that ends before finds it unlisted and lists it again.
  void save_listings(bool all);
  // A folder whose first listing memory holds; the caller holds `pull_mutex_`.
  // Waits up to `d` (as the clock scales it) unless stopping; false once the Repo is stopping.
  bool pause(std::chrono::nanoseconds d);

  FilesDB* database_;
  WorkingCopy* working_copy_ = nullptr;
  std::atomic<Connection*> connection_{nullptr};
  Executor run_on_pool_;
  LRUCache last_pull_{2000};

  std::mutex pull_mutex_;  // one pull decision at a time
  // First-time listings running on the pool, by folder key, for callers that arrive meanwhile.
  std::map<std::string, std::shared_future<int>> first_pulls_;  // guarded by pull_mutex_
  // First listings merged, and as many as the poll loop saw at its last pass (the folders not in the file
  // yet are the database's `listed_unsaved`). Guarded by pull_mutex_.
  uint64_t listings_merged_ = 0;
  uint64_t listings_seen_ = 0;
  // Folders open for listing now, openings and closings so far, as many as the poll loop saw at its last
  // pass, and the passes in a row that found folders being read. Guarded by pull_mutex_.
  int listings_open_ = 0;
  uint64_t listing_events_ = 0;
  uint64_t listing_events_seen_ = 0;
  int busy_passes_ = 0;

  std::mutex handover_mutex_;
  std::string handover_path_;  // the folder last handed to the poll loop; empty when none
  int64_t handover_time_ = 0;

  std::mutex notify_mutex_;
  std::deque<std::string> notifications_;

  std::string drive_folder_;
  std::string mount_path_;

  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;  // guarded by stop_mutex_
  std::thread poll_thread_;
  std::thread notify_thread_;
  // Background listings started by the poll loop; joined once done (and all of them on destruction).
  struct Background {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Background> background_;  // touched only by the poll loop and the destructor (after it)
};
