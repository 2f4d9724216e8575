// The cache files of a drive and the registry of their open handles (the `FilesDB` members declared
// under "Cache files and their handles").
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
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

class CacheFD;

// True for a `cache_file` value that names a file in the cache root (10 upper-case hex characters).
bool is_cache_file_name(const std::string& cache_file);
// True for a `cache_file` value that holds a file's content instead of naming a file.
bool is_inline_content(const std::string& cache_file);

struct CacheRegistry {
  CacheRegistry() = default;
  ~CacheRegistry();  // stops and joins the trimmer
  CacheRegistry(const CacheRegistry&) = delete;
  CacheRegistry& operator=(const CacheRegistry&) = delete;

  std::mutex mutex;  // the two maps
  std::map<std::string, std::shared_ptr<CacheFD>> by_path;
  std::map<int, std::shared_ptr<CacheFD>> by_fd;
  // Descriptors whose name was unlinked while they were open: they serve their handles until the last close.
  std::set<int> unlinked;

  std::mutex pending_mutex;
  std::map<std::string, bool*> pending_uploads;  // cache-file name -> cancel flag of the running transfer
  std::map<std::string, int> running;            // cache-file name -> transfers registered and not yet done

  std::mutex memo_mutex;
  int64_t memo_time_ms = -1;  // steady clock
  int64_t memo_bytes = 0;

  std::mutex watch_mutex;
  std::condition_variable watch_cv;
  bool stopping = false;  // under watch_mutex
  std::thread watch;
};
