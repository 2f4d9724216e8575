// The driver library's core layer: initialisation, storages and their mount points, mounting a volume
// with its pool of request workers, the per-thread requests a callback may make, and the driver status.
//
// Every operation returns BOOL with the Win32 error in the thread's last error (win32::GetLastError) and
// throws nothing; failures are also written to the library's event log when it is switched on. The
// class layer is the only caller. Thread-safe unless noted.
#pragma once

#include <cstdint>

#include "driver/vidoapi/records.h"
#include "platform/win32.h"

namespace vidoapi {

using win32::BOOL;
using win32::GUID;
using win32::HANDLE;
using win32::LUID;

// Storage kinds 0-3 and the library's storage-flag bits (0x1, 0x2, 0x8, 0x10, 0x2000, 0x4000, 0x8000).
// Mount-point flags.
inline constexpr uint32_t MOUNT_POINT_SYMLINK = 0x10000;
inline constexpr uint32_t MOUNT_POINT_DRIVE_LETTER = 0x20000;
inline constexpr uint32_t MOUNT_POINT_NETWORK_SHARE = 0x40000;
inline constexpr uint32_t MOUNT_POINT_SESSION = 0x10000000;
inline constexpr uint32_t MOUNT_POINT_NO_BROADCAST_WAIT = 0x20000000;

// Finds the installed driver for `product` ("Corvaltine5"): ERROR_FS_DRIVER_REQUIRED when there is none.
BOOL Initialize(const char* product);

BOOL CreateStorage(uint32_t kind, uint32_t flags, uint32_t sector_size, const GUID* guid, uint32_t* storage_id);
BOOL DeleteStorage(uint32_t storage_id);
// Locks (unless forced), dismounts and unmounts the volume, then waits (bounded) for the driver's
// termination event.
BOOL UnmountStorage(uint32_t storage_id, BOOL force);
// Cache modes: 0 none, 1 the driver's own cache, 2 the memory cache of this process with `size` bytes
// (0: 300 MiB), shared by every volume in mode 2.
BOOL SetCacheMode(uint32_t storage_id, uint32_t mode, int64_t size);
BOOL SetStorageOption(uint32_t storage_id, uint32_t code, uint32_t value);    // 0x92148, 0x92164
BOOL SetStorageOption64(uint32_t storage_id, uint32_t code, uint64_t value);  // 0x92378
BOOL GetEjectionEvent(uint32_t storage_id, HANDLE* event);
BOOL GetStorageStatus(uint32_t storage_id, uint32_t* status);
BOOL SetStorageState(uint32_t storage_id, uint32_t state);
BOOL GetStorageKind(uint32_t storage_id, uint32_t* kind);
BOOL GetStorageFlags(uint32_t storage_id, uint32_t* flags);
BOOL GetStorageSectorSize(uint32_t storage_id, uint16_t* sector_size);
BOOL GetStorageGuid(uint32_t storage_id, GUID* guid);
// Whether the storage's volume is mounted (a request worker is serving it).
BOOL IsVolumeMounted(uint32_t storage_id);

// Mount points. `session` null (or all zero) means none.
BOOL AddMountPoint(uint32_t storage_id, uint32_t flags, const LUID* session, const WCHAR* name);
BOOL RemoveMountPoint(uint32_t storage_id, uint32_t flags, const LUID* session, const WCHAR* name);
BOOL MountPointCount(uint32_t storage_id, uint32_t* count);
// `name_bytes` in: capacity of `name`; out: bytes needed or written including the terminator.
BOOL MountPointAt(uint32_t storage_id, uint32_t index, uint32_t* flags, LUID* session, uint32_t* name_bytes,
                  WCHAR* name);
// First drive letter D..Z not in use, or 0.
char FirstFreeDriveLetter();
// Runs `callback(storage_id, context)` once when the storage is ejected.
using EjectionCallback = void (*)(uint32_t storage_id, void* context);
BOOL StartEjectionWatcher(uint32_t storage_id, EjectionCallback callback, void* context);
BOOL StopEjectionWatcher(uint32_t storage_id);
// Tells applications a drive letter arrived or went away (recorded by the platform).
void BroadcastDriveChange(char letter, bool arrival, bool wait);

// Mounts the storage's volume and starts its request workers.
BOOL MountVolume(uint32_t storage_id, const DriverCallbackTable* table, uint32_t base_flag, uint32_t min_workers,
                 uint32_t max_workers, uint32_t timeout_ms, uint32_t longest_name, uint32_t longest_path,
                 uint32_t fs_name_chars, const WCHAR* fs_name, void* owner);
// The mount flag word a table announces (for the mount request).
uint32_t MountFlagWord(const DriverCallbackTable& table, uint32_t base_flag);

// Per-thread requests: valid only on a request worker while it serves a request.
HANDLE RequestorToken();  // INVALID_HANDLE_VALUE on failure
// `length` in: buffer size in bytes; out: as documented (name bytes + 2, or needed size + 2, or 0).
BOOL OriginatorProcessName(uint32_t process_id, WCHAR* buffer, uint32_t* length);
uint64_t OriginatorThread(uint32_t thread_id);  // ~0 on failure
BOOL ExtendTimeout(uint32_t timeout_ms);

// The handle info the current request concerns (set before size, read, write and type-20 callbacks).
void* CurrentHandleInfo();

// Driver package status: module 1 (bus), 2 (file-system driver), 0x10000, 0x20000 (helper modules).
BOOL QueryDriverStatus(const char* product, uint32_t module, uint32_t* installed, uint32_t* version_high,
                       uint32_t* version_low, win32::SERVICE_STATUS* status);

// Pool sizing for `processors`: {minimum, maximum} from the requested values (0 = default).
struct PoolSize {
  uint32_t minimum, maximum;
};
PoolSize pool_size(uint32_t processors, uint32_t minimum, uint32_t maximum);

}  // namespace vidoapi
