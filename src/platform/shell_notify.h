// Hooks through which the daemon tells the desktop shell (or, on Linux, the FUSE front-end) that
// something it shows changed: a folder's contents after a background listing, or one item's icon.
//
// Both are no-ops until a hook is installed: the mount routine installs one that turns the calls into
// kernel cache invalidations, tests install recorders. Thread-safe; a hook runs on the caller's
// thread and must not block for long (callers may hold their own locks, never the parent-line lock).
#pragma once

#include <functional>
#include <string>

namespace platform {

enum class ShellChange {
  folder_contents,  // a folder's listing changed (the path is a folder)
  item,             // one item changed (its icon or pin state)
};

using ShellNotifyHook = std::function<void(ShellChange, const std::string& path)>;

// Installs `hook` (an empty function restores the no-op).
void set_shell_notify_hook(ShellNotifyHook hook);

}  // namespace platform

// Tells the shell that the contents of the folder at `path` (mount path + folder path) changed.
// Always returns 0.
int shell_notify_path(const std::string& path);
// Tells the shell that the item at `path` changed.
void shell_notify_item(const std::string& path);
