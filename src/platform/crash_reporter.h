// Stand-in for the crash reporter the daemon registers at start.
//
// The reporter on the original platform uploads a minidump; here it only makes a fatal signal visible:
// the first `MiniDmpSender` installs handlers for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT that write
// one line naming the signal, the application and its version to standard error, then let the signal
// take its course (the previous handler, or the default action). Keep one instance for the process's
// life. Not thread-safe: construct it on the first thread, before other threads start.
#pragma once

#include <cstdint>

namespace platform {

class MiniDmpSender {
 public:
  MiniDmpSender(const char* database, const char* application, const char* version, const char* extra_text,
                uint32_t flags);
  MiniDmpSender(const MiniDmpSender&) = delete;
  MiniDmpSender& operator=(const MiniDmpSender&) = delete;

  uint32_t getFlags() const { return flags_; }
  void setFlags(uint32_t flags) { flags_ = flags; }

 private:
  uint32_t flags_;
};

}  // namespace platform
