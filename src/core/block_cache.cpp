#include "core/block_cache.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

void ChunkQueue::append(const char* bytes, size_t length) {
  bool completed = false;
  {
    std::lock_guard lock(mutex_);
    // Every chunk the bytes need is allocated before anything changes, so a failure appends nothing.
    const size_t room = chunks_.empty() ? 0 : kDownloadBlockSize - chunks_.back().size;
    std::vector<Chunk> fresh;
    if (length > room) {
      const size_t needed = (length - room + kDownloadBlockSize - 1) / kDownloadBlockSize;
      fresh.reserve(needed);
      for (size_t i = 0; i < needed; ++i) fresh.push_back({std::make_unique_for_overwrite<char[]>(kDownloadBlockSize), 0});
    }
    size_t next_fresh = 0;
    count_ += length;
    while (length > 0) {
      if (chunks_.empty() || chunks_.back().size == kDownloadBlockSize) chunks_.push_back(std::move(fresh[next_fresh++]));
      Chunk& back = chunks_.back();
      const size_t k = std::min(length, kDownloadBlockSize - back.size);
      std::memcpy(back.data.get() + back.size, bytes, k);
      back.size += k;
      bytes += k;
      length -= k;
      completed = completed || back.size == kDownloadBlockSize;
    }
  }
  // Readers wait for whole blocks (or the transfer's end, which wakes them itself).
  if (completed) changed_.notify_all();
}

size_t ChunkQueue::read(char* buffer, size_t n) {
  size_t sum = 0;
  {
    std::lock_guard lock(mutex_);
    while (sum < n && !chunks_.empty()) {
      Chunk& front = chunks_.front();
      const size_t k = std::min(front.size - front_offset_, n - sum);
      if (k == 0) break;  // the front chunk is the one being filled and has nothing more yet
      std::memcpy(buffer + sum, front.data.get() + front_offset_, k);
      sum += k;
      front_offset_ += k;
      if (front_offset_ == kDownloadBlockSize) {
        chunks_.pop_front();
        front_offset_ = 0;
      }
    }
    count_ -= sum;
  }
  changed_.notify_all();  // a throttled producer may go on
  return sum;
}

std::unique_ptr<char[]> ChunkQueue::take_chunk(size_t n) {
  std::unique_ptr<char[]> data;
  {
    std::lock_guard lock(mutex_);
    if (chunks_.empty() || front_offset_ != 0 || chunks_.front().size != n) return nullptr;
    data = std::move(chunks_.front().data);
    chunks_.pop_front();
    count_ -= n;
  }
  changed_.notify_all();
  return data;
}

uint64_t ChunkQueue::count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

void ChunkQueue::clear() {
  {
    std::lock_guard lock(mutex_);
    std::deque<Chunk>().swap(chunks_);
    front_offset_ = 0;
    count_ = 0;
  }
  changed_.notify_all();
}

void ChunkQueue::notify_all() {
  // Taking the mutex orders the flag change before any waiter's next look at its predicate.
  { std::lock_guard lock(mutex_); }
  changed_.notify_all();
}

DownloadBlock::DownloadBlock() : data(std::make_unique_for_overwrite<char[]>(kDownloadBlockSize)) {}

bool BlockCache::exists(uint64_t index) const {
  std::lock_guard lock(mutex_);
  return positions_.contains(index);
}

std::shared_ptr<DownloadBlock> BlockCache::get(uint64_t index) {
  std::shared_ptr<DownloadBlock> block = try_get(index);
  if (!block) throw std::range_error("There is no such key in cache");
  return block;
}

std::shared_ptr<DownloadBlock> BlockCache::try_get(uint64_t index) {
  std::lock_guard lock(mutex_);
  auto it = positions_.find(index);
  if (it == positions_.end()) return nullptr;
  entries_.splice(entries_.begin(), entries_, it->second);
  return it->second->second;
}

void BlockCache::put(uint64_t index, std::shared_ptr<DownloadBlock> block) {
  std::lock_guard lock(mutex_);
  if (auto it = positions_.find(index); it != positions_.end()) {
    entries_.erase(it->second);
    positions_.erase(it);
  }
  entries_.emplace_front(index, std::move(block));
  positions_[index] = entries_.begin();
  if (positions_.size() > capacity_) {
    positions_.erase(entries_.back().first);
    entries_.pop_back();
  }
}

size_t BlockCache::size() const {
  std::lock_guard lock(mutex_);
  return positions_.size();
}
