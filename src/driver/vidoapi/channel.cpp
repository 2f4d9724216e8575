// The request channel of a mounted volume: the mount sequence, the pool of request workers that fetch
// requests from the driver, the dispatcher, and the per-thread requests a callback may make.
//
// Pool lock order: the pool's lock is taken alone; callbacks and waits for workers run without it.
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <vector>

#include "driver/vidoapi/internal.h"
#include "platform/clock.h"

namespace vidoapi {

namespace {

constexpr Unit kUnit = Unit::kVidoapi;

constexpr uint32_t kStarted = 1;
constexpr uint32_t kStopping = 2;

}  // namespace

struct RequestWorker;

struct RequestWorkerPool {
  HANDLE channel = nullptr;
  MountContext* context = nullptr;
  DWORD page_size = 4096;
  std::recursive_mutex mu;
  std::list<RequestWorker*> workers;  // guarded by mu
  uint32_t minimum = 0;
  uint32_t maximum = 0;
  std::atomic<uint32_t> busy{0};
  uint32_t state = 0;  // guarded by mu
  // Stands for the worker while the driver has a request served on its producer's thread (serve_inline):
  // only its channel is used, for the per-thread requests of that request.
  RequestWorker* inline_worker = nullptr;
};

struct RequestWorker {
  RequestWorkerPool* pool = nullptr;
  DWORD thread_id = 0;
  HANDLE thread = nullptr;
  HANDLE channel = nullptr;
  HANDLE start_event = nullptr;
  std::vector<uint8_t> buffer;
  ExchangeBlock block{};
};

namespace {

// Storages whose volume has a running pool.
std::mutex g_mounted_mu;
std::map<uint32_t, int>& mounted_storages() {
  static auto* m = new std::map<uint32_t, int>;
  return *m;
}

void release_context(MountContext* context) {
  if (context->references.fetch_sub(1) != 1) return;
  if (context->mounted) context->table.unmount(&context->owner);
  delete context;
}

void free_worker(RequestWorker* w) {
  if (w->thread) CloseHandle(w->thread);
  if (w->channel) CloseHandle(w->channel);
  if (w->start_event) CloseHandle(w->start_event);
  delete w;
}

DWORD worker_main(void* p);

RequestWorker* create_worker(RequestWorkerPool* pool) {
  auto* w = new RequestWorker;
  w->pool = pool;
  w->buffer.assign(pool->page_size, 0);
  w->block.buffer_size = pool->page_size;
  w->block.buffer = reinterpret_cast<uintptr_t>(w->buffer.data());
  w->start_event = CreateEventW(TRUE, FALSE, nullptr);
  w->thread = CreateThread(worker_main, w, TRUE, &w->thread_id);
  if (!w->start_event || !w->thread) {
    DWORD err = GetLastError();
    free_worker(w);
    SetLastError(err ? err : ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return w;
}

// Ends a worker that never ran.
void discard_worker(RequestWorker* w) {
  TerminateThread(w->thread, 0);
  free_worker(w);
}

void stop_pool(RequestWorkerPool* pool);

void free_inline_worker(RequestWorkerPool* pool) {
  if (!pool->inline_worker) return;
  free_worker(pool->inline_worker);  // closing its channel takes the inline server back from the driver
  pool->inline_worker = nullptr;
}

// The driver's inline server: serves a request on the thread that made it, as a worker would serve it,
// when that thread waits for it anyway. The driver runs it only while the pool's workers are there.
uint32_t serve_inline(void* p, uint8_t* record) {
  auto* pool = static_cast<RequestWorkerPool*>(p);
  const DWORD slot = worker_slot();
  void* outer_worker = TlsGetValue(slot);
  void* outer_handle = CurrentHandleInfo();
  TlsSetValue(slot, pool->inline_worker);
  RequestRecord r;
  std::memcpy(&r, record, sizeof r);
  const DWORD result = dispatch_request(pool->context, &r);
  std::memcpy(record, &r, sizeof r);
  set_current_handle(outer_handle);
  TlsSetValue(slot, outer_worker);
  return result;
}

// The channel is gone and this was the last worker: close what is open, stop the pool, drop its reference.
void last_worker_ended(RequestWorkerPool* pool) {
  MountContext* context = pool->context;
  {
    std::lock_guard lock(g_mounted_mu);
    if (--mounted_storages()[context->storage_id] <= 0) mounted_storages().erase(context->storage_id);
  }
  close_all_open(context);
  stop_pool(pool);
  free_inline_worker(pool);
  RequestWorkerPool* expected = pool;
  context->pool.compare_exchange_strong(expected, nullptr);
  delete pool;
  if (context->table.worker_stopping) context->table.worker_stopping(&context->owner);
  release_context(context);
}

DWORD worker_main(void* p) {
  auto* w = static_cast<RequestWorker*>(p);
  RequestWorkerPool* pool = w->pool;
  MountContext* context = pool->context;
  uint64_t own = 0;
  DWORD returned = 0;
  BOOL attached = DeviceIoControl(pool->channel, 0x222000, nullptr, 0, &own, sizeof own, &returned);
  if (attached) w->channel = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(own));
  bool serve = attached && TlsSetValue(worker_slot(), w);
  SetEvent(w->start_event);
  if (serve && context->table.worker_started && context->table.worker_started(&context->owner) != 0) serve = false;
  while (serve && DeviceIoControl(w->channel, 0x222007, &w->block, sizeof w->block, nullptr, 0, &returned)) {
    // Counted busy before the growth test, so a worker just added already sees its creator as busy.
    uint32_t busy = pool->busy.fetch_add(1) + 1;
    uint32_t count;
    {
      std::lock_guard lock(pool->mu);
      count = static_cast<uint32_t>(pool->workers.size());
    }
    if (count == busy && count < pool->maximum) {
      if (RequestWorker* extra = create_worker(pool)) {
        std::unique_lock lock(pool->mu);
        if (pool->workers.size() < pool->maximum && !(pool->state & kStopping)) {
          pool->workers.push_back(extra);
          HANDLE started = extra->start_event;  // extra may end and free itself once resumed
          lock.unlock();
          ResumeThread(extra->thread);
          WaitForSingleObject(started, INFINITE);
        } else {
          lock.unlock();
          discard_worker(extra);
        }
      }
    }
    w->block.result = dispatch_request(context, &w->block.record);
    pool->busy.fetch_sub(1);
  }
  bool last;
  {
    std::lock_guard lock(pool->mu);
    pool->workers.remove(w);
    last = pool->workers.empty();
    if (!last && context->table.worker_stopping) context->table.worker_stopping(&context->owner);
  }
  TlsSetValue(worker_slot(), nullptr);
  if (last) last_worker_ended(pool);
  free_worker(w);
  return 0;
}

RequestWorkerPool* create_pool(MountContext* context, uint32_t minimum, uint32_t maximum) {
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  PoolSize size = pool_size(info.dwNumberOfProcessors, minimum, maximum);
  if (worker_slot() == TLS_OUT_OF_INDEXES) return nullptr;
  auto* pool = new RequestWorkerPool;
  pool->context = context;
  pool->page_size = info.dwPageSize;
  pool->minimum = size.minimum;
  pool->maximum = size.maximum;
  for (uint32_t i = 0; i < size.minimum; ++i) {
    RequestWorker* w = create_worker(pool);
    if (!w) {
      DWORD err = GetLastError();
      stop_pool(pool);
      SetLastError(err);
      return nullptr;
    }
    pool->workers.push_back(w);
  }
  return pool;
}

BOOL start_pool(RequestWorkerPool* pool, HANDLE channel) {
  std::vector<RequestWorker*> started;
  std::vector<HANDLE> start_events;
  {
    std::lock_guard lock(pool->mu);
    pool->state |= kStarted;
    pool->channel = channel;
    uint32_t minimum = pool->minimum;
    DWORD returned = 0;
    DeviceIoControl(channel, 0x222018, &minimum, sizeof minimum, nullptr, 0, &returned);
    // Requests whose producer waits for them may be served on its thread; refused, they all go through
    // the workers.
    uint64_t server[2] = {reinterpret_cast<uintptr_t>(&serve_inline), reinterpret_cast<uintptr_t>(pool)};
    uint64_t own = 0;
    if (DeviceIoControl(channel, 0x22201C, server, sizeof server, &own, sizeof own, &returned)) {
      pool->inline_worker = new RequestWorker;
      pool->inline_worker->pool = pool;
      pool->inline_worker->channel = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(own));
    }
    started.assign(pool->workers.begin(), pool->workers.end());
    for (RequestWorker* w : started) start_events.push_back(w->start_event);
  }
  // A resumed worker may end and free itself at once (its channel failed), so only copies of the
  // handles are used after resuming; a closed handle is never reused and its wait simply fails.
  for (RequestWorker* w : started) ResumeThread(w->thread);
  for (HANDLE e : start_events) WaitForSingleObject(e, INFINITE);
  return TRUE;
}

void stop_pool(RequestWorkerPool* pool) {
  std::vector<RequestWorker*> suspended;
  bool started;
  {
    std::lock_guard lock(pool->mu);
    if (pool->state & kStopping) return;
    pool->state |= kStopping;
    if (pool->channel) CloseHandle(pool->channel);
    pool->channel = nullptr;
    started = pool->state & kStarted;
    if (!started) {
      suspended.assign(pool->workers.begin(), pool->workers.end());
      pool->workers.clear();
    }
  }
  if (!started) {
    for (RequestWorker* w : suspended) discard_worker(w);
    free_inline_worker(pool);
    delete pool;
    return;
  }
  // Started: the workers end as their fetches fail; the last one frees the pool after this returns.
}

}  // namespace

PoolSize pool_size(uint32_t processors, uint32_t minimum, uint32_t maximum) {
  if (processors == 0) processors = 1;
  if (maximum == 0) maximum = 4 * processors;
  if (minimum == 0) minimum = processors < 5 ? 4 : processors;
  if (maximum > 8 * processors) maximum = 8 * processors;
  if (minimum > maximum) minimum = maximum;
  return {minimum, maximum};
}

uint32_t MountFlagWord(const DriverCallbackTable& t, uint32_t base_flag) {
  uint32_t o = t.options;
  auto bit = [&](int n) { return (o >> n) & 1; };
  uint32_t f = 0x400000;
  if (base_flag) f |= 0x1;
  if (t.enumerate_named_streams) f |= 0x2;
  if (t.set_file_security && t.get_file_security) f |= 0x4;
  if (bit(0)) f |= 0x8;
  if (bit(1)) f |= 0x10;
  if (bit(2)) f |= 0x100;
  if (bit(3)) f |= 0x400;
  if (t.get_file_name_by_id) f |= 0x20;
  if (t.handle_request_18) f |= 0x40;
  if (!t.open_volume && !t.close_volume) f |= 0x80;
  if (t.cleanup_file) f |= 0x200;
  if (t.handle_request_20) f |= 0x800;
  if (t.enumerate_links) f |= 0x1000;
  if (t.link_name) f |= 0x2000;
  if (bit(5)) f |= 0x4000;
  if (bit(6)) f |= 0x10000;
  if (t.control) f |= 0x8000;
  if (bit(7)) f |= 0x20000;
  if (bit(8)) f |= 0x40000;
  if (bit(9)) f |= 0x80000;
  if (bit(11)) f |= 0x800000;
  return f;
}

namespace {

// One mount attempt on an existing context. `retryable` is set when the completion answered ERROR_RETRY.
BOOL mount_attempt(uint32_t storage_id, MountContext* context, const MountRequest& request, uint32_t min_workers,
                   uint32_t max_workers, void* owner, bool* retryable) {
  *retryable = false;
  RequestWorkerPool* pool = create_pool(context, min_workers, max_workers);
  if (!pool) VIDO_FAIL(GetLastError());
  MountReply reply{};
  if (!storage_request(storage_id, 0x242004, &request, sizeof request, &reply, sizeof reply)) {
    DWORD err = GetLastError();
    stop_pool(pool);
    VIDO_FAIL(err);
  }
  HANDLE channel = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(reply.channel));
  HANDLE completion = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(reply.completion));
  if (!context->mounted) {
    if (DWORD rc = context->table.mount(&context->owner, owner); rc != 0) {
      CloseHandle(completion);
      CloseHandle(channel);
      stop_pool(pool);
      VIDO_FAIL(rc);
    }
    context->mounted = true;
  }
  context->references.fetch_add(1);  // the pool's
  context->pool = pool;
  context->storage_id = storage_id;
  {
    std::lock_guard lock(g_mounted_mu);
    ++mounted_storages()[storage_id];
  }
  start_pool(pool, channel);
  DWORD returned = 0;
  BOOL ok = DeviceIoControl(completion, 0x242008, nullptr, 0, nullptr, 0, &returned);
  DWORD err = GetLastError();
  CloseHandle(completion);
  if (ok) {
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  // The pool is running: ending the volume makes its workers end by themselves.
  unmount_through_device(storage_id, TRUE);
  *retryable = err == ERROR_RETRY;
  if (!*retryable) report_error(kUnit, __LINE__, err);
  SetLastError(err);
  return FALSE;
}

// Deletes the storage and creates it again with the same properties; `storage_id` may change.
BOOL recreate_storage(uint32_t* storage_id) {
  uint32_t kind = 0, flags = 0;
  uint16_t sector = 0;
  GUID guid{};
  SetLastError(ERROR_SUCCESS);
  if (!GetStorageKind(*storage_id, &kind) || GetLastError() != 0) VIDO_FAIL(GetLastError() ? GetLastError() : ERROR_INTERNAL_ERROR);
  if (!GetStorageFlags(*storage_id, &flags)) VIDO_FAIL(GetLastError());
  if (!GetStorageSectorSize(*storage_id, &sector) || GetLastError() != 0) VIDO_FAIL(GetLastError());
  if (!GetStorageGuid(*storage_id, &guid) || GetLastError() != 0) VIDO_FAIL(GetLastError());
  if (!UnmountStorage(*storage_id, TRUE)) report_error(kUnit, __LINE__, GetLastError());
  if (!DeleteStorage(*storage_id)) report_error(kUnit, __LINE__, GetLastError());
  static const GUID zero{};
  bool has_guid = std::memcmp(&guid, &zero, sizeof guid) != 0;
  uint32_t id = 0;
  if (!CreateStorage(kind, flags, sector, has_guid ? &guid : nullptr, &id)) VIDO_FAIL(GetLastError());
  *storage_id = id;
  return TRUE;
}

}  // namespace

