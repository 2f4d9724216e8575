// The driver library's records: the callback table the class layer fills, the per-volume context, the
// records of open files and handles, and the wire formats exchanged with the kernel driver.
//
// Wire formats (ExchangeBlock, RequestRecord, MountRequest, CreateStorageRecord, LinkRecord,
// MountPointEntry, FileInfoReply) are fixed to the byte and little-endian; pointers and handles are 64 bits.
// MountContext's open-file list is guarded by its mutex; everything else in FileRecord and HandleRecord is
// touched only by the request the driver is serving for that handle.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <list>
#include <string>
#include <mutex>
#include <vector>

#include "platform/win32.h"

namespace vidoapi {

using win32::DWORD;
using win32::WCHAR;

struct MountContext;
struct FileRecord;

// What a listing callback tells about one entry.
struct DirEntryInfo {
  int64_t creation_time;
  int64_t last_access_time;
  int64_t last_write_time;
  int64_t change_time;
  int64_t end_of_file;
  int64_t allocation_size;
  uint32_t attributes;
  int64_t file_id;
};

// Reply of a file-information request (type 8), 64 bytes on the wire.
struct FileInfoReply {
  int64_t creation_time;
  int64_t last_access_time;
  int64_t last_write_time;
  int64_t change_time;
  int64_t end_of_file;
  int64_t allocation_size;
  int64_t file_id;
  uint32_t attributes;
  uint32_t link_count;
};
static_assert(sizeof(FileInfoReply) == 64);
static_assert(offsetof(FileInfoReply, attributes) == 56 && offsetof(FileInfoReply, link_count) == 60);

// Every callback receives the address of the context's owner slot first and returns a Win32 code.
using Owner = void**;
using Info = void**;  // address of a FileRecord's or HandleRecord's user slot

struct DriverCallbackTable {
  uint32_t size;  // 320
  uint32_t options;
  uint32_t read_chunk_limit;   // 0 = no limit
  uint32_t write_chunk_limit;  // 0 = no limit
  uint32_t mount_value;        // passed unchanged in the mount request
  uint32_t reserved;
  DWORD (*mount)(Owner, void* owner_object);
  DWORD (*unmount)(Owner);
  DWORD (*get_volume_size)(Owner, int64_t* total, int64_t* free);
  DWORD (*get_volume_label)(Owner, WCHAR* label, uint16_t* length_bytes);
  DWORD (*set_volume_label)(Owner, Info handle, const WCHAR* label, uint32_t length_bytes);
  DWORD (*get_volume_id)(Owner, uint32_t* id);
  DWORD (*open_volume)(Owner, Info handle, uint32_t volume_handle_count, uint32_t access, uint16_t share);
  DWORD (*cleanup_volume)(Owner, Info handle, uint32_t volume_open_count);
  DWORD (*close_volume)(Owner, Info handle, uint32_t volume_handle_count);
  DWORD (*create_file)(Owner, Info file, Info handle, const WCHAR* name, uint32_t name_bytes, uint32_t access,
                       uint32_t attributes, uint16_t share);
  DWORD (*open_file)(Owner, Info file, Info handle, uint32_t handle_count, const WCHAR* name, uint32_t name_bytes,
                     uint32_t access, uint32_t attributes, uint16_t share, uint32_t disposition);
  DWORD (*cleanup_file)(Owner, Info file, Info handle, uint32_t open_count);
  DWORD (*close_file)(Owner, Info file, Info handle, uint32_t handle_count, uint32_t delete_file);
  DWORD (*enumerate_directory)(Owner, Info dir, Info handle, const WCHAR* mask, uint32_t mask_bytes,
                               uint32_t wanted, uint32_t skip, uint32_t space_left, WCHAR* name,
                               uint32_t* name_bytes, WCHAR* short_name, uint32_t* short_bytes, DirEntryInfo* info);
  DWORD (*set_file_size)(Owner, Info file, const int64_t* allocation_size, const int64_t* end_of_file);
  DWORD (*set_file_attributes)(Owner, Info file, Info handle, const int64_t* creation, const int64_t* last_access,
                               const int64_t* last_write, const int64_t* change, uint32_t attributes);
  DWORD (*can_file_be_deleted)(Owner, Info file, Info handle);
  DWORD (*rename_or_move_file)(Owner, Info file, Info handle, const WCHAR* new_name, uint32_t name_bytes);
  DWORD (*read_file_data)(Owner, Info file, void* buffer, const int64_t* offset, uint32_t count, uint32_t* done);
  DWORD (*write_file_data)(Owner, Info file, const void* buffer, const int64_t* offset, uint32_t count,
                           uint32_t* done);
  DWORD (*get_file_info)(Owner, const WCHAR* path, uint32_t path_bytes, FileInfoReply* reply, WCHAR* short_name,
                         uint16_t* short_bytes, WCHAR* name, uint16_t* name_bytes);
  DWORD (*is_directory_empty)(Owner, Info dir, const WCHAR* name, const WCHAR* dir_path);
  DWORD (*enumerate_named_streams)(Owner, Info file, Info handle, WCHAR* name, uint32_t space, uint32_t* name_bytes,
                                   int64_t* size, int64_t* allocation_size);
  DWORD (*set_file_security)(Owner, Info file, Info handle, uint32_t bits, const void* descriptor, uint32_t length);
  DWORD (*get_file_security)(Owner, Info file, Info handle, uint32_t bits, void* buffer, uint32_t size,
                             uint32_t* needed);
  DWORD (*get_file_name_by_id)(Owner, uint64_t id, WCHAR* name, uint16_t* name_bytes);
  DWORD (*handle_request_18)(Owner, Info file, FileRecord* record, MountContext* context);
  DWORD (*handle_request_20)(Owner, Info file, uint64_t* value);
  DWORD (*enumerate_links)(Owner, Info file, Info handle, void* buffer, uint32_t size, uint32_t* needed);
  DWORD (*link_name)(Owner, Info file, Info handle, const WCHAR* name, uint32_t name_bytes);
  DWORD (*control)(Owner, Info file, Info handle, uint32_t code, const void* in, uint32_t in_size, void* out,
                   uint32_t out_size, uint32_t* returned);
  // One quota entry per call: `index` counts from the handle's quota position; `sid` in/out.
  DWORD (*query_quotas)(Owner, Info file, uint32_t index, void* sid, uint32_t* sid_bytes, int64_t* used,
                        int64_t* threshold, int64_t* limit, int64_t* change_time);
  DWORD (*set_quotas)(Owner, Info file, const void* sid, uint32_t sid_bytes, int64_t threshold, int64_t limit);
  DWORD (*query_volume_quota_control)(Owner, int64_t* threshold, int64_t* limit, uint32_t* flags);
  DWORD (*set_volume_quota_control)(Owner, int64_t threshold, int64_t limit, uint32_t flags);
  DWORD (*worker_started)(Owner);
  DWORD (*worker_stopping)(Owner);
};
static_assert(sizeof(DriverCallbackTable) == 320);
static_assert(offsetof(DriverCallbackTable, mount) == 24);
static_assert(offsetof(DriverCallbackTable, worker_stopping) == 24 + 36 * 8);

// Slot numbers (1-based, as the table is documented) for the mandatory check.
inline void* table_slot(const DriverCallbackTable& t, int n) {
  void* slot;
  std::memcpy(&slot, reinterpret_cast<const uint8_t*>(&t) + 24 + 8 * (n - 1), sizeof slot);
  return slot;
}

// The 136-byte request record; fields are read and written by offset (layouts per request type).
struct RequestRecord {
  uint8_t bytes[136];

