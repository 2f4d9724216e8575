#include "platform/kernel/volume.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "platform/clock.h"
#include "platform/kernel/memory_cache.h"
#include "platform/kernel/watch.h"

namespace kernel {

using namespace win32;

std::atomic<int> Volume::complete_mount_retries{0};

Identity current_identity() {
  return Identity{static_cast<uint32_t>(::geteuid()), static_cast<uint32_t>(::getegid()),
                  static_cast<uint32_t>(::getpid()), GetCurrentThreadId()};
}

Request::Request() { std::memset(record, 0, sizeof record); }

uint8_t* Request::attach(size_t record_offset, size_t size, bool zeroed) {
  buffers_.push_back(std::make_unique_for_overwrite<uint8_t[]>(std::max<size_t>(size, 1)));
  uint8_t* p = buffers_.back().get();
  if (zeroed) std::memset(p, 0, std::max<size_t>(size, 1));
  set<uint64_t>(record_offset, reinterpret_cast<uintptr_t>(p));
  return p;
}

uint8_t* Request::attach(size_t record_offset, const void* data, size_t size) {
  uint8_t* p = attach(record_offset, size, size == 0);
  if (size) std::memcpy(p, data, size);
  return p;
}

void Request::point(size_t record_offset, const void* data) {
  set<uint64_t>(record_offset, reinterpret_cast<uintptr_t>(data));
}

// The volume's request channel: hands out worker channels.
class Volume::Channel : public DeviceObject {
 public:
  explicit Channel(std::shared_ptr<Volume> v) : volume_(std::move(v)) {}
  ~Channel() override { volume_->close(); }  // closing the channel ends the volume
  DWORD io_control(DWORD code, void* in, DWORD in_size, void* out, DWORD out_size, DWORD* returned) override;

 private:
  std::shared_ptr<Volume> volume_;
};

class Volume::Completion : public DeviceObject {
 public:
  explicit Completion(std::shared_ptr<Volume> v) : volume_(std::move(v)) {}
  DWORD io_control(DWORD code, void*, DWORD, void*, DWORD, DWORD*) override {
    if (code != IOCTL_STORAGE_COMPLETE_MOUNT) return ERROR_INVALID_FUNCTION;
    int left = complete_mount_retries.load();
    while (left > 0 && !complete_mount_retries.compare_exchange_weak(left, left - 1)) {
    }
    if (left > 0) return ERROR_RETRY;
    std::lock_guard lock(volume_->mu_);
    if (volume_->closed_) return ERROR_DEVICE_NOT_CONNECTED;
    volume_->live_ = true;
    return ERROR_SUCCESS;
  }

 private:
  std::shared_ptr<Volume> volume_;
};

namespace {

// The originator requests of a channel serving a request of `who`: the same on a worker's channel and
// on the channel of requests served on their producer's thread.
DWORD originator(DWORD code, const Identity& who, void* in, DWORD in_size, void* out, DWORD out_size,
               DWORD* returned) {
  switch (code) {
    case IOCTL_CHANNEL_ORIGINATOR_THREAD: {
      if (!out || out_size < 8) return ERROR_INSUFFICIENT_BUFFER;
      store<uint64_t>(out, 0, (uint64_t{who.pid} << 32) | who.tid);
      *returned = 8;
      return ERROR_SUCCESS;
    }
    case IOCTL_CHANNEL_ORIGINATOR_NAME: {
      if (!in || in_size < 4) return ERROR_INVALID_PARAMETER;
      uint32_t pid = load<uint32_t>(in, 0);
      std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
      std::string name;
      if (!comm || !std::getline(comm, name)) return ERROR_INVALID_PARAMETER;
      std::u16string wide = to_utf16(name);
      DWORD bytes = static_cast<DWORD>(wide.size() * 2);
      if (out_size < bytes) {
        if (out && out_size >= 4) store<uint32_t>(out, 0, bytes), *returned = 4;
        return ERROR_MORE_DATA;
      }
      std::memcpy(out, wide.data(), bytes);
      *returned = bytes;
      return ERROR_SUCCESS;
    }
    default:
      return ERROR_INVALID_FUNCTION;
  }
}

// The request this thread serves through the library's inline server (Volume::call_here); null when none.
thread_local Request* t_served_here = nullptr;

}  // namespace

// One worker's channel: the fetch-and-complete exchange and the per-thread requests.
class Volume::WorkerChannel : public DeviceObject {
 public:
  explicit WorkerChannel(std::shared_ptr<Volume> v) : volume_(std::move(v)) {}
  ~WorkerChannel() override {
    if (current_) {  // a worker that vanished mid-request: its request fails
      {
        std::lock_guard lock(volume_->mu_);
        if (serving_locked()) {
          current_->result = ERROR_OPERATION_ABORTED;
          current_->done = true;
        }
        volume_->drop_in_flight_locked(current_);
      }
      current_->done_cv.notify_all();
    }
    volume_->worker_gone();
  }

