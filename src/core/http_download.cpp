#include "core/http_download.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>
#include <string_view>

#include "core/http_connection.h"
#include "core/log.h"
#include "core/network_state.h"
#include "core/thread_pool.h"
#include "core/transport.h"
#include "platform/clock.h"

namespace {

using namespace std::chrono_literals;

constexpr int32_t kTransportFailureStatus = 600;
constexpr auto kStatusWait = 5s;
constexpr auto kDataWait = 100ms;
constexpr int kAllocationAttempts = 301;
constexpr auto kAllocationPause = 30ms;
// A 429 is asked again this many times in all.
constexpr int kRateAttempts = 5;
// A transfer cut in transport is asked again from its block this many times per read.
constexpr int kTransportRetries = 3;
// Each open streaming transfer holds a worker while its reader is idle; these are the transfers' own, so
// open files never starve the listings and quota refreshes of the process's pool.
constexpr size_t kTransferWorkers = 16;

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

// Notes where a ranged reply really starts ("Content-Range: bytes A-B/T"); a new status line (a
// redirect's next reply) forgets the earlier one.
size_t download_header(char* data, size_t size, size_t count, void* handle_ptr) {
  const size_t n = size * count;
  auto* h = static_cast<HTTPDownloadHandle*>(handle_ptr);
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    h->content_range_start = -1;
  } else if (starts_with_nocase(line, "content-range:")) {
    const size_t at = line.find_first_of("0123456789");
    if (at != std::string_view::npos) {
      int64_t start = 0;
      for (size_t i = at; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i) {
        start = start * 10 + (line[i] - '0');
      }
      h->content_range_start = start;
    }
  }
  return n;
}

// Aborts a cancelled transfer even while no data arrives (libcurl calls it about once a second).
int download_progress(void* handle_ptr, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<HTTPDownloadHandle*>(handle_ptr)->cancelled.load() != 0 ? 1 : 0;
}

void run_transfer(const std::shared_ptr<HTTPDownloadHandle>& h, const std::string& url, bool quick_ftp) {
  h->running = 1;
  h->notify();
  CURL* e = h->lease->get();
  const CURLcode rc = perform_transfer(e, quick_ftp);
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK) {
    if (rc == CURLE_OPERATION_TIMEDOUT && h->cancelled.load() == 0) {
      core::http_log()->warn("Transfer of %v stalled: given up", h->path);
    }
    if (h->cancelled.load() == 0) core::http_log()->info("Curl request failure with code: %v", static_cast<int>(rc));
    // A failure the write side chose (a bad reply) is already marked, as is an FTP server's refusal
    // (550: no such file); anything else is the transport's.
    if (status >= 400 && h->status.load() == 0) {
      h->state = HTTPDownloadHandle::kFailed;
      h->status = static_cast<int32_t>(status);
    } else if (h->state.load() != HTTPDownloadHandle::kFailed) {
      h->transport_failed = 1;
      h->state = HTTPDownloadHandle::kFailed;
    }
    if (h->status.load() == 0) h->status = kTransportFailureStatus;
  } else {
    if (status > 390) {
      core::http_log()->info("request at:%v (%v)", url, status);
      h->state = HTTPDownloadHandle::kFailed;
    }
    if (h->status.load() == 0) h->status = static_cast<int32_t>(status);
  }
  h->lease->release();
  h->finished = 1;
  h->notify();
}

// Waits until the transfer of `h` has its reply's status (or has ended, or was cancelled). A reply slow to
// begin (a busy server, a loaded machine) is waited for as long as its transfer runs: the transfer's own
// connect and stall limits end one that never answers. A transfer still waiting for a worker (every one
// held by other open files) gets kStatusWait, since none may come free before those files close. False
// when the read is to fail.
bool wait_for_reply(HTTPDownloadHandle& h) {
  constexpr int kUnstartedSlices = static_cast<int>(kStatusWait / kDataWait);
  int unstarted = 0;
  for (;;) {
    if (h.queue.wait_for(kDataWait, [&] {
          return h.status.load() != 0 || h.finished.load() != 0 || h.cancelled.load() != 0;
        })) {
      return true;
    }
    if (network_online.load() == 0) return false;
    if (h.running.load() == 0 && ++unstarted >= kUnstartedSlices) {
      core::http_log()->info("Transfer of %v found no free worker: read failed", h.path);
      return false;
    }
  }
}

}  // namespace

// ---- HTTPDownloadHandle

HTTPDownloadHandle::HTTPDownloadHandle(uint64_t start_offset, std::shared_ptr<CurlLease> lease, std::string path)
    : path(std::move(path)),
      stream_position(start_offset),
      start_offset(start_offset),
      lease(std::move(lease)),
      block_cache(std::make_unique<BlockCache>(kDownloadCacheBlocks)) {}

