#include "app/drive_service.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <iostream>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "app/qorm_main.h"
#include "core/log.h"
#include "platform/kernel/fuse_frontend.h"
#include "platform/utf.h"

extern char** environ;

namespace app {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kFirstPause{1};
constexpr std::chrono::seconds kLongestPause{60};
// A drive that ran this long before it failed starts over with the shortest pause.
constexpr std::chrono::seconds kStableRun{60};
constexpr std::chrono::milliseconds kReadyPoll{200};

std::string member(const json& entry, const char* key) {
  if (!entry.is_object()) return "";
  auto it = entry.find(key);
  return (it != entry.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

std::string own_executable() {
  char buffer[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// The directory a drive's mount point becomes: a drive letter "X:" or an absolute directory; "" for
// anything else.
std::string mount_directory_of(const std::string& mountpoint) {
  if (mountpoint.empty()) return "";
  return kernel::mount_directory(platform::utf8_to_utf16_lossy(mountpoint));
}

// The drive's first entry in the list named `name`; null when there is none or the list cannot be read.
json find_drive(const std::string& name, std::string& error) {
  json list;
  if (!drives_read(drive_list_path(), list, error)) return nullptr;
  if (list.is_array()) {
    for (const auto& e : list) {
      if (e.is_object() && e.contains("name") && e["name"].is_string() && e["name"] == name) return e;
    }
  }
  error = "No drive in the list " + drive_list_path() + " is named " + name;
  return nullptr;
}

// The drive's own command line, as a controlling application would start it: its settings as
// key=value pairs (secrets are masked wherever arguments are echoed), plus the mount options. No
// "qorm=true": no controlling application listens, so nothing asks one.
std::vector<std::string> drive_arguments(const std::string& program, const json& e) {
  const std::string type = member(e, "type");
  const std::string backend = e.contains("protocol") && e["protocol"].is_string() ? member(e, "protocol") : type;
  auto flag = [&](const char* key) {
    auto it = e.find(key);
    return (it != e.end() && it->is_boolean() && it->get<bool>()) ? "true" : "false";
  };
  std::vector<std::string> args = {program,
                                   "type=" + backend,
                                   "protocol=" + type,
                                   "name=" + member(e, "name"),
                                   "volname=" + member(e, "name"),
                                   "id=" + member(e, "id"),
                                   "host=" + member(e, "server"),
                                   "username=" + member(e, "username"),
                                   "mountPath=" + member(e, "mountpoint"),
                                   "favoritesFile=" + drive_list_path(),
                                   std::string("networkRead=") + flag("networkRead"),
                                   std::string("networkWrite=") + flag("networkWrite")};
  // Settings the drive reads only when they are given.
  for (const char* key : {"port", "password", "root", "region", "remotePath", "mountType", "proxy", "tenant",
                          "authentication", "requireMFA", "authorizationCode"}) {
    if (!member(e, key).empty()) args.push_back(std::string(key) + "=" + member(e, key));
  }
  args.push_back("-id=" + member(e, "id"));
  args.push_back("-volname=" + member(e, "name"));
  return args;
}

// Runs in the forked child: the drive itself, as a drive process of its own would.
[[noreturn]] void run_drive(const std::string& program, const json& entry) {
  std::vector<std::string> args = drive_arguments(program, entry);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = qorm_main(static_cast<int>(args.size()), argv.data());
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(rc);
}

std::string describe(int status) {
  if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

timespec timespec_of(std::chrono::milliseconds d) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(d.count() / 1000);
  ts.tv_nsec = static_cast<long>((d.count() % 1000) * 1000000);
  return ts;
}

bool is_stop_signal(int sig) { return sig == SIGTERM || sig == SIGINT || sig == SIGHUP; }

// A drive that crashed leaves its FUSE mount behind, dead ("transport endpoint is not connected"); the
// next start could not mount there. Only a dead mount is taken away, never a live one of anybody.
void clear_dead_mount(const std::string& dir) {
  struct stat st {};
  if (!kernel::mount_point_in_use(dir) || ::stat(dir.c_str(), &st) == 0 || errno != ENOTCONN) return;
  CLOG(INFO, "info") << "Taking away the dead mount on " << dir;
  const char* argv[] = {"fusermount3", "-u", "-z", "-q", dir.c_str(), nullptr};
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "fusermount3", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// The service's work: mounts the drive, again after each crash, until it is stopped or the drive ends.
int supervise(const std::string& service, const std::string& drive, const std::string& program, int lock_fd) {
  sigset_t watched;
  sigemptyset(&watched);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&watched, sig);
  ::sigprocmask(SIG_BLOCK, &watched, nullptr);

  CLOG(INFO, "info") << "Service " << service << " for the drive " << drive;
  auto pause = kFirstPause;
  while (true) {
    std::string error;
    const json entry = find_drive(drive, error);
    if (entry.is_null()) {
      CLOG(INFO, "info") << error << "; the service ends";
      return 0;
    }
    const std::string mount_dir = mount_directory_of(member(entry, "mountpoint"));
    if (mount_dir.empty()) {
      CLOG(INFO, "info") << "The drive " << drive << " has no usable mount point; the service ends";
      return 0;
    }
    clear_dead_mount(mount_dir);
    const auto started = Clock::now();
    const pid_t child = ::fork();
    if (child < 0) {
      CLOG(INFO, "info") << "The drive " << drive << " cannot start: fork failed";
    } else if (child == 0) {
      if (lock_fd >= 0) ::close(lock_fd);
      ::unsetenv("CORVALTINE_SERVICE_READY");
      ::unsetenv("CORVALTINE_SERVICE_LOCK_FD");
      ::sigprocmask(SIG_UNBLOCK, &watched, nullptr);
      run_drive(program, entry);
    }

    bool stopping = false;
    bool ready = false;
    int status = 0;
    while (child > 0) {
      const timespec wait = timespec_of(kReadyPoll);
      const int sig = ::sigtimedwait(&watched, nullptr, &wait);
      if (is_stop_signal(sig) && !stopping) {
        CLOG(INFO, "info") << "Stopping the drive " << drive;
        stopping = true;
        ::kill(child, SIGTERM);
      }
      const pid_t done = ::waitpid(child, &status, WNOHANG);
      if (done == child) break;
      if (!ready && !stopping && kernel::mount_point_in_use(mount_dir)) {
        ready = true;
        platform::service_ready(true, std::to_string(child));
        CLOG(INFO, "info") << "The drive " << drive << " is mounted on " << mount_dir;
      }
    }
    platform::service_ready(false);
    if (child > 0) clear_dead_mount(mount_dir);
    if (stopping) return 0;
    if (child > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      CLOG(INFO, "info") << "The drive " << drive << " ended; the service ends";
      return 0;
    }
    if (Clock::now() - started >= kStableRun) pause = kFirstPause;
    CLOG(INFO, "info") << "The drive " << drive << " ended with " << describe(status) << "; starting it again in "
                       << pause.count() << " s";
    const timespec wait = timespec_of(std::chrono::duration_cast<std::chrono::milliseconds>(pause));
    const auto pause_end = Clock::now() + pause;
    while (Clock::now() < pause_end) {
      const int sig = ::sigtimedwait(&watched, nullptr, &wait);
      if (is_stop_signal(sig)) return 0;
      if (sig < 0 && errno == EAGAIN) break;
    }
    pause = std::min(pause * 2, kLongestPause);
  }
}

// The pid file goes when the service ends (the log stays, to tell why): removed while its lock is still
// ours, and only when the path still names the file locked, never a newer service's.
void remove_pid_file(int lock_fd) {
  if (lock_fd < 0) return;
  char path[4096];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(lock_fd)).c_str(), path, sizeof path - 1);
  if (n <= 0) return;
  path[n] = '\0';
  struct stat held {};
  struct stat named {};
  if (::fstat(lock_fd, &held) == 0 && ::stat(path, &named) == 0 && held.st_dev == named.st_dev &&
      held.st_ino == named.st_ino) {
    ::unlink(path);
  }
}

}  // namespace

std::string drive_service_name(const std::string& drive_name) { return "Corvaltine (" + drive_name + ")"; }

DriveServiceSet::DriveServiceSet(platform::ServiceManager manager, std::string program)
    : manager_(std::move(manager)), program_(program.empty() ? own_executable() : std::move(program)) {}

std::string DriveServiceSet::status(const std::string& drive_name) {
  return platform::service_state_word(manager_.status(drive_service_name(drive_name)));
}

bool DriveServiceSet::mount(const json& entry, std::string& error, int& http_status) {
  const std::string name = member(entry, "name");
  const std::string service = drive_service_name(name);
  http_status = 400;
  if (name.empty() || !platform::ServiceManager::valid_name(service)) {
    error = "The drive's name \"" + name + "\" cannot name a service (no \"/\", \"\\\" or control characters)";
    return false;
  }
  if (member(entry, "id").empty()) {
    error = "The drive " + name + " has no id";
    return false;
  }
  if (mount_directory_of(member(entry, "mountpoint")).empty()) {
    error = "The drive " + name + " needs a mount point (an absolute folder or a drive letter such as \"X:\")";
    return false;
  }
  const std::string& program = program_;
  if (program.empty()) {
    http_status = 500;
    error = "This program's own file cannot be found";
    return false;
  }
  if (manager_.status(service) != platform::ServiceState::absent) {
    http_status = 409;
    error = "The drive " + name + " has a service already; unmount it first";
    return false;
  }
  http_status = 500;
  if (!manager_.create(service, {program, "--service", service, "--mount", name}, error)) return false;
  return manager_.start(service, error);
}

bool DriveServiceSet::unmount(const std::string& drive_name, std::string& error) {
  const std::string service = drive_service_name(drive_name);
  if (manager_.status(service) == platform::ServiceState::absent) return true;
  return manager_.stop_and_delete(service, error);
}

int unmount_all() {
  json list;
  std::string error;
  if (!drives_read(drive_list_path(), list, error)) {
    CLOG(INFO, "info") << error;
    return 0;
  }
  if (!list.is_array()) return 0;
  DriveServiceSet services;
  for (const auto& e : list) {
    if (!e.is_object() || !e.contains("name") || !e["name"].is_string()) continue;
    if (!services.unmount(e["name"].get<std::string>(), error)) CLOG(INFO, "info") << error;
  }
  return 0;
}

int service_main(int argc, char** argv) {
  if (argc != 5 || std::string(argv[1]) != "--service" || std::string(argv[3]) != "--mount") {
    std::cerr << "usage: " << (argc > 0 ? argv[0] : "qorm") << " --service \"Corvaltine (<drive>)\" --mount <drive>"
              << std::endl;
    return 2;
  }
  // The lock that tells the service manager this service runs is ours alone, not the drive's.
  int lock_fd = -1;
  if (const char* v = std::getenv("CORVALTINE_SERVICE_LOCK_FD"); v != nullptr && *v != '\0') {
    lock_fd = std::atoi(v);
    ::fcntl(lock_fd, F_SETFD, FD_CLOEXEC);
  }
  const int code = supervise(argv[2], argv[4], own_executable().empty() ? std::string(argv[0]) : own_executable(),
                             lock_fd);
  remove_pid_file(lock_fd);
  return code;
}

}  // namespace app
