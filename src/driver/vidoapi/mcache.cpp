// The memory cache of cache mode 2: a range of this process's address space that the kernel driver fills
// with its cached file data. The driver asks for pages through the request page (commit or decommit) and
// the request event; one commit thread answers each request and signals the completion event. The cache
// is process-wide, shared by every volume in mode 2, and torn down when its last user leaves.
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>

#include "driver/vidoapi/internal.h"

namespace vidoapi {

namespace {

constexpr Unit kUnit = Unit::kMcache;
constexpr int64_t kDefaultSize = 0x12C00000;  // 300 MiB

struct Cache {
  HANDLE request_event = nullptr;
  HANDLE completion_event = nullptr;
  CacheRequest* page = nullptr;  // one committed page, shared with the driver
  uint64_t page_size = 0;
  uint8_t* base = nullptr;  // the reserved range
  uint64_t size = 0;
  std::unique_ptr<ULONG[]> bits;
  RTL_BITMAP bitmap{};  // one bit per page of the range; the commit thread's alone once it runs
  ULONG hint = 0;
  HANDLE thread = nullptr;
  std::atomic<bool> stop{false};
};

// Set up, join and leave run one at a time; the commit thread never takes this lock.
std::mutex g_mu;
Cache* g_cache = nullptr;  // guarded by g_mu
uint32_t g_users = 0;      // guarded by g_mu

void commit(Cache& c, CacheRequest& request, const CacheRequest& asked) {
  request.address = 0;
  if (asked.size == 0 || asked.size % c.page_size != 0) return;
  const auto pages = static_cast<ULONG>(asked.size / c.page_size);
  const ULONG at = RtlFindClearBitsAndSet(&c.bitmap, pages, c.hint);
  if (at == 0xFFFFFFFFu) return;
  void* p = VirtualAlloc(c.base + uint64_t{at} * c.page_size, asked.size, MEM_COMMIT, PAGE_READWRITE);
  if (!p) {
    RtlClearBits(&c.bitmap, at, pages);
    return;
  }
  request.address = reinterpret_cast<uintptr_t>(p);
  c.hint = at + pages;
}

void decommit(Cache& c, const CacheRequest& asked) {
  const uintptr_t base = reinterpret_cast<uintptr_t>(c.base);
  const uint64_t a = asked.address;
  // Only pages this cache handed out are given back: any other address of the process stays untouched.
  if (a < base || a - base >= c.size || (a - base) % c.page_size != 0 || asked.size == 0 ||
      asked.size % c.page_size != 0 || asked.size > c.size - (a - base)) {
    return;
  }
  const auto index = static_cast<ULONG>((a - base) / c.page_size);
  const auto pages = static_cast<ULONG>(asked.size / c.page_size);
  if (!RtlAreBitsSet(&c.bitmap, index, pages)) return;
  RtlClearBits(&c.bitmap, index, pages);
  void* p = reinterpret_cast<void*>(static_cast<uintptr_t>(a));
  VirtualUnlock(p, asked.size);
  VirtualFree(p, asked.size, MEM_DECOMMIT);
}

DWORD commit_thread(void* parameter) {
  Cache& c = *static_cast<Cache*>(parameter);
  while (true) {
    if (WaitForSingleObject(c.request_event, INFINITE) != WAIT_OBJECT_0 || c.stop) break;
    // One read of what the driver asked: it is not to change the page until answered, but may.
    CacheRequest asked = *c.page;
    if (asked.operation == kCacheCommit) {
      commit(c, *c.page, asked);
    } else if (asked.operation == kCacheDecommit) {
      decommit(c, asked);
    } else {
      continue;  // not a request: not answered
    }
    SetEvent(c.completion_event);
  }
  return 0;
}

// Releases whatever `c` holds; the commit thread must have ended (or never started).
void release(Cache* c) {
  if (c->thread) CloseHandle(c->thread);
  if (c->base) VirtualFree(c->base, 0, MEM_RELEASE);
  if (c->request_event) CloseHandle(c->request_event);
  if (c->completion_event) CloseHandle(c->completion_event);
  if (c->page) VirtualFree(c->page, 0, MEM_RELEASE);
  delete c;
}

// Makes the cache of `size` bytes (rounded up to the allocation granularity). REQUIRES: g_mu held.
BOOL set_up(int64_t size) {
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  auto* c = new Cache;
  c->page_size = info.dwPageSize;
  auto fail = [&](int line, DWORD code, bool log = true) {
    if (log) report_error(kUnit, line, code);
    release(c);
    SetLastError(code);
    return FALSE;
  };
  c->page = static_cast<CacheRequest*>(VirtualAlloc(nullptr, info.dwPageSize, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  if (!c->page) return fail(__LINE__, GetLastError());
  c->request_event = CreateEventW(FALSE, FALSE, nullptr);
  if (!c->request_event) return fail(__LINE__, GetLastError());
  c->completion_event = CreateEventW(FALSE, FALSE, nullptr);
  if (!c->completion_event) return fail(__LINE__, GetLastError());
  if (size < 0) return fail(__LINE__, ERROR_INVALID_PARAMETER);
  const uint64_t granularity = info.dwAllocationGranularity;
  uint64_t bytes = (static_cast<uint64_t>(size) + granularity - 1) / granularity * granularity;
  bytes = std::min<uint64_t>(bytes, c->page_size * uint64_t{0xFFFFFFFF});
  while (!(c->base = static_cast<uint8_t*>(VirtualAlloc(nullptr, bytes, MEM_RESERVE, PAGE_READWRITE)))) {
    DWORD err = GetLastError();
    bytes -= granularity;
    if (bytes <= granularity) return fail(__LINE__, err, false);
  }
  c->size = bytes;
  const uint64_t pages = bytes / c->page_size;
  c->bits.reset(new (std::nothrow) ULONG[(pages + 31) / 32]());
  if (!c->bits) return fail(__LINE__, ERROR_INVALID_PARAMETER);
  RtlInitializeBitMap(&c->bitmap, c->bits.get(), static_cast<ULONG>(pages));
  c->hint = 0;
  c->thread = CreateThread(commit_thread, c, FALSE, nullptr);
  if (!c->thread) return fail(__LINE__, GetLastError());
  g_cache = c;
  return TRUE;
}

std::unique_ptr<CacheDescriptor> descriptor_locked() {
  if (!g_cache) return nullptr;
  auto d = std::make_unique<CacheDescriptor>();
  d->request_event = reinterpret_cast<uintptr_t>(g_cache->request_event);
  d->completion_event = reinterpret_cast<uintptr_t>(g_cache->completion_event);
  d->range_size = g_cache->size;
  d->request_page = reinterpret_cast<uintptr_t>(g_cache->page);
  return d;
}

}  // namespace

BOOL mcache_join(int64_t size, std::unique_ptr<CacheDescriptor>* descriptor) {
  descriptor->reset();
  std::lock_guard lock(g_mu);
  if (g_cache) {
    ++g_users;
  } else if (size > 0) {
    if (!set_up(size)) return FALSE;
    g_users = 1;
  } else {
    SetLastError(ERROR_SUCCESS);
    return TRUE;  // nothing to join, nothing made
  }
  *descriptor = descriptor_locked();
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

std::unique_ptr<CacheDescriptor> mcache_descriptor() {
  std::lock_guard lock(g_mu);
  return descriptor_locked();
}

void mcache_leave() {
  std::lock_guard lock(g_mu);
  if (!g_cache || --g_users > 0) return;
  Cache* c = g_cache;
  g_cache = nullptr;
  c->stop = true;
  SetEvent(c->request_event);
  WaitForSingleObject(c->thread, INFINITE);
  release(c);
}

McacheState mcache_state() {
  std::lock_guard lock(g_mu);
  McacheState s;
  if (g_cache) {
    s.exists = true;
    s.users = g_users;
    s.base = g_cache->base;
    s.size = g_cache->size;
  }
  return s;
}

BOOL select_memory_cache(uint32_t storage_id, int64_t size) {
  if (size == 0) size = kDefaultSize;
  std::unique_ptr<CacheDescriptor> descriptor;
  if (!mcache_join(size, &descriptor)) return FALSE;  // the set-up logged its failure
  if (!descriptor) VIDO_FAIL(ERROR_INVALID_PARAMETER);
  uint64_t address = reinterpret_cast<uintptr_t>(descriptor.get());
  const BOOL sent = storage_request(storage_id, 0x92338, &address, sizeof address, nullptr, 0);
  const DWORD err = GetLastError();
  descriptor.reset();
  if (!sent) {
    mcache_leave();
    VIDO_FAIL(err);
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace vidoapi
