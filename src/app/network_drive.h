// Network-share drives (type "smb"): instead of building a file system, the process maps an existing
// network share to the drive's mount path through the platform, reports the outcome to the controlling
// application and ends. Runs once, on the first thread, before any other thread writes to standard output.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

class Nativity;

namespace app {

// Maps `remote` to `local` for `user` with `password`: 0, or a Win32 error code.
using ShareMapper = std::function<uint32_t(const std::string& local, const std::string& remote,
                                           const std::string& user, const std::string& password)>;

// Asks the controlling application for the password of "username" ("CORVALTINE_AUTH_PASSWORD:<username>",
// one reply line; none counts as an empty password), maps the share "host" to "mountPath" through the
// platform, and reports "CORVALTINE_CONNECT_PROGRESS:drive_connected" or one line
// "CORVALTINE_CONNECT_FAILURE:<the system's message>". Needs the process's Nativity. Always 0.
int connect_network_drive(std::map<std::string, std::string> options);

// The same over a given channel and mapping, for tests.
int connect_network_drive(const std::map<std::string, std::string>& options, Nativity& channel,
                          const ShareMapper& map);

}  // namespace app