  DWORD io_control(DWORD code, void* in, DWORD in_size, void* out, DWORD out_size, DWORD* returned) override {
    switch (code) {
      case IOCTL_CHANNEL_FETCH:
        if (!in || in_size < kExchangeBlockSize) return ERROR_INVALID_PARAMETER;
        return volume_->fetch(current_, round_, static_cast<uint8_t*>(in));
      case IOCTL_CHANNEL_REQUESTOR_TOKEN: {
        if (!out || out_size < 8) return ERROR_INSUFFICIENT_BUFFER;
        Identity who;
        if (!serving(&who)) return ERROR_INVALID_FUNCTION;
        HANDLE token = insert_handle(std::make_shared<TokenObject>(who.uid, who.gid, who.pid));
        store<uint64_t>(out, 0, reinterpret_cast<uintptr_t>(token));
        *returned = 8;
        return ERROR_SUCCESS;
      }
      case IOCTL_CHANNEL_EXTEND_TIMEOUT: {
        if (!in || in_size < 4) return ERROR_INVALID_PARAMETER;
        uint32_t ms = load<uint32_t>(in, 0);
        std::lock_guard lock(volume_->mu_);
        if (!serving_locked()) return ERROR_INVALID_FUNCTION;
        ++current_->extensions;
        if (current_->deadline) current_->deadline = platform::steady_now() + std::chrono::milliseconds(ms);
        current_->done_cv.notify_all();  // the caller takes up the new deadline
        return ERROR_SUCCESS;
      }
      case IOCTL_CHANNEL_ORIGINATOR_THREAD:
      case IOCTL_CHANNEL_ORIGINATOR_NAME: {
        Identity who;
        if (code == IOCTL_CHANNEL_ORIGINATOR_THREAD && !serving(&who)) return ERROR_INVALID_FUNCTION;
        return originator(code, who, in, in_size, out, out_size, returned);
      }
      default:
        return ERROR_INVALID_FUNCTION;
    }
  }

 private:
  bool serving(Identity* who) {
    std::lock_guard lock(volume_->mu_);
    if (!serving_locked()) return false;
    *who = current_->who;
    return true;
  }
  // The fetched request, unless its producer has submitted it again since.
  bool serving_locked() const { return current_ && current_->round == round_; }

  std::shared_ptr<Volume> volume_;
  std::shared_ptr<Request> current_;  // guarded by the volume lock
  uint64_t round_ = 0;                // current_'s round when fetched
};

// The channel of the library's inline server: its per-thread requests answer for the request that the
// calling thread is serving on its producer's behalf.
class Volume::InlineChannel : public DeviceObject {
 public:
  explicit InlineChannel(std::shared_ptr<Volume> v) : volume_(std::move(v)) {}
  ~InlineChannel() override {
    std::lock_guard lock(volume_->mu_);
    volume_->inline_serve_ = nullptr;
    volume_->inline_context_ = nullptr;
  }

  DWORD io_control(DWORD code, void* in, DWORD in_size, void* out, DWORD out_size, DWORD* returned) override {
    Request* r = t_served_here;
    if (!r) return ERROR_INVALID_FUNCTION;
    switch (code) {
      case IOCTL_CHANNEL_REQUESTOR_TOKEN: {
        if (!out || out_size < 8) return ERROR_INSUFFICIENT_BUFFER;
        HANDLE token = insert_handle(std::make_shared<TokenObject>(r->who.uid, r->who.gid, r->who.pid));
        store<uint64_t>(out, 0, reinterpret_cast<uintptr_t>(token));
        *returned = 8;
        return ERROR_SUCCESS;
      }
      case IOCTL_CHANNEL_EXTEND_TIMEOUT: {
        if (!in || in_size < 4) return ERROR_INVALID_PARAMETER;
        std::lock_guard lock(volume_->mu_);
        ++r->extensions;  // no deadline to push: the producer waits as long as it takes
        return ERROR_SUCCESS;
      }
      case IOCTL_CHANNEL_ORIGINATOR_THREAD:
      case IOCTL_CHANNEL_ORIGINATOR_NAME:
        return originator(code, r->who, in, in_size, out, out_size, returned);
      default:
        return ERROR_INVALID_FUNCTION;
    }
  }

