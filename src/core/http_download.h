// Streaming downloads of HTTP backends. Per path an `HTTPConnection` keeps one open transfer, an
// `HTTPDownloadHandle`: a GET from a block boundary onward, run on a worker of the connection's
// transfer pool, whose bytes wait in the handle's `ChunkQueue`. `HTTPConnection::download` cuts them
// into 1 MiB blocks and keeps the last six in the handle's `BlockCache`, so a sequential read costs one
// request per file and re-reads of nearby data are served from memory.
//
// The transfer holds at most about 30 MB that no reader took yet; beyond that it waits (without a
// timer) until a reader takes bytes or the handle is closed. Closing a handle (`close_handle`) cancels
// its transfer: the next write, or libcurl's progress check within about a second, aborts it and gives
// the worker back.
//
// Thread-safety: the flags are atomics; every change of them wakes the queue's waiters. Readers that cut
// blocks from one handle's stream hold its `read_mutex`, so concurrent readers of one path never take
// each other's bytes; readers of blocks already cut take no lock but the cache's.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/block_cache.h"

class CurlLease;
class HTTPConnection;
class HTTPTransfer;
struct HTTPConnectionResponse;

// Bytes a transfer may keep queued before it waits for its reader.
inline constexpr uint64_t kDownloadQueueLimit = 30'000'000;
// Blocks kept per handle.
inline constexpr size_t kDownloadCacheBlocks = 6;

class HTTPDownloadHandle {
 public:
  // `state` values.
  static constexpr int32_t kStarted = 0;
  static constexpr int32_t kCreated = 1;
  static constexpr int32_t kFailed = 2;

  HTTPDownloadHandle(uint64_t start_offset, std::shared_ptr<CurlLease> lease, std::string path);

  // Sets `cancelled`, drops the queued bytes and wakes every waiter.
  void cancel();
  // Marks a transfer that never ran (or ended): `status` (when none came yet), failed, finished.
  void fail_unstarted(int32_t status);
  // Wakes every waiter after a flag changed.
  void notify() { queue.notify_all(); }

  const std::string path;
  std::atomic<uint64_t> stream_position;  // file offset of the next byte the queue yields
  const uint64_t start_offset;
  ChunkQueue queue;
  std::shared_ptr<CurlLease> lease;  // the easy handle, shared with the request
  // HTTP status of the reply (0 until its first data or its end); 600 when the transfer failed before
  // any reply. A transfer cut after its reply began keeps the reply's status and is marked failed.
  std::atomic<int32_t> status{0};
  std::atomic<int32_t> state{kCreated};
  std::atomic<int32_t> cancelled{0};
  std::atomic<int32_t> finished{0};
  // Set when a worker began the transfer (until then it waits in the pool's queue).
  std::atomic<int32_t> running{0};
  // Set when the transfer failed in transport (cut, refused), as opposed to an HTTP refusal: a reader
  // may ask again from where the stream stands.
  std::atomic<int32_t> transport_failed{0};
  const std::unique_ptr<BlockCache> block_cache;
  // Held by the reader that cuts blocks from this stream (and while it moves the stream elsewhere).
  std::mutex read_mutex;

  // The connection's login count when the transfer was sent (to renew refused credentials once).
  std::atomic<uint64_t> login_generation{0};

  // ---- Transfer side (the worker's thread only)
  // Bytes still to drop from the front of the body: a server that ignored the Range header sends the
  // file from its start.
  uint64_t skip = 0;
  bool range_checked = false;
  int64_t content_range_start = -1;  // from "Content-Range", when the reply had one
};

// The libcurl write callback of a streaming transfer (user data: the handle).
size_t write_to_download_handle(char* data, size_t size, size_t count, void* handle);

// Runs a prepared streaming request (its request carries the download handle) on `connection`'s
// transfer pool and returns at once; the transfer keeps `transfer` until it ends. Called by `_perform`.
HTTPConnectionResponse queue_download_transfer(HTTPConnection& connection, std::unique_ptr<HTTPTransfer> transfer);
