// The stand-in driver's side of cache mode 2: file data held in pages of the driver library's memory
// cache. The driver asks the library's commit thread for pages (and gives them back) through the request
// page and the two events of the descriptor it received with the mode-2 request; reads whose bytes are
// all held are answered from those pages without a request to the library.
//
// Nothing the library hands over is trusted: the descriptor is copied in and checked, every address it
// answers must be committed memory of one of its reservations, and every access to its memory is a
// checked copy, so a library that misbehaves costs the cache, never the process.
//
// No stale bytes: a file's bytes are dropped when it changes through the driver (between `begin_change`
// and `end_change` none are kept), when its attributes are seen to differ from those its bytes were kept
// under, and when its folder is reported changed. A read presents the ticket it took before its request,
// so bytes read across a change are never kept.
// Thread-safe. Lock order: the cache lock, then the process-wide lock of the commit protocol.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "platform/win32_objects.h"

namespace kernel {

class MemoryCache {
 public:
  static constexpr uint32_t kChunk = 64 * 1024;  // bytes asked for with each commit

  // Takes the descriptor whose address (8 bytes) came with the mode-2 request; ERROR_INVALID_PARAMETER
  // when it is unreadable, its events are not two distinct auto-reset events, its size is not whole
  // pages or its request page is not committed memory.
  static win32::DWORD attach(const void* in, win32::DWORD in_size, std::shared_ptr<MemoryCache>* cache);
  ~MemoryCache();
  MemoryCache(const MemoryCache&) = delete;
  MemoryCache& operator=(const MemoryCache&) = delete;

  // Gives every page back to the library; the cache holds and takes nothing afterwards.
  void release();

  // Copies [offset, offset + count) of the file at `path` (a driver path) into `out` when it is all held.
  bool read(const std::u16string& path, int64_t offset, uint32_t count, uint8_t* out);
  // Taken before a read request; `fill` keeps the bytes it brought only when nothing changed meanwhile.
  uint64_t ticket(const std::u16string& path);
  void fill(const std::u16string& path, uint64_t ticket, int64_t offset, const uint8_t* data, uint32_t count);
  // The file's attributes as the file system just answered them.
  void observe(const std::u16string& path, int64_t size, int64_t write_time);
  void begin_change(const std::u16string& path);
  void end_change(const std::u16string& path);
  // Drops the file at `path` and everything below it.
  void drop_below(const std::u16string& path);

  // For tests.
  uint64_t range_size() const { return range_size_; }
  size_t chunks() const;
  bool broken() const;

 private:
  MemoryCache() = default;
  struct Chunk {
    uint8_t* pages = nullptr;
    uint32_t filled = 0;  // bytes held from the chunk's start
  };
  struct File {
    uint64_t generation = 0;  // changes whenever its bytes are dropped
    int changing = 0;
    bool stamped = false;  // whether the attributes below are known
    int64_t size = 0, write_time = 0;
    std::map<int64_t, Chunk> chunks;  // by index
    uint64_t last_fill = 0;
  };

  // REQUIRES: mu_ held exclusively, for all of these.
  File& file_locked(const std::u16string& path);
  void drop_locked(File& f);
  uint8_t* commit_locked(const std::u16string& keep);
  bool evict_locked(const std::u16string& keep);
  bool exchange_locked(uint32_t operation, uint32_t size, uint64_t* address);

  win32::HANDLE request_ = nullptr;     // our own handles to the library's events
  win32::HANDLE completion_ = nullptr;
  uint8_t* page_ = nullptr;
  uint64_t range_size_ = 0;
  size_t page_size_ = 4096;

  mutable std::shared_mutex mu_;
  std::map<std::u16string, File> files_;
  uint64_t next_generation_ = 1;
  uint64_t fill_clock_ = 0;
  size_t chunks_ = 0;
  bool released_ = false;
  bool broken_ = false;  // the library stopped answering or answered nonsense: no more requests
};

}  // namespace kernel
