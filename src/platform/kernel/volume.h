// A mounted volume of the stand-in kernel driver: its request queue and the channels that the driver
// library's workers fetch requests from.
//
// Producers (the injector, and later the FUSE front-end) `submit` a `Request` and `wait` for it; workers
// fetch it with the fetch-and-complete exchange and hand its result back with their next fetch. Requests
// are reference-counted, so a completion that arrives after its producer gave up is harmless. A request
// may be submitted again once its wait returned; each submission is a new round, and a completion still
// owed to an earlier round (one that timed out) is discarded.
// Thread-safe; the volume lock is never held while a producer's or worker's callback runs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/kernel/wire.h"
#include "platform/win32_objects.h"

namespace kernel {

using win32::DWORD;
class MemoryCache;

// Who issued a request: becomes the requestor token and the originator ids.
struct Identity {
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t pid = 0;
  uint32_t tid = 0;
};
Identity current_identity();

class Request {
 public:
  Request();
  uint8_t record[kRecordSize];
  Identity who;

  // A buffer owned by the request; its address goes into the record at `record_offset`. Zeroed unless
  // `zeroed` is false (a buffer the library fills and of which only the part it reports is read).
  uint8_t* attach(size_t record_offset, size_t size, bool zeroed = true);
  uint8_t* attach(size_t record_offset, const void* data, size_t size);
  // Puts the caller's `data` into the record without a copy: only for a producer that waits for the
  // request's completion without a deadline, so that no worker can still read it after the wait.
  void point(size_t record_offset, const void* data);
  template <class T>
  T get(size_t offset) const { return load<T>(record, offset); }
  template <class T>
  void set(size_t offset, T v) { store<T>(record, offset, v); }

  // Filled when the request completes (guarded by the volume lock until then); reset by each submission.
  DWORD result = 0;
  std::atomic<bool> done{false};
  std::condition_variable done_cv;  // with the volume lock: its producer waits here for `done`
  bool abandoned = false;
  int extensions = 0;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  uint64_t round = 0;  // submissions so far; a worker completes only the round it fetched

  // What the request's record refers to and must outlive it: released with the request itself, once
  // neither its producer nor the queue nor a worker serving it (a late one too) holds it.
  std::vector<std::shared_ptr<void>> keep_alive;

 private:
  std::vector<std::unique_ptr<uint8_t[]>> buffers_;
};

class Volume : public std::enable_shared_from_this<Volume> {
 public:
  Volume(uint32_t storage_id, const uint8_t* mount_request, std::shared_ptr<win32::EventObject> termination);
  ~Volume();

  // The mount request as the library sent it.
  uint32_t timeout_ms() const { return timeout_ms_; }
  uint32_t flags() const { return flags_; }
  uint16_t longest_name_bytes() const { return longest_name_; }
  std::u16string fs_name() const { return fs_name_; }
  uint32_t min_workers() const;
  uint32_t storage_id() const { return storage_id_; }

  // Queues `r`; with `timeout`, the request gives up ERROR_TIMEOUT when not completed in time (each
  // time-out extension the worker asks for pushes the deadline).
  void submit(const std::shared_ptr<Request>& r, std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // Waits for `r`: its result, ERROR_TIMEOUT past its deadline, ERROR_OPERATION_ABORTED when the volume ends.
  DWORD wait(const std::shared_ptr<Request>& r);
  DWORD call(const std::shared_ptr<Request>& r, std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    submit(r, timeout);
    return wait(r);
  }
  // Like `call` without a deadline, but the library serves `r` on this very thread when it registered to
  // (no handoff to a worker and back); queued for the workers otherwise. The producer waits either way,
  // and requests of different producers run side by side either way, so nothing but the thread differs.
  DWORD call_here(const std::shared_ptr<Request>& r);

  // Ends the volume: queued requests fail, fetches fail, and the termination event is signalled once no
  // worker channel is left.
  void close();
  bool closed() const;
  bool live() const;        // mount completed and not closed
  size_t live_workers() const;
  size_t queued() const;

  // Handles the stand-in gives out for the channel and the mount completion.
  win32::HANDLE open_channel();
  win32::HANDLE open_completion();

  // The cache mode the library selected (0 none, 1 the driver's own, 2 its memory cache) and, in mode 2,
  // the memory cache; set by the driver as the mode changes.
  void set_cache(uint32_t mode, std::shared_ptr<MemoryCache> cache);
  uint32_t cache_mode() const;
  std::shared_ptr<MemoryCache> memory_cache() const;

  // Open handles of the file-system layer (checked by FSCTL_LOCK_VOLUME).
  std::atomic<int> open_handles{0};
  // Fault hook: answer the mount completion with ERROR_RETRY this many times.
  static std::atomic<int> complete_mount_retries;

 private:
  class Channel;
  class Completion;
  class WorkerChannel;
  class InlineChannel;
  friend class WorkerChannel;
  friend class InlineChannel;

  DWORD fetch(std::shared_ptr<Request>& in_flight, uint64_t& round, uint8_t* block);
  void drop_in_flight_locked(const std::shared_ptr<Request>& r);
  void worker_gone();
  void signal_if_ended_locked();

  const uint32_t storage_id_;
  uint32_t timeout_ms_ = 0;
  uint32_t flags_ = 0;
  uint16_t longest_name_ = 0;
  std::u16string fs_name_;
  std::shared_ptr<win32::EventObject> termination_;

  mutable std::mutex cache_mu_;  // a leaf lock: the two below
  uint32_t cache_mode_ = 0;
  std::shared_ptr<MemoryCache> memory_cache_;

  mutable std::mutex mu_;
  // Workers wait here for queued requests; a caller waits on its own request's variable, so that a
  // completion wakes its caller alone. Before either sleeps it watches for a moment without the lock
  // (watch.h): a worker that just answered, for the next request; a caller, for its answer.
  std::condition_variable work_cv_;
  std::deque<std::shared_ptr<Request>> queue_;
  size_t watching_ = 0;                   // workers watching for a request, not asleep
  std::atomic<uint64_t> submissions_{0};  // what they watch
  std::vector<std::shared_ptr<Request>> in_flight_;  // fetched, not completed
  bool closed_ = false;
  bool live_ = false;
  uint32_t min_workers_ = 0;
  size_t live_workers_ = 0;
  // The library's inline server (IOCTL_CHANNEL_SERVE_INLINE) and the requests it is serving now. The
  // workers' fetches fail on a closed volume only once none is left, so that the library, which tears
  // down when its last worker ends, never does so under a request still being served.
  InlineServe inline_serve_ = nullptr;
  void* inline_context_ = nullptr;
  size_t inline_serving_ = 0;
};

}  // namespace kernel