BOOL MountVolume(uint32_t storage_id, const DriverCallbackTable* table, uint32_t base_flag, uint32_t min_workers,
                 uint32_t max_workers, uint32_t timeout_ms, uint32_t longest_name, uint32_t longest_path,
                 uint32_t fs_name_chars, const WCHAR* fs_name, void* owner) {
  if (!table || !table->mount || !table->unmount) VIDO_FAIL(ERROR_INVALID_PARAMETER);
  static const int kMandatory[] = {3, 4, 5, 6, 10, 11, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22};
  for (int slot : kMandatory) {
    if (!table_slot(*table, slot)) VIDO_FAIL(ERROR_INVALID_PARAMETER);
  }
  if (fs_name_chars > 11) VIDO_FAIL(ERROR_INVALID_PARAMETER);
  if ((table->open_volume != nullptr) != (table->close_volume != nullptr)) VIDO_FAIL(ERROR_INVALID_PARAMETER);
  if (table->cleanup_file && !table->cleanup_volume && table->open_volume) VIDO_FAIL(ERROR_INVALID_PARAMETER);
  if (table->enumerate_links && !table->get_file_name_by_id) VIDO_FAIL(ERROR_INVALID_PARAMETER);

  auto* context = new MountContext;
  context->table = *table;
  if (context->table.read_chunk_limit == 0) context->table.read_chunk_limit = 0xFFFFFFFF;
  if (context->table.write_chunk_limit == 0) context->table.write_chunk_limit = 0xFFFFFFFF;
  context->longest_name_bytes = static_cast<uint16_t>(longest_name * 2);
  context->longest_path_bytes = static_cast<uint16_t>(longest_path * 2);
  context->timeout_ms = timeout_ms;

  MountRequest request{};
  request.timeout_ms = timeout_ms;
  request.longest_name_bytes = context->longest_name_bytes;
  request.longest_path_bytes = context->longest_path_bytes;
  request.mount_value = table->mount_value;
  request.flags = MountFlagWord(*table, base_flag);
  request.fs_name_bytes = static_cast<uint16_t>(fs_name_chars * 2);
  if (fs_name_chars) std::memcpy(request.fs_name, fs_name, fs_name_chars * 2);

  bool retryable = false;
  BOOL ok = mount_attempt(storage_id, context, request, min_workers, max_workers, owner, &retryable);
  if (!ok && retryable) {
    if (recreate_storage(&storage_id)) {
      ok = mount_attempt(storage_id, context, request, min_workers, max_workers, owner, &retryable);
      if (!ok && retryable) {
        report_error(kUnit, __LINE__, ERROR_INTERNAL_ERROR);
        SetLastError(ERROR_INTERNAL_ERROR);
      }
    }
  }
  DWORD err = ok ? ERROR_SUCCESS : GetLastError();
  release_context(context);  // the mount's own reference
  SetLastError(err);
  return ok;
}

