// The FUSE front-end of the stand-in kernel driver: it makes the drive mount for real on Linux.
//
// A mount point added to a storage (a link, see Driver::set_link_observer) brings up a FUSE session on
// the link's directory; each Linux kernel file request that arrives there becomes driver requests on the
// storage's volume through the file-system layer (FileSystem), answered by the driver library's workers.
// The caller's uid travels with every request and becomes the requestor token (SID "S-1-22-1-<uid>").
// Removing the link unmounts. An unmount from outside (`fusermount3 -u`, or SIGTERM/SIGINT to this
// process) is a dismount by the system: the session ends and the volume is closed, so the library tears
// the mount down as after any dismount.
//
// Threads: per session, libfuse's request threads (each blocks on its driver request until a library
// worker completes it), one loop thread, and one notifier thread that alone sends directory
// invalidations, so that no request thread ever waits on the kernel for its own mount.
// Lock order: the session registry's lock, then a session's inode-table lock, then its state lock; none
// of them is held across a driver request, a libfuse call that may block on the kernel, or a join.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/win32.h"

namespace kernel {

struct FuseOptions {
  // Lets other users reach the drive, so that the requestor check answers them; tests only: the drive
  // mounts without it, and the kernel then refuses every other user itself.
  bool allow_other = false;
  // A deadline for each driver request; none by default, as the kernel's FUSE client has none.
  std::optional<std::chrono::milliseconds> timeout;
  // How long the kernel may trust attributes and names (and names known to be absent) without asking.
  double cache_seconds = 1.0;
};

// Mount points mount for real from now on (`on`), or are records only again (live sessions end then).
// Turning it on also routes the shell's folder-change notifications to the sessions as invalidations.
// The program calls it once before its first mount; tests of the library alone leave it off.
void enable_fuse_mounts(bool on, const FuseOptions& options = {});

// The directory a link mounts on: "X:" (also "X:;host;share") -> <drives folder>/X; "/abs/dir" (also
// "\??\/abs/dir" and "/abs/dir;host;share") -> "/abs/dir"; "" when the link names no directory.
std::string mount_directory(const std::u16string& link);

// Whether `dir` is a mount point of any file system (read from the mount table, not from `dir`).
bool mount_point_in_use(const std::string& dir);

// Why a drive cannot be mounted on `mount_path` (a drive letter "X:" or an absolute directory, as the
// mount routine takes it), as a sentence that names it, or "" when it can. A letter's directory is made
// when missing; a letter in use is no problem, since the mount routine then takes another one.
std::string mount_point_problem(const std::string& mount_path);

// Whether a FUSE session of ours is live on `dir`.
bool fuse_mounted(const std::string& dir);

// Ends every live session as an unmount from outside does (the mount routine then returns 0); true when
// one was live.
bool dismount_all();

// A folder's contents changed on the remote side: `path` is the mount path followed by the folder path
// ("X:/a/b", "/mnt/drive/a/b"). Queued; the session's notifier thread invalidates what the kernel cached.
void notify_folder_changed(const std::string& path);

// The errno a driver request's Win32 result stands for (EIO for anything unknown).
int errno_of(win32::DWORD error);

}  // namespace kernel
