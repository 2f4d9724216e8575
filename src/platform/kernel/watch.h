// A short look for something another thread is about to do, before sleeping on it.
//
// A request crosses threads several times: from the kernel to a request thread, to a library worker and
// back. A sleep and the wake-up that ends it cost tens of microseconds on a virtual machine, more than
// most requests; a thread that has just handed work over, or just finished some, therefore looks for the
// answer or the next request for a moment first. Each look yields the processor, so that the thread it
// waits for runs even where threads outnumber processors.
#pragma once

#include <chrono>
#include <thread>

namespace kernel {

inline constexpr auto kWatchTime = std::chrono::microseconds(50);

// Whether `ready` turned true within kWatchTime. The real clock bounds it: tests that drive the program's
// clock must not make it go on.
template <class Ready>
bool watch(Ready ready) {
  const auto until = std::chrono::steady_clock::now() + kWatchTime;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace kernel