BOOL IsVolumeMounted(uint32_t storage_id) {
  std::lock_guard lock(g_mounted_mu);
  return mounted_storages().count(storage_id) ? TRUE : FALSE;
}

// ---- per-thread requests

namespace {
HANDLE own_channel() {
  DWORD slot = worker_slot();
  if (slot == TLS_OUT_OF_INDEXES) return nullptr;
  auto* w = static_cast<RequestWorker*>(TlsGetValue(slot));
  return w ? w->channel : nullptr;
}
}  // namespace

HANDLE RequestorToken() {
  HANDLE channel = own_channel();
  if (!channel) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return INVALID_HANDLE_VALUE;
  }
  uint64_t token = ~uint64_t{0};
  DWORD returned = 0;
  if (!DeviceIoControl(channel, 0x22200C, nullptr, 0, &token, sizeof token, &returned)) return INVALID_HANDLE_VALUE;
  return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(token));
}

BOOL OriginatorProcessName(uint32_t process_id, WCHAR* buffer, uint32_t* length) {
  HANDLE channel = own_channel();
  if (!channel) {
    *length = 0;
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
  }
  uint8_t local[4];
  void* out = buffer;
  DWORD size = *length;
  if (size < 4) out = local, size = 4;
  DWORD returned = 0;
  if (!DeviceIoControl(channel, 0x222024, &process_id, sizeof process_id, out, size, &returned)) {
    DWORD err = GetLastError();
    if (err == ERROR_MORE_DATA) {
      uint32_t need = 0;
      std::memcpy(&need, out, 4);
      *length = need + 2;
    } else {
      *length = 0;
    }
    SetLastError(err);
    return FALSE;
  }
  if (out == local || returned + 2 > *length) {
    *length = returned + 2;
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  buffer[returned / 2] = 0;
  *length = returned + 2;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

uint64_t OriginatorThread(uint32_t thread_id) {
  HANDLE channel = own_channel();
  uint64_t value = ~uint64_t{0};
  DWORD returned = 0;
  if (!channel || !DeviceIoControl(channel, 0x222020, &thread_id, sizeof thread_id, &value, sizeof value, &returned)) {
    return ~uint64_t{0};
  }
  return value;
}

BOOL ExtendTimeout(uint32_t timeout_ms) {
  HANDLE channel = own_channel();
  if (!channel) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
  }
  DWORD returned = 0;
  return DeviceIoControl(channel, 0x222010, &timeout_ms, sizeof timeout_ms, nullptr, 0, &returned);
}

}  // namespace vidoapi
