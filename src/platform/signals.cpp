#include "platform/signals.h"

#include <csignal>
#include <initializer_list>
#include <pthread.h>

namespace platform {

namespace {

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
  return set;
}

}  // namespace

void ignore_broken_pipes() { ::signal(SIGPIPE, SIG_IGN); }

void block_stop_signals() {
  const sigset_t set = stop_signals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int wait_for_stop_signal() {
  const sigset_t set = stop_signals();
  int sig = 0;
  while (::sigwait(&set, &sig) != 0) {
  }
  // A second stop signal is not held back: it ends the process at once, however long the stop takes.
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  return sig;
}

}  // namespace platform
