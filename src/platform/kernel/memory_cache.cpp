#include "platform/kernel/memory_cache.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "platform/kernel/wire.h"

namespace kernel {

using namespace win32;

namespace {

// Every volume in mode 2 talks through the library's one request page.
std::mutex g_protocol_mu;

// How long the library's commit thread may take to answer; past it the cache is given up.
constexpr DWORD kAnswerMs = 10000;

bool below(const std::u16string& path, const std::u16string& folder) {
  if (folder == u"\\") return true;
  return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                            path[folder.size()] == u'\\');
}

}  // namespace

DWORD MemoryCache::attach(const void* in, DWORD in_size, std::shared_ptr<MemoryCache>* cache) {
  if (!in || in_size != 8) return ERROR_INVALID_PARAMETER;
  const auto address = load<uint64_t>(in, 0);
  uint8_t raw[kCacheDescriptorSize];
  if (address == 0 || !copy_from_process(raw, reinterpret_cast<const void*>(static_cast<uintptr_t>(address)), sizeof raw)) {
    return ERROR_INVALID_PARAMETER;
  }
  auto handle = [&](size_t offset) { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(load<uint64_t>(raw, offset))); };
  auto request = object_as<EventObject>(handle(kCacheRequestEvent));
  auto completion = object_as<EventObject>(handle(kCacheCompletionEvent));
  if (!request || !completion || request == completion || request->manual_reset() || completion->manual_reset()) {
    return ERROR_INVALID_PARAMETER;
  }
  const auto page_size = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const auto range = load<uint64_t>(raw, kCacheRangeSize);
  auto* page = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(load<uint64_t>(raw, kCachePage)));
  if (range == 0 || range % page_size != 0 || reinterpret_cast<uintptr_t>(page) % page_size != 0 ||
      !committed_range(page, page_size)) {
    return ERROR_INVALID_PARAMETER;
  }
  std::shared_ptr<MemoryCache> c(new MemoryCache);
  c->request_ = insert_handle(request);
  c->completion_ = insert_handle(completion);
  c->page_ = page;
  c->range_size_ = range;
  c->page_size_ = page_size;
  *cache = std::move(c);
  return ERROR_SUCCESS;
}

MemoryCache::~MemoryCache() {
  CloseHandle(request_);
  CloseHandle(completion_);
}

bool MemoryCache::exchange_locked(uint32_t operation, uint32_t size, uint64_t* address) {
  if (broken_ || released_) return false;
  std::lock_guard protocol(g_protocol_mu);
  uint8_t request[kCacheRequestSize];
  store<uint32_t>(request, 0, operation);
  store<uint32_t>(request, 4, size);
  store<uint64_t>(request, 8, *address);
  if (!copy_to_process(page_, request, sizeof request)) {
    broken_ = true;
    return false;
  }
  SetEvent(request_);
  if (WaitForSingleObject(completion_, kAnswerMs) != WAIT_OBJECT_0 ||
      !copy_from_process(request, page_, sizeof request)) {
    broken_ = true;  // an answer that comes later would be taken for the next request's
    return false;
  }
  *address = load<uint64_t>(request, 8);
  return true;
}

uint8_t* MemoryCache::commit_locked(const std::u16string& keep) {
  while (true) {
    uint64_t address = 0;
    if (!exchange_locked(kCacheCommit, kChunk, &address)) return nullptr;
    if (address != 0) {
      auto* pages = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address));
      if (address % page_size_ != 0 || !committed_range(pages, kChunk)) {
        broken_ = true;  // not pages it could have given: nothing of it is touched
        return nullptr;
      }
      ++chunks_;
      return pages;
    }
    if (!evict_locked(keep)) return nullptr;  // the range is full of the file being filled
  }
}

bool MemoryCache::evict_locked(const std::u16string& keep) {
  File* oldest = nullptr;
  for (auto& [path, f] : files_) {
    if (path != keep && !f.chunks.empty() && (!oldest || f.last_fill < oldest->last_fill)) oldest = &f;
  }
  if (!oldest) return false;
  drop_locked(*oldest);
  return true;
}

void MemoryCache::drop_locked(File& f) {
  for (auto& [index, chunk] : f.chunks) {
    uint64_t address = reinterpret_cast<uintptr_t>(chunk.pages);
    exchange_locked(kCacheDecommit, kChunk, &address);
    --chunks_;
  }
  f.chunks.clear();
  f.generation = next_generation_++;
}