void HTTPDownloadHandle::cancel() {
  cancelled = 1;
  queue.clear();
}

void HTTPDownloadHandle::fail_unstarted(int32_t code) {
  int32_t expected = 0;
  status.compare_exchange_strong(expected, code);
  state = kFailed;
  finished = 1;
  notify();
}

size_t write_to_download_handle(char* data, size_t size, size_t count, void* handle_ptr) {
  const size_t n = size * count;
  auto* h = static_cast<HTTPDownloadHandle*>(handle_ptr);
  if (h->cancelled.load() != 0) return 0;
  long status = 0;
  curl_easy_getinfo(h->lease->get(), CURLINFO_RESPONSE_CODE, &status);
  if (status >= 251) {
    // A refusal's body is not file content.
    h->state = HTTPDownloadHandle::kFailed;
    if (h->status.load() != static_cast<int32_t>(status)) {
      h->status = static_cast<int32_t>(status);
      h->notify();
    }
    return n;
  }
  if (!h->range_checked) {
    h->range_checked = true;
    if (h->start_offset > 0) {
      // FTP data follows a preliminary 1xx reply and starts at the REST offset.
      const int64_t begins = status == 206 ? h->content_range_start : status < 200 ? -1 : 0;
      if (begins < 0) {
        // A partial reply without Content-Range: taken as starting where it was asked to.
      } else if (static_cast<uint64_t>(begins) <= h->start_offset) {
        h->skip = h->start_offset - static_cast<uint64_t>(begins);
        if (h->skip > 0) core::http_log()->info("Range not honoured for %v: skipping %v bytes", h->path, h->skip);
      } else {
        // Starts past the asked offset: the bytes in between can never come from this reply.
        core::http_log()->info("Reply for %v starts at %v, past %v", h->path, begins, h->start_offset);
        h->state = HTTPDownloadHandle::kFailed;
        h->status = static_cast<int32_t>(status);
        h->notify();
        return 0;
      }
    }
    h->status = static_cast<int32_t>(status);
    h->notify();
  }
  size_t from = 0;
  if (h->skip > 0) {
    from = static_cast<size_t>(std::min<uint64_t>(h->skip, n));
    h->skip -= from;
    if (from == n) return n;
  }
  // Throttle: wait for the reader to take bytes (or for the handle to be closed).
  h->queue.wait([h] { return h->queue.count_locked() <= kDownloadQueueLimit || h->cancelled.load() != 0; });
  if (h->cancelled.load() != 0) return 0;
  for (int attempt = 1;; ++attempt) {
    try {
      h->queue.append(data + from, n - from);
      return n;
    } catch (const std::bad_alloc&) {
      if (attempt >= kAllocationAttempts) break;
      platform::sleep_for(kAllocationPause);
      if (h->cancelled.load() != 0) return 0;
    }
  }
  // Bytes that could not be stored must not count as delivered: the transfer ends failed.
  core::http_log()->info("Allocation failed: download buffer for %v", h->path);
  h->state = HTTPDownloadHandle::kFailed;
  h->notify();
  return 0;
}

HTTPConnectionResponse queue_download_transfer(HTTPConnection& connection, std::unique_ptr<HTTPTransfer> transfer) {
  std::shared_ptr<HTTPDownloadHandle> h = transfer->request.download_handle;
  CURL* e = transfer->request.handle();
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, write_to_download_handle);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, h.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, download_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, h.get());
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, download_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, h.get());
  // A server that stops sending would hold the worker and its reader for ever. The time the write waits
  // for an idle reader does not count: the transfer moved a whole queue before it.
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, reply_limits().stall_seconds);
  h->lease = transfer->request.lease;
  // The task owns the transfer (its header list stays valid) but not the handle's link back to it.
  transfer->request.download_handle.reset();
  std::shared_ptr<HTTPTransfer> owned(std::move(transfer));
  try {
    const bool quick_ftp = owned->request.url.starts_with("ftp");
    connection.transfer_pool().enqueue([h, owned, quick_ftp] { run_transfer(h, owned->request.url, quick_ftp); });
  } catch (const std::exception& ex) {
    core::http_log()->info("Streaming transfer not started: %v", ex.what());
    h->lease->release();
    h->fail_unstarted(kTransportFailureStatus);
  }
  return HTTPConnectionResponse{};
}

// ---- HTTPConnection

ThreadPool& HTTPConnection::transfer_pool() {
  std::lock_guard lock(transfer_pool_mutex_);
  if (!transfer_pool_) transfer_pool_ = std::make_shared<ThreadPool>(kTransferWorkers);
  return *transfer_pool_;
}

