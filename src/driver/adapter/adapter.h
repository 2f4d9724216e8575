// The driver event adapter: the handlers registered on the VidoFileSystem that translate the driver's
// Windows-model events (UTF-16 "\" paths, FILETIMEs, attribute bits, Win32 codes) into calls on the file
// system's `fs_operations` table (UTF-8 "/" paths, stat records, -errno) and back.
//
// Handlers run concurrently on the library's request workers. The process-wide values below are set by
// the mount routine before the volume is mounted and only read afterwards, except the volume id and the
// last good volume size, which the volume-size handler updates atomically. Per-file state lives in the
// file info's user context, per-enumeration state in the enumeration info's; the adapter takes no locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "driver/vido/vido_file_system.h"
#include "fs/fs_operations.h"

namespace adapter {

struct AdapterState {
  const fs::fuse_operations* fuse_ops = nullptr;
  std::string mount_user_sid;
  std::u16string volume_label = u"Corvaltine";
  std::atomic<uint32_t> volume_id{0x37373737};
  // The last successful volume size (sectors); -1 until one succeeded.
  std::atomic<int64_t> last_total_sectors{-1};
  std::atomic<int64_t> last_free_sectors{-1};
  win32::HANDLE unmount_event = nullptr;  // manual reset; set by unmount and ejection
};

AdapterState& adapter_state();
// Back to the values before any mount (for tests).
void reset_adapter_state();

// Registers every handler of the adapter on `fs` (OnStorageEjected last).
void register_handlers(vido::VidoFileSystem& fs);

}  // namespace adapter
