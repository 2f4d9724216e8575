// Mapping a network share to a local device name: the stand-in for the system's network-connection call.
//
// Linux has no per-logon-session drive letters to map a share to, and mounting one (CIFS) would need
// root, a kernel module and a reachable server; the stand-in therefore answers every request with
// "not supported", so that a share drive ends with one clear failure line. Thread-safe.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// Maps the share `remote` ("\\server\share") to `local` (a drive letter and its colon) for `user` with
// `password`, not remembered across log-ons. Answers 0, or a Win32 error code (here always 50,
// ERROR_NOT_SUPPORTED).
uint32_t map_network_share(const std::string& local, const std::string& remote, const std::string& user,
                           const std::string& password);

// The system's message for a Win32 error code, as one line without a line break.
std::string system_message(uint32_t code);

}  // namespace platform
