#include "platform/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/kernel/fuse_frontend.h"

extern char** environ;

namespace platform {
namespace {

// Recorded while the program is loaded: a later read could already see the adoptive parent.
const pid_t g_start_parent = ::getppid();

// How long `end_process` lets the mount routine take the drive down before it ends the process itself.
constexpr auto kDismountBound = std::chrono::seconds(30);

// Starts `path` with no arguments and the standard streams other than error on /dev/null.
bool spawn(const std::string& path, bool own_session, pid_t* pid) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return false;
  }
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (own_session) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // A program started from here must not inherit our handling of SIGPIPE.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGDEF;
  if (own_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);
  std::vector<char*> argv = {const_cast<char*>(path.c_str()), nullptr};
  const int rc = posix_spawn(pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0;
}

}  // namespace

pid_t start_parent() { return g_start_parent; }

bool parent_alive(pid_t start, pid_t current) { return start <= 1 || current == start; }

bool parent_alive() { return parent_alive(g_start_parent, ::getppid()); }

std::string own_executable() {
  std::string buffer(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n <= 0 || static_cast<size_t>(n) >= buffer.size()) return "";
  buffer.resize(static_cast<size_t>(n));
  return buffer;
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool run_and_wait(const std::string& path) {
  pid_t pid = -1;
  if (!spawn(path, false, &pid)) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return true;
}

bool start_detached(const std::string& path) {
  pid_t pid = -1;
  return spawn(path, true, &pid);
}

void end_process(int code) {
  // Standard output is not flushed here: every writer of it flushes each line under its own lock.
  if (kernel::dismount_all()) {
    // The mount routine returns on the first thread and the program ends there with its result.
    std::this_thread::sleep_for(kDismountBound);
  }
  ::_exit(code);
}

}  // namespace platform