MemoryCache::File& MemoryCache::file_locked(const std::u16string& path) {
  auto [it, added] = files_.try_emplace(path);
  if (added) it->second.generation = next_generation_++;
  return it->second;
}

void MemoryCache::release() {
  std::unique_lock lock(mu_);
  for (auto& [path, f] : files_) drop_locked(f);
  files_.clear();
  released_ = true;
}

bool MemoryCache::read(const std::u16string& path, int64_t offset, uint32_t count, uint8_t* out) {
  if (count == 0 || offset < 0) return false;
  std::shared_lock lock(mu_);
  auto it = files_.find(path);
  if (released_ || it == files_.end() || !it->second.stamped || it->second.changing > 0) return false;
  const File& f = it->second;
  int64_t pos = offset;
  const int64_t end = offset + count;
  while (pos < end) {
    auto c = f.chunks.find(pos / kChunk);
    const auto in = static_cast<uint32_t>(pos % kChunk);
    const auto n = static_cast<uint32_t>(std::min<int64_t>(end - pos, kChunk - in));
    if (c == f.chunks.end() || c->second.filled < in + n) return false;
    if (!copy_from_process(out + (pos - offset), c->second.pages + in, n)) return false;
    pos += n;
  }
  return true;
}

uint64_t MemoryCache::ticket(const std::u16string& path) {
  std::shared_lock lock(mu_);
  auto it = files_.find(path);
  return it == files_.end() ? 0 : it->second.generation;
}

void MemoryCache::fill(const std::u16string& path, uint64_t ticket, int64_t offset, const uint8_t* data, uint32_t count) {
  if (count == 0 || offset < 0) return;
  std::unique_lock lock(mu_);
  auto it = files_.find(path);
  if (released_ || broken_ || it == files_.end()) return;
  File& f = it->second;
  if (f.generation != ticket || f.changing > 0 || !f.stamped) return;
  int64_t pos = offset;
  const int64_t end = offset + count;
  while (pos < end) {
    const int64_t index = pos / kChunk;
    const auto in = static_cast<uint32_t>(pos % kChunk);
    auto c = f.chunks.find(index);
    if (c == f.chunks.end()) {
      if (in != 0) return;  // bytes are held from a chunk's start on, without gaps
      uint8_t* pages = commit_locked(path);
      if (!pages) return;
      c = f.chunks.emplace(index, Chunk{pages, 0}).first;
    }
    if (in > c->second.filled) return;
    const auto n = static_cast<uint32_t>(std::min<int64_t>(end - pos, kChunk - in));
    if (!copy_to_process(c->second.pages + in, data + (pos - offset), n)) {
      broken_ = true;
      drop_locked(f);
      return;
    }
    c->second.filled = std::max(c->second.filled, in + n);
    pos += n;
  }
  f.last_fill = ++fill_clock_;
}

void MemoryCache::observe(const std::u16string& path, int64_t size, int64_t write_time) {
  std::unique_lock lock(mu_);
  if (released_) return;
  File& f = file_locked(path);
  if (f.stamped && (f.size != size || f.write_time != write_time)) drop_locked(f);
  f.stamped = true;
  f.size = size;
  f.write_time = write_time;
}

void MemoryCache::begin_change(const std::u16string& path) {
  std::unique_lock lock(mu_);
  if (released_) return;
  File& f = file_locked(path);
  ++f.changing;
  drop_locked(f);
  f.stamped = false;
}

void MemoryCache::end_change(const std::u16string& path) {
  std::unique_lock lock(mu_);
  auto it = files_.find(path);
  if (it == files_.end()) return;
  File& f = it->second;
  if (f.changing > 0) --f.changing;
  // What a read brought while the change ran may be either side of it.
  drop_locked(f);
  f.stamped = false;
}

void MemoryCache::drop_below(const std::u16string& path) {
  std::unique_lock lock(mu_);
  for (auto it = files_.begin(); it != files_.end();) {
    if (!below(it->first, path)) {
      ++it;
      continue;
    }
    drop_locked(it->second);
    it->second.stamped = false;
    // A file in the middle of a change keeps its entry, which counts the change.
    if (it->second.changing == 0) it = files_.erase(it);
    else ++it;
  }
}

size_t MemoryCache::chunks() const {
  std::shared_lock lock(mu_);
  return chunks_;
}

bool MemoryCache::broken() const {
  std::shared_lock lock(mu_);
  return broken_;
}

}  // namespace kernel