void HTTPConnection::stop_downloads() {
  std::map<std::string, std::shared_ptr<HTTPDownloadHandle>> handles;
  {
    std::lock_guard lock(download_handles_mutex);
    handles.swap(download_handles);
  }
  for (auto& [path, h] : handles) h->cancel();
  std::shared_ptr<ThreadPool> pool;
  {
    std::lock_guard lock(transfer_pool_mutex_);
    pool = transfer_pool_;
  }
  if (pool) pool->shutdown();
}

HTTPConnectionRequest HTTPConnection::download_request(const std::string& path, const std::string& /*id*/) {
  std::string base;
  {
    std::lock_guard lock(credentials_mutex);
    base = base_url;
  }
  return HTTPConnectionRequest(base + path);
}

std::shared_ptr<HTTPDownloadHandle> HTTPConnection::open(const std::string& path, const std::string& id,
                                                         uint64_t offset) {
  std::shared_ptr<HTTPDownloadHandle> h;
  {
    // The handle is in the map before its transfer starts, so a second reader joins this one instead
    // of starting a transfer nobody would ever close.
    std::lock_guard lock(download_handles_mutex);
    if (auto it = download_handles.find(path); it != download_handles.end()) return it->second;
    h = std::make_shared<HTTPDownloadHandle>(offset, nullptr, path);
    download_handles.emplace(path, h);
  }
  try {
    HTTPConnectionRequest request = download_request(path, id);
    if (offset != 0) request.headers["Range"] = "bytes=" + std::to_string(offset) + "-";
    request.resume_from = static_cast<int64_t>(offset);  // FTP has no Range header: a REST
    h->lease = request.lease;
    h->state = HTTPDownloadHandle::kStarted;
    request.download_handle = h;
    const HTTPConnectionResponse response = _perform(std::move(request), 1, 0);
    h->login_generation = login_generation.load();
    // Not queued (authorization missing, no handle): the reader learns it from the handle.
    if (response.code != 200) h->fail_unstarted(response.code);
  } catch (...) {
    {
      std::lock_guard lock(download_handles_mutex);
      if (auto it = download_handles.find(path); it != download_handles.end() && it->second == h) {
        download_handles.erase(it);
      }
    }
    h->cancel();
    h->fail_unstarted(kTransportFailureStatus);
    throw;
  }
  return h;
}

void HTTPConnection::close_handle(std::string path) {
  std::shared_ptr<HTTPDownloadHandle> h;
  {
    std::lock_guard lock(download_handles_mutex);
    auto it = download_handles.find(path);
    if (it == download_handles.end()) return;
    h = std::move(it->second);
    download_handles.erase(it);
  }
  h->cancel();
}