  template <class T>
  T get(size_t offset) const {
    T v;
    std::memcpy(&v, bytes + offset, sizeof(T));
    return v;
  }
  template <class T>
  void set(size_t offset, T v) {
    std::memcpy(bytes + offset, &v, sizeof(T));
  }
  template <class T>
  T* ptr(size_t offset) const {
    return reinterpret_cast<T*>(static_cast<uintptr_t>(get<uint64_t>(offset)));
  }
  uint16_t type() const { return get<uint16_t>(0); }
  uint16_t sub_kind() const { return get<uint16_t>(2); }
  uint32_t variant() const { return get<uint32_t>(4); }
};
static_assert(sizeof(RequestRecord) == 136);

struct ExchangeBlock {
  uint32_t result;
  uint32_t buffer_size;
  uint64_t buffer;
  RequestRecord record;
};
static_assert(sizeof(ExchangeBlock) == 152);
static_assert(offsetof(ExchangeBlock, buffer) == 8 && offsetof(ExchangeBlock, record) == 16);

struct MountRequest {
  uint32_t timeout_ms;
  uint16_t longest_name_bytes;
  uint16_t longest_path_bytes;
  uint32_t mount_value;
  uint32_t flags;
  uint16_t fs_name_bytes;
  WCHAR fs_name[11];
};
static_assert(sizeof(MountRequest) == 40);
static_assert(offsetof(MountRequest, flags) == 12 && offsetof(MountRequest, fs_name) == 18);

struct MountReply {
  uint64_t channel;
  uint64_t completion;
};
static_assert(sizeof(MountReply) == 16);

struct CreateStorageRecord {
  uint32_t kind_code;
  uint16_t flags_low;
  uint16_t flags_high;
  uint32_t sector_size;
  uint16_t extra_bytes;
  uint16_t reserved;
  win32::GUID guid;
};
static_assert(sizeof(CreateStorageRecord) == 32);

struct LinkRecord {
  uint32_t flags;
  uint32_t name_bytes;
  uint64_t caller_session;
  uint64_t target_session;
};
static_assert(sizeof(LinkRecord) == 24);

struct MountPointEntry {
  uint32_t flags;
  uint32_t name_bytes;
  uint64_t reserved;
  uint64_t session;
};
static_assert(sizeof(MountPointEntry) == 24);

// The memory cache as the driver gets to know it with the mode-2 request: the two auto-reset events of
// the commit protocol, the size of the reserved range and the address of the request page.
struct CacheDescriptor {
  uint64_t request_event;
  uint64_t completion_event;
  uint64_t range_size;
  uint64_t request_page;
};
static_assert(sizeof(CacheDescriptor) == 32);
static_assert(offsetof(CacheDescriptor, range_size) == 16 && offsetof(CacheDescriptor, request_page) == 24);

// The start of the request page: what the driver asks the commit thread for, and its answer.
inline constexpr uint32_t kCacheCommit = 1;
inline constexpr uint32_t kCacheDecommit = 2;
struct CacheRequest {
  uint32_t operation;
  uint32_t size;     // bytes, whole pages
  uint64_t address;  // commit: the pages committed, or 0; decommit: the pages to give back
};
static_assert(sizeof(CacheRequest) == 16);
static_assert(offsetof(CacheRequest, address) == 8);

// One open file, shared by its handles.
struct FileRecord {
  MountContext* context = nullptr;
  std::list<struct HandleRecord*> handles;
  uint32_t open_count = 0;    // handles not yet cleaned up
  uint32_t handle_count = 0;  // handles not yet closed
  uint32_t attributes = 0;
  uint32_t flags = 0;  // bit 0: the root directory
  void* user = nullptr;
};

struct HandleRecord {
  FileRecord* file = nullptr;  // null for a volume handle
  void* user = nullptr;
  uint32_t deferred_result = 0;
  int32_t quota_position = -1;
  std::u16string mask;
  bool has_mask = false;
  std::u16string last_name;
  uint32_t last_name_capacity = 0;  // bytes, grown in steps of 256
  uint64_t originator_pid = 0;
  uint64_t originator_tid = 0;
  uint32_t listing_flags = 0;  // bit 1: "." owed, bit 2: ".." owed
};

struct RequestWorkerPool;

// One mounted volume.
struct MountContext {
  std::mutex mu;                       // guards files
  std::list<FileRecord*> files;        // open files
  std::list<HandleRecord*> volume_handles;
  DriverCallbackTable table{};
  uint32_t volume_open_count = 0;
  uint32_t volume_handle_count = 0;
  uint16_t longest_name_bytes = 0;
  uint16_t longest_path_bytes = 0;
  void* owner = nullptr;
  std::atomic<RequestWorkerPool*> pool{nullptr};
  uint32_t timeout_ms = 0;
  std::atomic<int32_t> references{1};
  bool mounted = false;  // the mount callback succeeded
  uint32_t storage_id = 0;
};

// Windows attribute and disposition values the handlers use.
inline constexpr uint32_t FILE_ATTRIBUTE_READONLY = 0x1;
inline constexpr uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr uint32_t FILE_ATTRIBUTE_ARCHIVE = 0x20;
inline constexpr uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;

}  // namespace vidoapi
