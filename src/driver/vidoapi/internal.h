// Shared internals of the core layer: process-wide state, the event log, storage-device requests and the
// request handlers. Not for the class layer.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "driver/vidoapi/records.h"
#include "driver/vidoapi/vidoapi.h"
#include "platform/win32.h"

namespace vidoapi {

using namespace win32;

// ---- event log

enum class Unit { kVidoapi, kMcache, kRiruror, kInstall };
// Writes one event when the log is switched on; never changes the thread's last error.
void report(WORD type, Unit unit, int line, const std::u16string& text);
// An error event whose text is the code in decimal.
void report_error(Unit unit, int line, DWORD code);
// Reads the switch again (it is otherwise read once per process).
void reload_event_log_switch();

// Reports `code` for `unit` at the caller's line, leaves it as the thread's last error and returns FALSE
// from the enclosing function. VIDO_FAIL reports for the unit constant `kUnit` of the calling file.
#define VIDO_FAIL_IN(unit, code)                              \
  do {                                                        \
    ::win32::DWORD vido_fail_code_ = (code);                  \
    ::vidoapi::report_error(unit, __LINE__, vido_fail_code_); \
    ::win32::SetLastError(vido_fail_code_);                   \
    return ::win32::FALSE;                                    \
  } while (0)
#define VIDO_FAIL(code) VIDO_FAIL_IN(kUnit, code)

// ---- process-wide state written by Initialize

struct LibraryState {
  bool has_bus_guid = false;
  GUID bus_guid{};
  std::u16string bus_guid_text;  // "{XXXXXXXX-...}"
  std::u16string service_name;   // e.g. "vido6"
  DWORD current_handle_slot = TLS_OUT_OF_INDEXES;
};
LibraryState& state();
// The library's worker TLS slot (allocated once; TLS_OUT_OF_INDEXES when that failed).
DWORD worker_slot();
// Parses a GUID in registry text form (38 characters with braces); false when malformed.
bool parse_guid(const std::u16string& text, GUID* guid);
std::u16string guid_text(const GUID& guid);

// ---- storage devices

// Opens the storage device of `storage_id` through its bus; null with the last error set on failure.
HANDLE open_storage(uint32_t storage_id);
// Opens the storage, sends one request and closes it again; the last error is the request's.
BOOL storage_request(uint32_t storage_id, DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size,
                     DWORD* returned = nullptr);
BOOL create_storage_on_bus(uint32_t kind, uint32_t flags, uint32_t sector_size, const GUID* guid, uint32_t* id);
BOOL unmount_through_device(uint32_t storage_id, BOOL force);
uint32_t kind_code_of(uint32_t kind);  // 0 when unknown
uint32_t bus_flags_of(uint32_t flags);
uint32_t library_flags_of(uint32_t bus_flags);

// ---- memory cache (cache mode 2)

// Sets the process-wide memory cache up with `size` bytes, or joins the one that exists. With neither a
// cache nor a size above 0 nothing is made and the answer is TRUE without a descriptor; otherwise a user
// is counted and `descriptor` receives the cache's descriptor for the mode-2 request.
BOOL mcache_join(int64_t size, std::unique_ptr<CacheDescriptor>* descriptor);
// The descriptor of the cache; null when there is none.
std::unique_ptr<CacheDescriptor> mcache_descriptor();
// One user less; the last one tears the cache down (the driver must have given up its pages by then).
void mcache_leave();
// Joins the cache (`size` 0: 300 MiB) and sends the mode-2 request with its descriptor; leaves again
// when the driver refuses it.
BOOL select_memory_cache(uint32_t storage_id, int64_t size);
struct McacheState {
  bool exists = false;
  uint32_t users = 0;
  void* base = nullptr;
  uint64_t size = 0;
};
McacheState mcache_state();

// ---- requests

// Runs the handler of the record's type; returns the Win32 result for the driver.
DWORD dispatch_request(MountContext* context, RequestRecord* record);
// Closes every open handle and volume handle of the context (the channel is gone).
void close_all_open(MountContext* context);
// Sets the current-handle slot of this thread.
void set_current_handle(void* handle_info);
// Entry lists handed to the driver chain through a leading 32-bit offset to the next entry (0 in the
// last): links the entry at `prev` (-1: none yet) to the one at `at`, which becomes `prev`.
inline void chain_entry(uint8_t* out, int64_t& prev, uint32_t at) {
  if (prev >= 0) {
    const uint32_t next = at - static_cast<uint32_t>(prev);
    std::memcpy(out + prev, &next, 4);
  }
  prev = at;
}

}  // namespace vidoapi
