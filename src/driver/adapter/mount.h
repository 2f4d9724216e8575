// The mount routine: turns the prepared file system into a mounted volume of the driver library and
// keeps it mounted until it is unmounted or its storage is ejected; plus the small routines the adapter
// and the file system use (token user SIDs, the Explorer label, shell refresh notifications).
#pragma once

#include <cstddef>
#include <string>

#include "driver/vido/vido_file_system.h"
#include "fs/fs_operations.h"
#include "platform/shell_notify.h"  // shell_notify_path

// Mounts and serves the volume. Arguments (UTF-8): "-volname=" or "volname=" the label, "-id=" the drive
// id, "-r" a removable storage; the last argument is the mount point: a drive letter "X:" (reached at
// $CORVALTINE_DRIVES/X) or an absolute directory. Returns 0 after an unmount or ejection, -5 when the
// mounting user cannot be read, -1 when the volume cannot be brought up; never throws.
int vido_mount(int argc, char** argv, const fs::fuse_operations* ops, size_t ops_size, void* user_data);

// The token user's SID as text ("S-1-22-1-<uid>"), or "error".
std::string token_user_sid(win32::HANDLE token);

// Stores the volume label where Explorer looks for it; registry failures are ignored.
void set_mountpoint_label(const std::u16string& key_suffix, const std::u16string& label);


namespace adapter {
// The process's one VidoFileSystem.
vido::VidoFileSystem& vido_file_system();
}  // namespace adapter
