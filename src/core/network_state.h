// `network_online`: whether the remote side looked reachable at the last attempt. 1 at start; the
// transport clears it when a host cannot be resolved or reached and sets it again on any reply; the
// SFTP connect and the shell command "setOnlineStatus" set it too. While it is 0, work that needs the
// remote side (folder listings, uncached reads) fails at once. Any thread may read or write it.
#pragma once

#include <atomic>
#include <cstdint>

extern std::atomic<int32_t> network_online;
