// The per-user and per-machine folders the daemon keeps its files in.
//
// Each folder comes from the environment so that tests (and users) can point it elsewhere:
//   local application data:  $LOCALAPPDATA, else $XDG_DATA_HOME, else ~/.local/share
//   roaming application data: $APPDATA, else $XDG_CONFIG_HOME, else ~/.config
//   system profile folder:    $CORVALTINE_SYSTEM_DIR, else /var/lib/corvaltine
// Thread-safe: every call reads the environment afresh.
#pragma once

#include <string>

namespace platform {

std::string local_app_data();
std::string roaming_app_data();
// Created with mode 0700 on first use: it holds secrets.
std::string system_dir();
// Where drive letters "X:" are mounted: $CORVALTINE_DRIVES, else <local app data>/drives.
std::string drives_dir();

// Creates `path` and its missing parents with `mode`; true when the folder exists afterwards.
bool make_dirs(const std::string& path, unsigned mode = 0755);

// Takes the exclusive lock of the folder `folder` (an advisory lock on the file "drive.lock" in it,
// which then names this process). The kernel releases it when the process ends, however it ends.
// Answers the descriptor that holds it (kept open, close-on-exec), -1 when another process holds it
// (`*holder` then names that process), or -2 when the lock file cannot be opened.
int lock_folder(const std::string& folder, std::string* holder);
void unlock_folder(int fd);

}  // namespace platform