ConnectionResult HTTPConnection::download(std::string path, std::string id, char* buffer, int64_t offset_in,
                                          int64_t length, int64_t total_size, int64_t* bytes_read) {
  const uint64_t size = length > 0 ? static_cast<uint64_t>(length) : 0;
  const uint64_t file_size = total_size > 0 ? static_cast<uint64_t>(total_size) : 0;
  uint64_t offset = offset_in > 0 ? static_cast<uint64_t>(offset_in) : 0;
  uint64_t total = 0;
  std::shared_ptr<HTTPDownloadHandle> handle;
  int rate_attempts = 0;
  int transport_retries = 0;
  int open_failures = 0;
  bool renewed = false;

  for (;;) {
    if (total == size) {
      // The file's last byte has been delivered: nothing more will be read from this transfer.
      if (handle && offset >= file_size && handle->stream_position.load() >= file_size) close_handle(path);
      *bytes_read = static_cast<int64_t>(total);
      return RESULT_SUCCESS;
    }
    const uint64_t index = offset / kDownloadBlockSize;
    const uint64_t block_start = index * kDownloadBlockSize;

    // Blocks already cut are served without a request and without the stream's lock.
    {
      std::lock_guard lock(download_handles_mutex);
      auto it = download_handles.find(path);
      handle = it == download_handles.end() ? nullptr : it->second;
    }
    std::shared_ptr<DownloadBlock> block = handle ? handle->block_cache->try_get(index) : nullptr;

    // Otherwise cut it from the stream. `held` keeps the read lock of the stream being worked on until
    // the next one is locked, so a reader that moves the stream gets its block before another reader
    // can move it away again. `held_handle` keeps that stream's handle alive for as long as its mutex is
    // held: `handle` moves on to the path's next stream meanwhile, and the map and the transfer may
    // have let the old one go (it is declared first, so the lock goes before the handle).
    std::shared_ptr<HTTPDownloadHandle> held_handle;
    std::unique_lock<std::mutex> held;
    while (!block) {
      if (!handle) {
        try {
          sleep_for_rate();
          handle = open(path, id, block_start);
        } catch (const std::bad_alloc& e) {
          core::http_log()->info("Allocation failed: %v", e.what());
          return RESULT_FAILURE;
        } catch (...) {
          if (++open_failures >= kRateAttempts) return RESULT_FAILURE;
          platform::sleep_for(std::chrono::seconds(open_failures));
          continue;
        }
      }
      HTTPDownloadHandle& h = *handle;
      if (!wait_for_reply(h)) {
        close_handle(path);
        return RESULT_FAILURE;
      }
      const int32_t status = h.status.load();
      if (status == 429) {
        // A new request each time: the refused transfer is over.
        close_handle(path);
        handle = nullptr;
        back_off(static_cast<unsigned>(rate_attempts + 1));
        if (rate_attempts == 4) bump_sleep_baseline();
        if (++rate_attempts >= kRateAttempts) return RESULT_FAILURE;
        continue;
      }
      if (status == 401 && !renewed && renew_refused_credentials(h.login_generation.load())) {
        // Credentials that expired early: once more with new ones.
        renewed = true;
        close_handle(path);
        handle = nullptr;
        continue;
      }
      if (status == 404 || status == 403) {
        close_handle(path);
        return status == 404 ? RESULT_NOT_FOUND : RESULT_FORBIDDEN;
      }
      if (status > 350 && status != kTransportFailureStatus) {
        platform::sleep_for(std::chrono::seconds(rate_attempts + 1));
      }

      std::unique_lock<std::mutex> read_lock(h.read_mutex);
      held = std::move(read_lock);  // unlocks the previous stream, still alive through `held_handle`
      held_handle = handle;
      if (h.cancelled.load() != 0) {
        // Another reader moved the stream meanwhile: take the path's current one.
        std::lock_guard lock(download_handles_mutex);
        auto it = download_handles.find(path);
        handle = it == download_handles.end() ? nullptr : it->second;
        continue;
      }
      if ((block = h.block_cache->try_get(index))) break;
      if (h.stream_position.load() / kDownloadBlockSize != index) {
        // The stream is elsewhere: a new transfer from this block's start.
        close_handle(path);
        handle = nullptr;
        continue;
      }
      if (h.status.load() > 250 && !(h.transport_failed.load() != 0 && transport_retries < kTransportRetries)) {
        close_handle(path);
        *bytes_read = 0;
        return RESULT_FAILURE;
      }
      const uint64_t position = h.stream_position.load();
      uint64_t chunk = file_size > position ? std::min(kDownloadBlockSize, file_size - position) : 0;
      for (;;) {
        const bool ready = h.queue.wait_for(kDataWait, [&] {
          return h.queue.count_locked() >= chunk || h.finished.load() != 0 ||
                 h.state.load() == HTTPDownloadHandle::kFailed || h.cancelled.load() != 0;
        });
        if (ready) break;
        if (network_online.load() == 0) return RESULT_FAILURE;
      }
      if (h.cancelled.load() != 0) continue;
      const uint64_t queued = h.queue.count();
      if (queued < chunk) {
        if (h.state.load() == HTTPDownloadHandle::kFailed) {
          if (h.transport_failed.load() != 0 && transport_retries < kTransportRetries) {
            // Cut in transport: ask again from this block's start.
            ++transport_retries;
            core::http_log()->info("Transfer of %v cut at %v, asking again (try #%v)", path,
                                position + queued, transport_retries);
            close_handle(path);
            handle = nullptr;
            continue;
          }
          close_handle(path);
          return RESULT_FAILURE;
        }
        if (h.finished.load() == 0) continue;
        chunk = queued;  // the reply was shorter than the file's known size
      }
      std::shared_ptr<DownloadBlock> cut;
      if (std::unique_ptr<char[]> whole = h.queue.take_chunk(static_cast<size_t>(chunk))) {
        cut = std::make_shared<DownloadBlock>(std::move(whole));
        cut->length = chunk;
      } else {
        cut = std::make_shared<DownloadBlock>();
        cut->length = h.queue.read(cut->data.get(), static_cast<size_t>(chunk));
      }
      cut->index = index;
      h.block_cache->put(index, cut);
      h.stream_position += cut->length;
      block = std::move(cut);
    }
    if (held.owns_lock()) held.unlock();

    const uint64_t in_block = offset % kDownloadBlockSize;
    uint64_t n = 0;
    if (in_block < block->length) n = std::min(block->length - in_block, size - total);
    if (n > 0) std::memcpy(buffer + total, block->data.get() + in_block, static_cast<size_t>(n));
    offset += n;
    total += n;
    if (n == 0) {
      // The request reaches past the data the server has.
      close_handle(path);
      *bytes_read = static_cast<int64_t>(total);
      return RESULT_FAILURE;
    }
  }
}
