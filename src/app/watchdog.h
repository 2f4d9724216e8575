// The parent watchdog: ends a mounted drive's process once the controlling application that started it
// has gone and the drive has nothing left to send, so that a drive does not outlive its controller.
//
// "Nothing left to send" is what the queue reports as "Up to date": its worker is not busy and no row
// waits for it, including a file still settling after its last write, which the worker has not taken
// yet. A drive whose first parent was init or a service manager has no controlling application, and
// the watchdog never ends it (platform::parent_alive).
//
// One detached thread for the life of the process; its checks only read thread-safe state.
#pragma once

#include <functional>

class Qorm;

namespace app {

// Whether the drive still has work for the remote side: the queue's worker busy, or a row waiting for
// it. False for a drive without a queue.
bool drive_busy(Qorm& qorm);

// The watchdog's loop: checks at once and then every 2 s (on the process clock); calls `end` when
// `parent_alive` answers false while `busy` answers false, and returns after `end` returns.
void watch_parent(const std::function<bool()>& parent_alive, const std::function<bool()>& busy,
                  const std::function<void()>& end);

// Thread body, started and detached by main just before the mount: watch_parent over this process's
// parent and `qorm`'s drive; the end dismounts the drive and ends the process with 0.
[[noreturn]] void parent_watchdog(Qorm* qorm);

}  // namespace app
