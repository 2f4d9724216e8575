#include "platform/termination.h"

#include <csignal>
#include <pthread.h>
#include <thread>

namespace platform {

void on_termination_request(std::function<void()> stop) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, stop = std::move(stop)] {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) return;
    stop();
    // Should the stop not end the process, the next request does.
    int again = 0;
    if (sigwait(&set, &again) != 0) return;
    ::signal(again, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, again);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(again);
  }).detach();
}

}  // namespace platform
