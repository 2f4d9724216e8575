// The pieces a streaming download is cut into: `ChunkQueue`, the byte pipe between the transfer that
// receives a file and the readers that consume it, `DownloadBlock`, one 1 MiB piece of the file, and
// `BlockCache`, the last few blocks of one stream kept for re-reads.
//
// Thread-safety: every member of `ChunkQueue` and `BlockCache` may be called from any thread; each holds
// its own mutex for the length of one call. A `DownloadBlock` is written once by the reader that cuts
// it and read-only afterwards.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/clock.h"

inline constexpr uint64_t kDownloadBlockSize = 1'048'576;

// One producer (the transfer) appends, one consumer at a time reads. Waiters on either side are woken
// by every change (`append`, `read`, `clear`) and by `notify_all` (the owner's flags changed).
class ChunkQueue {
 public:
  // Appends a copy of `length` bytes. Throws std::bad_alloc when memory is short (nothing appended).
  void append(const char* bytes, size_t length);
  // Moves up to `n` bytes from the front into `buffer`; the count moved.
  size_t read(char* buffer, size_t n);
  // The front `n` bytes as one buffer of kDownloadBlockSize bytes, without copying, when they are
  // exactly the front chunk (the queue fills chunks of that size, so a stream that starts on a block
  // boundary yields whole blocks); nullptr otherwise (nothing taken).
  std::unique_ptr<char[]> take_chunk(size_t n);
  // Bytes queued and not read yet.
  uint64_t count() const;
  // Drops every queued byte and frees the memory.
  void clear();
  // Wakes every waiter (after a flag that a waiter's predicate reads has changed).
  void notify_all();
  // Bytes queued, for predicates (REQUIRES: the queue's mutex, held while a predicate runs).
  uint64_t count_locked() const { return count_; }
  // Waits until `pred()` holds, without a time limit (the queue's mutex is held while `pred` runs).
  template <class Pred>
  void wait(Pred pred) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, pred);
  }
  // Waits up to `d` (through the process clock) until `pred()` holds; the queue's mutex is held while
  // `pred` runs. Returns pred().
  template <class Pred>
  bool wait_for(std::chrono::nanoseconds d, Pred pred) {
    std::unique_lock lock(mutex_);
    return platform::wait_for(changed_, lock, d, pred);
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  struct Chunk {
    std::unique_ptr<char[]> data;  // kDownloadBlockSize bytes
    size_t size = 0;
  };
  std::deque<Chunk> chunks_;
  size_t front_offset_ = 0;  // bytes of the front chunk already read
  uint64_t count_ = 0;
};

struct DownloadBlock {
  DownloadBlock();
  // Takes `data` (kDownloadBlockSize bytes).
  explicit DownloadBlock(std::unique_ptr<char[]> data) : data(std::move(data)) {}
  std::unique_ptr<char[]> data;  // kDownloadBlockSize bytes
  uint64_t length = 0;           // valid bytes
  uint64_t index = 0;            // file offset / kDownloadBlockSize
};

// Least-recently-used cache of blocks by index.
class BlockCache {
 public:
  explicit BlockCache(size_t capacity) : capacity_(capacity) {}

  bool exists(uint64_t index) const;
  // Makes the entry the most recently used and returns it; throws std::range_error
  // "There is no such key in cache" when absent.
  std::shared_ptr<DownloadBlock> get(uint64_t index);
  // The same in one locking, without the throw: nullptr when absent.
  std::shared_ptr<DownloadBlock> try_get(uint64_t index);
  // Inserts (replacing an entry of the same index) as the most recently used; evicts the least
  // recently used entry beyond the capacity.
  void put(uint64_t index, std::shared_ptr<DownloadBlock> block);
  size_t size() const;
  size_t capacity() const { return capacity_; }

 private:
  using Entry = std::pair<uint64_t, std::shared_ptr<DownloadBlock>>;
  mutable std::recursive_mutex mutex_;
  std::list<Entry> entries_;  // most recently used first
  std::unordered_map<uint64_t, std::list<Entry>::iterator> positions_;
  const size_t capacity_;
};
