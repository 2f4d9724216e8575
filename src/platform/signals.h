// Process-wide signal settings made once at start.
#pragma once

namespace platform {

// A controlling application or shell client that goes away must not kill the process through a write
// to its closed pipe or socket: the write fails with EPIPE instead.
void ignore_broken_pipes();

}  // namespace platform
