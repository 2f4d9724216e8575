#include "core/cache_fd.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/log.h"
#include "core/sha.h"
#include "platform/clock.h"

namespace {


constexpr int64_t kHashPiece = 131072;

}  // namespace

CacheFD::CacheFD(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

CacheFD::~CacheFD() {
  if (fd_ >= 0) ::close(fd_);
}

int CacheFD::get_fd() const { return locked_get(fd_); }

void CacheFD::set_fd(int fd) {
  std::lock_guard lock(mutex_);
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

std::string CacheFD::path() const { return locked_get(path_); }

void CacheFD::set_path(std::string path) {
  std::lock_guard lock(mutex_);
  path_ = std::move(path);
}

int CacheFD::add_open(int delta) {
  std::lock_guard lock(mutex_);
  open_count_ += delta;
  // A tailing upload holds one open of its own: once it is the only one left, no writer remains.
  if (tailing_ && open_count_ <= 1 && !done_writing_) {
    done_writing_ = 1;
    more_cv_.notify_all();
  }
  return open_count_;
}

int CacheFD::open_count() const { return locked_get(open_count_); }

int64_t CacheFD::file_size() const {
  std::unique_lock lock(mutex_);
  if (memory_) return static_cast<int64_t>(memory_->size());
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return 0;
  return st.st_size;
}

int64_t CacheFD::pread(char* buffer, int64_t length, int64_t offset) const {
  if (length <= 0) return 0;
  std::shared_ptr<const std::string> memory;
  int fd;
  {
    std::lock_guard lock(mutex_);
    memory = memory_;
    fd = fd_;
  }
  if (memory) {
    const int64_t size = static_cast<int64_t>(memory->size());
    if (offset >= size) return 0;
    const int64_t n = std::min(length, size - offset);
    std::memcpy(buffer, memory->data() + offset, static_cast<size_t>(n));
    return n;
  }
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  int64_t total = 0;
  while (total < length) {
    ssize_t r = ::pread(fd, buffer + total, static_cast<size_t>(length - total), offset + total);
    if (r < 0) {
      if (errno == EINTR) continue;
      return total > 0 ? total : -1;
    }
    if (r == 0) break;
    total += r;
  }
  return total;
}

int64_t CacheFD::pwrite(const char* buffer, int64_t length, int64_t offset) {
  if (length < 0 || offset < 0) {
    errno = EINVAL;
    return -1;
  }
  const int fd = get_fd();
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  int64_t total = 0;
  while (total < length) {
    ssize_t w = ::pwrite(fd, buffer + total, static_cast<size_t>(length - total), offset + total);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (total == 0) return -1;
      break;
    }
    total += w;
  }
  std::lock_guard lock(mutex_);
  bytes_present_ = std::max(bytes_present_, offset + total);
  generation_.fetch_add(1);
  more_cv_.notify_all();
  return total;
}

int CacheFD::truncate(int64_t length) {
  const int fd = get_fd();
  if (fd < 0) return -EBADF;
  if (::ftruncate(fd, length) != 0) return -errno;
  std::lock_guard lock(mutex_);
  bytes_present_ = length;
  generation_.fetch_add(1);
  more_cv_.notify_all();
  return 0;
}

int64_t CacheFD::bytes_present() const { return locked_get(bytes_present_); }

void CacheFD::set_bytes_present(int64_t n) {
  std::lock_guard lock(mutex_);
  bytes_present_ = n;
  more_cv_.notify_all();
}

int64_t CacheFD::mtime() const { return locked_get(mtime_); }

void CacheFD::set_mtime(int64_t t) { locked_set(mtime_, t); }

int64_t CacheFD::read_position() const { return locked_get(read_position_); }

void CacheFD::set_position(int64_t p) { locked_set(read_position_, p); }

int CacheFD::uploading() const { return locked_get(uploading_); }

void CacheFD::set_uploading(int value) {
  std::lock_guard lock(mutex_);
  uploading_ = value;
  if (value != 0) more_cv_.notify_all();  // a writer held back for the upload goes on
}

bool CacheFD::wait_uploading(std::chrono::nanoseconds d) {
  std::unique_lock lock(mutex_);
  return platform::interruptible_sleep(more_cv_, lock, d, [&] { return uploading_ != 0; });
}

int CacheFD::upload_failed() const { return locked_get(upload_failed_); }

void CacheFD::set_failed(int value) { locked_set(upload_failed_, value); }

void CacheFD::set_memory_buffer(std::shared_ptr<const std::string> content) {
  std::lock_guard lock(mutex_);
  memory_ = std::move(content);
  if (memory_) bytes_present_ = static_cast<int64_t>(memory_->size());
}

void CacheFD::attach_tail() {
  std::lock_guard lock(mutex_);
  tailing_ = 1;
  uploading_ = 1;
  done_writing_ = open_count_ <= 1 ? 1 : 0;
  more_cv_.notify_all();
}

void CacheFD::detach_tail() {
  std::lock_guard lock(mutex_);
  tailing_ = 0;
  more_cv_.notify_all();
}

bool CacheFD::has_queue() const {
  std::lock_guard lock(mutex_);
  return tailing_ != 0;
}

void CacheFD::set_done_writing(int value) {
  std::lock_guard lock(mutex_);
  done_writing_ = value;
  more_cv_.notify_all();
}

int CacheFD::done_writing() const { return locked_get(done_writing_); }

bool CacheFD::more_may_come() const {
  std::lock_guard lock(mutex_);
  return tailing_ && !done_writing_;
}

void CacheFD::wait_for_more(const bool* cancel, int max_ms) {
  std::unique_lock lock(mutex_);
  const uint64_t seen = generation_.load();
  // Short steps so that a cancel (a plain flag the canceller sets) is noticed quickly.
  const auto deadline = platform::steady_now() + std::chrono::milliseconds(max_ms);
  while (platform::steady_now() < deadline) {
    if (platform::wait_for(more_cv_, lock, std::chrono::milliseconds(10), [&] {
          return generation_.load() != seen || !tailing_ || done_writing_ || (cancel != nullptr && *cancel);
        })) {
      return;
    }
  }
}

int64_t CacheFD::queued_bytes() const {
  std::lock_guard lock(mutex_);
  return tailing_ ? std::max<int64_t>(0, bytes_present_ - read_position_) : 0;
}

int64_t CacheFD::read_queued(char* buffer, int64_t n) {
  const int64_t position = read_position();
  const int64_t k = read_at(position, buffer, n);
  if (k > 0) {
    std::lock_guard lock(mutex_);
    read_position_ = position + k;
  }
  return k;
}

int64_t CacheFD::read_at(int64_t offset, char* buffer, int64_t length) const {
  const int64_t present = bytes_present();
  if (offset >= present || length <= 0) return 0;
  const int64_t want = std::min(length, present - offset);
  const int64_t got = pread(buffer, want, offset);
  // The file is shorter than the bytes it is known to hold: sending less would store a cut file.
  if (got == 0) {
    errno = EIO;
    return -1;
  }
  return got;
}

std::string CacheFD::sha1() const {
  const int64_t present = bytes_present();
  SHA1 digest;
  std::vector<char> piece(static_cast<size_t>(std::min(kHashPiece, std::max<int64_t>(present, 1))));
  for (int64_t offset = 0; offset < present;) {
    const int64_t got = pread(piece.data(), std::min<int64_t>(kHashPiece, present - offset), offset);
    if (got <= 0) break;
    digest.add(piece.data(), static_cast<size_t>(got));
    offset += got;
  }
  return digest.hex_digest();
}

// ---- ReadStream

ReadStream::ReadStream(std::string path, bool* cancel_flag) : cancel_flag(cancel_flag), path(std::move(path)) {}

uint64_t ReadStream::allowed(uint64_t n) const {
  if (limit == 0) return n;
  return bytes_sent >= limit ? 0 : std::min(n, limit - bytes_sent);
}

void ReadStream::begin_locked() {
  if (begun_) return;
  begun_ = true;
  original_prefix_ = prefix;
  original_suffix_ = suffix;
  if (fd) start_position_ = fd->read_position();
}

size_t ReadStream::read(char* buffer, size_t n) {
  std::lock_guard lock(mutex_);
  begin_locked();
  if (cancelled()) {
    core::http_log()->info("read cancelled");
    return CURL_READFUNC_ABORT;
  }
  if (!prefix.empty()) {
    const size_t k = std::min(n, prefix.size());
    std::memcpy(buffer, prefix.data(), k);
    prefix.erase(0, k);
    return k;
  }
  if (fd && !content_exhausted) {
    for (;;) {
      const uint64_t k = allowed(n);
      if (k == 0) break;
      const int64_t position = fd->read_position();
      const int64_t got = fd->read_at(position, buffer, static_cast<int64_t>(k));
      if (got < 0) {
        core::http_log()->error("Cannot read the cached content of %v for its upload: %v", path, std::strerror(errno));
        return CURL_READFUNC_ABORT;
      }
      if (got > 0) {
        fd->set_position(position + got);
        fd->set_uploading(1);
        bytes_sent += static_cast<uint64_t>(got);
        return static_cast<size_t>(got);
      }
      if (!fd->more_may_come()) {
        if (fd->has_queue()) core::info_log()->info("Breaking because donewriting");
        break;
      }
      fd->wait_for_more(cancel_flag);
      if (cancelled()) {
        core::http_log()->info("read cancelled");
        return CURL_READFUNC_ABORT;
      }
    }
    content_exhausted = true;
  }
  if (!suffix.empty()) {
    const size_t k = std::min(n, suffix.size());
    std::memcpy(buffer, suffix.data(), k);
    suffix.erase(0, k);
    core::http_log()->info("sending last part %v", bytes_sent);
    return k;
  }
  return 0;
}

int ReadStream::seek(int64_t offset, int origin) {
  std::lock_guard lock(mutex_);
  begin_locked();
  core::http_log()->info("Asking for seek at %v : %v", offset, origin);
  if (offset != 0 || origin != SEEK_SET) {
    core::http_log()->info("can't seek");
    return CURL_SEEKFUNC_CANTSEEK;
  }
  core::http_log()->info("seek ok");
  // Every content byte is still in the cache file, so the whole body can be sent again as it began.
  prefix = original_prefix_;
  suffix = original_suffix_;
  if (fd) fd->set_position(start_position_);
  bytes_sent = 0;
  content_exhausted = false;
  return CURL_SEEKFUNC_OK;
}

size_t ReadStreamCallback(char* buffer, size_t size, size_t count, void* stream) {
  return static_cast<ReadStream*>(stream)->read(buffer, size * count);
}

int ReadStreamSeekCallback(void* stream, int64_t offset, int origin) {
  return static_cast<ReadStream*>(stream)->seek(offset, origin);
}
