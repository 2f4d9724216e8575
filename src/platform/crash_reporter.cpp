#include "platform/crash_reporter.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace platform {
namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kMaxSignal = 65;

// Prepared at registration: a signal handler may only call async-signal-safe functions.
char g_prefix[256];
struct sigaction g_previous[kMaxSignal];
bool g_installed = false;

void append_number(char* buf, size_t cap, size_t& len, int n) {
  char digits[12];
  size_t d = 0;
  unsigned v = n < 0 ? 0u : static_cast<unsigned>(n);
  do {
    digits[d++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0 && d < sizeof digits);
  while (d > 0 && len + 1 < cap) buf[len++] = digits[--d];
}

void on_fatal_signal(int sig, siginfo_t* info, void*) {
  char line[320];
  size_t len = 0;
  for (const char* p = g_prefix; *p && len + 1 < sizeof line; ++p) line[len++] = *p;
  append_number(line, sizeof line, len, sig);
  line[len++] = '\n';
  ssize_t ignored = ::write(STDERR_FILENO, line, len);
  (void)ignored;

  // Hand the signal on: restore what was there before, and either re-run the faulting instruction
  // (a real fault repeats at once) or raise it again (sent by kill, raise or abort).
  ::sigaction(sig, &g_previous[sig], nullptr);
  if (info == nullptr || info->si_code <= 0) ::raise(sig);
}

}  // namespace

MiniDmpSender::MiniDmpSender(const char* database, const char* application, const char* version,
                             const char* extra_text, uint32_t flags)
    : flags_(flags) {
  (void)extra_text;
  if (g_installed) return;
  std::snprintf(g_prefix, sizeof g_prefix, "%s %s (crash database %s): fatal signal ", application ? application : "",
                version ? version : "", database ? database : "");
  struct sigaction sa {};
  sa.sa_sigaction = on_fatal_signal;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  for (int sig : kFatalSignals) ::sigaction(sig, &sa, &g_previous[sig]);
  g_installed = true;
}

}  // namespace platform
