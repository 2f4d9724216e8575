// Process-wide signal settings made once at start.
#pragma once

namespace platform {

// A controlling application or shell client that goes away must not kill the process through a write
// to its closed pipe or socket: the write fails with EPIPE instead.
void ignore_broken_pipes();

// For a process that serves without a mount: holds back SIGTERM, SIGINT and SIGHUP in the calling
// thread and in every thread it starts afterwards, so that `wait_for_stop_signal` takes them instead of
// their default action ending the process in the middle of an operation. Call before starting threads.
void block_stop_signals();
// Waits until one of those signals arrives and answers its number; from then on the calling thread
// lets them through, so a second one ends the process. REQUIRES: `block_stop_signals` first.
int wait_for_stop_signal();

}  // namespace platform
