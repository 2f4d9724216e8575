// Virtual memory of the Win32 subset on mmap: a reservation is an inaccessible mapping without swap
// accounting, committing makes pages read-write, decommitting drops their contents and makes them
// inaccessible again. The reservations and their committed ranges are recorded, so that the kernel side
// can check an address the driver library hands it. Also the bitmap calls.
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <map>
#include <mutex>

#include "platform/win32.h"
#include "platform/win32_objects.h"

namespace win32 {

namespace {

struct Reservation {
  size_t size = 0;
  std::map<uintptr_t, uintptr_t> committed;  // start -> end, disjoint and not touching
};

std::mutex g_memory_mu;  // guards the two below
std::map<uintptr_t, Reservation>& reservations() {
  static auto* r = new std::map<uintptr_t, Reservation>;
  return *r;
}
size_t g_reservation_limit = 0;

size_t page_size() {
  static const size_t size = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

uintptr_t round_down(uintptr_t v) { return v & ~(page_size() - 1); }
uintptr_t round_up(uintptr_t v) { return (v + page_size() - 1) & ~(page_size() - 1); }

// The reservation holding [start, end), or null. REQUIRES: g_memory_mu held.
std::pair<const uintptr_t, Reservation>* reservation_of(uintptr_t start, uintptr_t end) {
  auto& all = reservations();
  auto it = all.upper_bound(start);
  if (it == all.begin()) return nullptr;
  --it;
  if (end > it->first + it->second.size || end < start) return nullptr;
  return &*it;
}

void add_range(std::map<uintptr_t, uintptr_t>& ranges, uintptr_t start, uintptr_t end) {
  auto it = ranges.upper_bound(start);
  if (it != ranges.begin() && std::prev(it)->second >= start) --it;
  while (it != ranges.end() && it->first <= end) {
    start = std::min(start, it->first);
    end = std::max(end, it->second);
    it = ranges.erase(it);
  }
  ranges[start] = end;
}

void remove_range(std::map<uintptr_t, uintptr_t>& ranges, uintptr_t start, uintptr_t end) {
  auto it = ranges.upper_bound(start);
  if (it != ranges.begin()) --it;
  while (it != ranges.end() && it->first < end) {
    uintptr_t s = it->first, e = it->second;
    if (e <= start) {
      ++it;
      continue;
    }
    it = ranges.erase(it);
    if (s < start) ranges[s] = start;
    if (e > end) ranges[end] = e;
  }
}

bool covered(const std::map<uintptr_t, uintptr_t>& ranges, uintptr_t start, uintptr_t end) {
  auto it = ranges.upper_bound(start);
  if (it == ranges.begin()) return false;
  --it;
  return it->first <= start && it->second >= end;
}

DWORD error_of_errno() { return errno == ENOMEM ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_PARAMETER; }

}  // namespace

void* VirtualAlloc(void* address, size_t size, DWORD type, DWORD protect) {
  if (size == 0 || (protect != PAGE_READWRITE && protect != PAGE_NOACCESS) ||
      !(type & (MEM_COMMIT | MEM_RESERVE)) || (type & ~(MEM_COMMIT | MEM_RESERVE))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const int prot = protect == PAGE_READWRITE ? PROT_READ | PROT_WRITE : PROT_NONE;
  std::lock_guard lock(g_memory_mu);
  if (type & MEM_RESERVE) {
    if (address != nullptr) {  // reserving at a chosen address is not offered
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    const size_t bytes = round_up(size);
    if (g_reservation_limit != 0 && bytes > g_reservation_limit) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    const bool commit = type & MEM_COMMIT;
    void* p = ::mmap(nullptr, bytes, commit ? prot : PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
      SetLastError(error_of_errno());
      return nullptr;
    }
    Reservation& r = reservations()[reinterpret_cast<uintptr_t>(p)];
    r.size = bytes;
    if (commit && prot != PROT_NONE) r.committed[reinterpret_cast<uintptr_t>(p)] = reinterpret_cast<uintptr_t>(p) + bytes;
    return p;
  }
  // Commit within a reservation: whole pages.
  const uintptr_t start = round_down(reinterpret_cast<uintptr_t>(address));
  const uintptr_t end = round_up(reinterpret_cast<uintptr_t>(address) + size);
  auto* r = reservation_of(start, end);
  if (!r) {
    SetLastError(ERROR_INVALID_ADDRESS);
    return nullptr;
  }
  if (::mprotect(reinterpret_cast<void*>(start), end - start, prot) != 0) {
    SetLastError(error_of_errno());
    return nullptr;
  }
  if (prot != PROT_NONE) add_range(r->second.committed, start, end);
  else remove_range(r->second.committed, start, end);
  return reinterpret_cast<void*>(start);
}

BOOL VirtualFree(void* address, size_t size, DWORD type) {
  std::lock_guard lock(g_memory_mu);
  const uintptr_t a = reinterpret_cast<uintptr_t>(address);
  if (type == MEM_RELEASE) {
    auto it = reservations().find(a);
    if (size != 0 || it == reservations().end()) {
      SetLastError(size != 0 ? ERROR_INVALID_PARAMETER : ERROR_INVALID_ADDRESS);
      return FALSE;
    }
    ::munmap(address, it->second.size);
    reservations().erase(it);
    return TRUE;
  }
  if (type != MEM_DECOMMIT || size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const uintptr_t start = round_down(a), end = round_up(a + size);
  auto* r = reservation_of(start, end);
  if (!r) {
    SetLastError(ERROR_INVALID_ADDRESS);
    return FALSE;
  }
  // Contents are dropped first, so that a later commit hands out zeroed pages as on Windows.
  ::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
  ::mprotect(reinterpret_cast<void*>(start), end - start, PROT_NONE);
  remove_range(r->second.committed, start, end);
  return TRUE;
}

BOOL VirtualUnlock(void* address, size_t size) {
  if (::munlock(address, size) != 0) {
    SetLastError(ERROR_NOT_LOCKED);
    return FALSE;
  }
  return TRUE;
}

bool committed_range(const void* address, size_t size) {
  const uintptr_t start = reinterpret_cast<uintptr_t>(address);
  if (size == 0 || start + size < start) return false;
  std::lock_guard lock(g_memory_mu);
  auto* r = reservation_of(start, start + size);
  return r && covered(r->second.committed, start, start + size);
}

bool copy_from_process(void* to, const void* from, size_t size) {
  if (size == 0) return true;
  iovec local{to, size};
  iovec remote{const_cast<void*>(from), size};
  return ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

bool copy_to_process(void* to, const void* from, size_t size) {
  if (size == 0) return true;
  iovec local{const_cast<void*>(from), size};
  iovec remote{to, size};
  return ::process_vm_writev(::getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

void set_reservation_limit(size_t bytes) {
  std::lock_guard lock(g_memory_mu);
  g_reservation_limit = bytes;
}

// ---- bitmaps

namespace {
bool bit(const RTL_BITMAP* b, ULONG i) { return (b->Buffer[i / 32] >> (i % 32)) & 1u; }
void put(RTL_BITMAP* b, ULONG i, bool v) {
  if (v) b->Buffer[i / 32] |= 1u << (i % 32);
  else b->Buffer[i / 32] &= ~(1u << (i % 32));
}

// The first run of `count` clear bits starting in [from, to), or 0xFFFFFFFF.
ULONG find_clear(const RTL_BITMAP* b, ULONG count, ULONG from, ULONG to) {
  ULONG run = 0;
  for (ULONG i = from; i < b->SizeOfBitMap; ++i) {
    if (run == 0 && i >= to) break;
    if (run == 0 && i % 32 == 0 && b->Buffer[i / 32] == 0xFFFFFFFFu) {  // a full word: skip it whole
      i += 31;
      continue;
    }
    if (bit(b, i)) {
      run = 0;
      continue;
    }
    if (++run == count) return i + 1 - count;
  }
  return 0xFFFFFFFFu;
}
}  // namespace

void RtlInitializeBitMap(RTL_BITMAP* bitmap, ULONG* buffer, ULONG bits) {
  bitmap->SizeOfBitMap = bits;
  bitmap->Buffer = buffer;
}

ULONG RtlFindClearBitsAndSet(RTL_BITMAP* bitmap, ULONG count, ULONG hint) {
  if (count == 0 || count > bitmap->SizeOfBitMap) return 0xFFFFFFFFu;
  if (hint >= bitmap->SizeOfBitMap) hint = 0;
  ULONG at = find_clear(bitmap, count, hint, bitmap->SizeOfBitMap);
  if (at == 0xFFFFFFFFu && hint > 0) at = find_clear(bitmap, count, 0, hint);
  if (at == 0xFFFFFFFFu) return at;
  for (ULONG i = at; i < at + count; ++i) put(bitmap, i, true);
  return at;
}

void RtlClearBits(RTL_BITMAP* bitmap, ULONG first, ULONG count) {
  for (ULONG i = first; i < first + count && i < bitmap->SizeOfBitMap; ++i) put(bitmap, i, false);
}

bool RtlAreBitsSet(const RTL_BITMAP* bitmap, ULONG first, ULONG count) {
  if (count == 0 || first >= bitmap->SizeOfBitMap || count > bitmap->SizeOfBitMap - first) return false;
  for (ULONG i = first; i < first + count; ++i) {
    if (!bit(bitmap, i)) return false;
  }
  return true;
}

}  // namespace win32
