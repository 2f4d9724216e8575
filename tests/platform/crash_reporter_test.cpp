#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/crash_reporter.h"

namespace {

// Registers the reporter in a child (its handlers are process-wide), ends the child with `sig`, and
// returns what the child wrote on standard error and how it ended.
std::pair<std::string, int> crash_child(int sig) {
  int fds[2];
  if (::pipe(fds) != 0) return {"", -1};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::dup2(fds[1], 2);
    platform::MiniDmpSender sender("corvaltine", "qorm", "2023.4.1", nullptr, 0x2010);
    sender.setFlags(sender.getFlags() | 1);
    if (sender.getFlags() != 0x2011) ::_exit(3);
    if (sig == SIGABRT) std::abort();
    ::raise(sig);
    ::_exit(4);
  }
  ::close(fds[1]);
  std::string err;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) err.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {err, WIFSIGNALED(status) ? WTERMSIG(status) : -WEXITSTATUS(status)};
}

TEST(CrashReporter, WritesOneLineOnAFatalSignalAndLetsItEndTheProcess) {
  auto [err, ended_by] = crash_child(SIGABRT);
  EXPECT_EQ(err, "qorm 2023.4.1 (crash database corvaltine): fatal signal " + std::to_string(SIGABRT) + "\n");
  EXPECT_EQ(ended_by, SIGABRT);
}

TEST(CrashReporter, HandsTheSignalOnToTheHandlerBeforeIt) {
  // Under the sanitizers the earlier handler reports and exits; otherwise the default action kills.
  for (int sig : {SIGBUS, SIGILL, SIGSEGV, SIGFPE}) {
    auto [err, ended_by] = crash_child(sig);
    EXPECT_TRUE(err.starts_with("qorm 2023.4.1 (crash database corvaltine): fatal signal " + std::to_string(sig) +
                                "\n"))
        << err;
    EXPECT_NE(ended_by, 0) << sig;
    EXPECT_NE(ended_by, -4) << sig;  // never carries on after the signal
  }
}

}  // namespace