 private:
  std::shared_ptr<Volume> volume_;
};

DWORD Volume::Channel::io_control(DWORD code, void* in, DWORD in_size, void* out, DWORD out_size, DWORD* returned) {
  switch (code) {
    case IOCTL_CHANNEL_MIN_WORKERS: {
      if (!in || in_size < 4) return ERROR_INVALID_PARAMETER;
      std::lock_guard lock(volume_->mu_);
      volume_->min_workers_ = load<uint32_t>(in, 0);
      return ERROR_SUCCESS;
    }
    case IOCTL_CHANNEL_NEW_WORKER: {
      if (!out || out_size < 8) return ERROR_INSUFFICIENT_BUFFER;
      {
        std::lock_guard lock(volume_->mu_);
        if (volume_->closed_) return ERROR_DEVICE_NOT_CONNECTED;
        ++volume_->live_workers_;
      }
      HANDLE h = insert_handle(std::make_shared<WorkerChannel>(volume_));
      store<uint64_t>(out, 0, reinterpret_cast<uintptr_t>(h));
      *returned = 8;
      return ERROR_SUCCESS;
    }
    case IOCTL_CHANNEL_SERVE_INLINE: {
      if (!in || in_size < 16) return ERROR_INVALID_PARAMETER;
      if (!out || out_size < 8) return ERROR_INSUFFICIENT_BUFFER;
      auto serve = reinterpret_cast<InlineServe>(static_cast<uintptr_t>(load<uint64_t>(in, 0)));
      void* context = reinterpret_cast<void*>(static_cast<uintptr_t>(load<uint64_t>(in, 8)));
      if (!serve) return ERROR_INVALID_PARAMETER;
      {
        std::lock_guard lock(volume_->mu_);
        if (volume_->closed_) return ERROR_DEVICE_NOT_CONNECTED;
        volume_->inline_serve_ = serve;
        volume_->inline_context_ = context;
      }
      // Closing this handle takes the server back.
      HANDLE h = insert_handle(std::make_shared<InlineChannel>(volume_));
      store<uint64_t>(out, 0, reinterpret_cast<uintptr_t>(h));
      *returned = 8;
      return ERROR_SUCCESS;
    }
    default:
      return ERROR_INVALID_FUNCTION;
  }
}

Volume::Volume(uint32_t storage_id, const uint8_t* mount_request, std::shared_ptr<EventObject> termination)
    : storage_id_(storage_id), termination_(std::move(termination)) {
  timeout_ms_ = load<uint32_t>(mount_request, 0);
  longest_name_ = load<uint16_t>(mount_request, 4);
  flags_ = load<uint32_t>(mount_request, 12);
  uint16_t name_bytes = std::min<uint16_t>(load<uint16_t>(mount_request, 16), 22);
  for (size_t i = 0; i < name_bytes / 2u; ++i) fs_name_.push_back(load<char16_t>(mount_request, 18 + 2 * i));
}

Volume::~Volume() = default;

void Volume::set_cache(uint32_t mode, std::shared_ptr<MemoryCache> cache) {
  std::lock_guard lock(cache_mu_);
  cache_mode_ = mode;
  memory_cache_ = std::move(cache);
}

uint32_t Volume::cache_mode() const {
  std::lock_guard lock(cache_mu_);
  return cache_mode_;
}

std::shared_ptr<MemoryCache> Volume::memory_cache() const {
  std::lock_guard lock(cache_mu_);
  return memory_cache_;
}

uint32_t Volume::min_workers() const {
  std::lock_guard lock(mu_);
  return min_workers_;
}

HANDLE Volume::open_channel() { return insert_handle(std::make_shared<Channel>(shared_from_this())); }
HANDLE Volume::open_completion() { return insert_handle(std::make_shared<Completion>(shared_from_this())); }

namespace {
// A new round of a request: the previous one's completion must not answer this one's wait.
// REQUIRES: the volume's mutex.
void new_round(Request& r) {
  ++r.round;
  r.result = 0;
  r.done = false;
  r.abandoned = false;
  r.extensions = 0;
  r.deadline.reset();
}
}  // namespace

void Volume::submit(const std::shared_ptr<Request>& r, std::optional<std::chrono::milliseconds> timeout) {
  bool wake;
  {
    std::lock_guard lock(mu_);
    new_round(*r);
    if (timeout) r->deadline = platform::steady_now() + *timeout;
    if (closed_) {
      r->result = ERROR_OPERATION_ABORTED;
      r->done = true;
      return;
    }
    if (std::find(queue_.begin(), queue_.end(), r) == queue_.end()) queue_.push_back(r);
    ++submissions_;
    // A worker watching takes it without a wake-up.
    wake = queue_.size() > watching_;
  }
  if (wake) work_cv_.notify_one();
}

DWORD Volume::wait(const std::shared_ptr<Request>& r) {
  if (!r->deadline) watch([&] { return r->done.load(std::memory_order_acquire); });
  std::unique_lock lock(mu_);
  while (!r->done) {
    if (r->deadline) {
      auto now = platform::steady_now();
      if (now >= *r->deadline) {
        r->abandoned = true;
        std::erase(queue_, r);
        return ERROR_TIMEOUT;
      }
      platform::wait_for(r->done_cv, lock, *r->deadline - now, [&] { return r->done.load(); });
    } else {
      r->done_cv.wait(lock, [&] { return r->done.load(); });
    }
  }
  return r->result;
}

DWORD Volume::call_here(const std::shared_ptr<Request>& r) {
  InlineServe serve;
  void* context;
  {
    std::lock_guard lock(mu_);
    if (closed_ || !inline_serve_) serve = nullptr;
    else {
      serve = inline_serve_;
      context = inline_context_;
      ++inline_serving_;
      new_round(*r);
    }
  }
  if (!serve) return call(r);
  Request* outer = std::exchange(t_served_here, r.get());
  const DWORD result = serve(context, r->record);
  t_served_here = outer;
  bool last;
  {
    std::lock_guard lock(mu_);
    r->result = result;
    r->done = true;
    last = --inline_serving_ == 0 && closed_;
  }
  if (last) work_cv_.notify_all();  // the workers' fetches may fail now
  return result;
}

DWORD Volume::fetch(std::shared_ptr<Request>& current, uint64_t& round, uint8_t* block) {
  std::unique_lock lock(mu_);
  if (current) {
    if (current->round == round) {  // else resubmitted since: this completion answers nobody
      if (!current->abandoned) std::memcpy(current->record, block + kExchangeRecord, kRecordSize);
      current->result = load<uint32_t>(block, kExchangeResult);
      current->done = true;
    }
    drop_in_flight_locked(current);
    // Woken without the lock held, so that the caller does not wake only to wait for it. The request
    // stays alive until then: its caller may drop it as soon as it sees it done.
    std::shared_ptr<Request> finished = std::move(current);
    lock.unlock();
    finished->done_cv.notify_all();
    finished.reset();
    lock.lock();
    // The same caller's next request, or another's, often comes at once.
    if (queue_.empty() && !closed_) {
      ++watching_;
      const uint64_t seen = submissions_.load();
      lock.unlock();
      watch([&] { return submissions_.load(std::memory_order_acquire) != seen; });
      lock.lock();
      --watching_;
    }
  }
  while (true) {
    work_cv_.wait(lock, [&] { return (closed_ && inline_serving_ == 0) || !queue_.empty(); });
    if (closed_) return ERROR_OPERATION_ABORTED;
    std::shared_ptr<Request> next = queue_.front();
    queue_.pop_front();
    if (next->abandoned) continue;
    std::memcpy(block + kExchangeRecord, next->record, kRecordSize);
    in_flight_.push_back(next);
    round = next->round;
    current = std::move(next);
    return ERROR_SUCCESS;
  }
}

void Volume::drop_in_flight_locked(const std::shared_ptr<Request>& r) {
  // Only this worker's entry: a resubmitted request may be in flight with another worker too.
  auto it = std::find(in_flight_.begin(), in_flight_.end(), r);
  if (it != in_flight_.end()) in_flight_.erase(it);
}

void Volume::close() {
  std::deque<std::shared_ptr<Request>> aborted;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    live_ = false;
    for (auto& r : queue_) {
      r->result = ERROR_OPERATION_ABORTED;
      r->done = true;
    }
    aborted.swap(queue_);
    signal_if_ended_locked();
  }
  work_cv_.notify_all();
  for (auto& r : aborted) r->done_cv.notify_all();
}

void Volume::worker_gone() {
  std::lock_guard lock(mu_);
  --live_workers_;
  signal_if_ended_locked();
}

void Volume::signal_if_ended_locked() {
  if (closed_ && live_workers_ == 0 && termination_) termination_->set();
}

bool Volume::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}
bool Volume::live() const {
  std::lock_guard lock(mu_);
  return live_;
}
size_t Volume::live_workers() const {
  std::lock_guard lock(mu_);
  return live_workers_;
}
size_t Volume::queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

}  // namespace kernel
