#include "app/drive_service.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <iostream>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "app/qorm_main.h"
#include "core/log.h"
#include "platform/folders.h"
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

std::string entry_string(const json& entry, const char* key) {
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
  const std::string type = entry_string(e, "type");
  const std::string backend = e.contains("protocol") && e["protocol"].is_string() ? entry_string(e, "protocol") : type;
  auto flag = [&](const char* key) {
    auto it = e.find(key);
    return (it != e.end() && it->is_boolean() && it->get<bool>()) ? "true" : "false";
  };
  std::vector<std::string> args = {program,
                                   "type=" + backend,
                                   "protocol=" + type,
                                   "name=" + entry_string(e, "name"),
                                   "volname=" + entry_string(e, "name"),
                                   "id=" + entry_string(e, "id"),
                                   "host=" + entry_string(e, "server"),
                                   "username=" + entry_string(e, "username"),
                                   "mountPath=" + entry_string(e, "mountpoint"),
                                   "favoritesFile=" + drive_list_path(),
                                   std::string("networkRead=") + flag("networkRead"),
                                   std::string("networkWrite=") + flag("networkWrite")};
  // Settings the drive reads only when they are given.
  for (const char* key : {"port", "password", "root", "region", "remotePath", "mountType", "proxy", "tenant",
                          "authentication", "requireMFA", "authorizationCode"}) {
    if (!entry_string(e, key).empty()) args.push_back(std::string(key) + "=" + entry_string(e, key));
  }
  args.push_back("-id=" + entry_string(e, "id"));
  args.push_back("-volname=" + entry_string(e, "name"));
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

constexpr const char* kFailurePrefix = "CORVALTINE_CONNECT_FAILURE:";

// The file that tells the drive's last failure, beside the service's log: "<hex>.failure" for
// "<hex>.log"; "" when the log is not a file named so.
std::string failure_file_for(const std::string& log) {
  return log.ends_with(".log") ? log.substr(0, log.size() - 4) + ".failure" : "";
}

// This service's failure file, beside its log (its standard output).
std::string own_failure_file() {
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/fd/1", path, sizeof path - 1);
  return n > 0 ? failure_file_for(std::string(path, static_cast<size_t>(n))) : "";
}

// Replaces the failure file by `text` ("" removes it); the page shows it in place of the service state.
void tell_failure(const std::string& text) {
  const std::string file = own_failure_file();
  if (file.empty()) return;
  if (text.empty()) {
    ::unlink(file.c_str());
    return;
  }
  const std::string temp = file + ".new";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!written || ::rename(temp.c_str(), file.c_str()) != 0) ::unlink(temp.c_str());
}

// What the drive writes, passed on to the service's log line by line; keeps its last failure line and
// its last line of any kind, which tell why it ended.
class DriveOutput {
 public:
  void take(int fd) {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
      if (n <= 0) continue;
      std::fwrite(buffer, 1, static_cast<size_t>(n), stdout);
      partial_.append(buffer, static_cast<size_t>(n));
      for (size_t end; (end = partial_.find('\n')) != std::string::npos; partial_.erase(0, end + 1)) {
        line(partial_.substr(0, end));
      }
      // A line without an end is cut, not held without bound.
      if (partial_.size() > 4096) partial_.clear();
    }
    std::fflush(stdout);
  }
  void finish() {
    if (!partial_.empty()) line(partial_);
    partial_.clear();
  }
  bool told_failure() const { return !failure_.empty(); }
  // Why the drive that wrote this ended as `ending` tells.
  std::string why(const std::string& ending) const {
    if (!failure_.empty()) return failure_;
    return last_.empty() ? "The drive ended with " + ending : last_ + " (the drive ended with " + ending + ")";
  }

 private:
  void line(std::string text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.pop_back();
    if (text.empty()) return;
    if (text.starts_with(kFailurePrefix)) {
      failure_ = text.substr(std::string(kFailurePrefix).size());
    } else {
      last_ = text.substr(0, 300);
    }
  }
  std::string partial_;
  std::string failure_;
  std::string last_;
};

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
    const std::string mount_dir = mount_directory_of(entry_string(entry, "mountpoint"));
    if (mount_dir.empty()) {
      CLOG(INFO, "info") << "The drive " << drive << " has no usable mount point; the service ends";
      return 0;
    }
    clear_dead_mount(mount_dir);
    const auto started = Clock::now();
    // Checked at every start: the entry may have changed since the service was created.
    std::string failure = mount_folder_problem(mount_dir, served_uid());
    // The drive's output comes through a pipe, so that the service can tell why it ended.
    int output[2] = {-1, -1};
    if (failure.empty() && ::pipe2(output, O_CLOEXEC) != 0) failure = "The drive cannot start: no pipe for its output";
    const pid_t child = failure.empty() ? ::fork() : -1;
    if (child < 0 && failure.empty()) failure = "The drive cannot start: fork failed";
    if (child == 0) {
      ::dup2(output[1], STDOUT_FILENO);
      ::dup2(output[1], STDERR_FILENO);
      if (lock_fd >= 0) ::close(lock_fd);
      ::unsetenv("CORVALTINE_SERVICE_READY");
      ::unsetenv("CORVALTINE_SERVICE_LOCK_FD");
      ::sigprocmask(SIG_UNBLOCK, &watched, nullptr);
      run_drive(program, entry);
    }

    if (output[1] >= 0) ::close(output[1]);
    if (output[0] >= 0) ::fcntl(output[0], F_SETFL, O_NONBLOCK);
    DriveOutput said;
    bool stopping = false;
    bool ready = false;
    int status = 0;
    while (child > 0) {
      const timespec wait = timespec_of(kReadyPoll);
      const int sig = ::sigtimedwait(&watched, nullptr, &wait);
      said.take(output[0]);
      if (is_stop_signal(sig) && !stopping) {
        CLOG(INFO, "info") << "Stopping the drive " << drive;
        stopping = true;
        ::kill(child, SIGTERM);
      }
      const pid_t done = ::waitpid(child, &status, WNOHANG);
      if (done == child) break;
      if (!ready && !stopping && kernel::mount_point_in_use(mount_dir)) {
        ready = true;
        tell_failure("");
        platform::service_ready(true, std::to_string(child));
        CLOG(INFO, "info") << "The drive " << drive << " is mounted on " << mount_dir;
      }
    }
    if (output[0] >= 0) {
      said.take(output[0]);
      said.finish();
      ::close(output[0]);
    }
    platform::service_ready(false);
    if (child > 0) clear_dead_mount(mount_dir);
    if (stopping) return 0;
    const bool ended_well = child > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (child > 0) failure = ended_well && !said.told_failure() ? "" : said.why(describe(status));
    // Whatever ended the drive is told in the list, also when the service ends with it.
    tell_failure(failure);
    if (ended_well) {
      CLOG(INFO, "info") << "The drive " << drive << " ended; the service ends";
      return 0;
    }
    if (Clock::now() - started >= kStableRun) pause = kFirstPause;
    CLOG(INFO, "info") << "The drive " << drive << " did not run: " << failure << "; starting it again in "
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

uid_t served_uid() {
  const uid_t uid = ::getuid();
  if (uid != 0) return uid;
  const char* sudo = std::getenv("SUDO_UID");
  if (sudo == nullptr || *sudo < '0' || *sudo > '9') return uid;
  char* end = nullptr;
  errno = 0;
  const unsigned long value = std::strtoul(sudo, &end, 10);
  if (errno != 0 || *end != '\0' || value > 0xfffffffeUL) return uid;
  return static_cast<uid_t>(value);
}

std::string mount_folder_problem(const std::string& dir, uid_t owner) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return "The mount point " + dir + " does not exist";
  if (!S_ISDIR(st.st_mode)) return "The mount point " + dir + " is not a folder";
  if (st.st_uid != owner) return "The mount point " + dir + " is not a folder of yours";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return "The mount point " + dir + " cannot be read";
  bool empty = true;
  while (const dirent* e = ::readdir(d)) {
    if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") {
      empty = false;
      break;
    }
  }
  ::closedir(d);
  return empty ? "" : "The mount point " + dir + " is not empty";
}

DriveServiceSet::DriveServiceSet(platform::ServiceManager manager, std::string program, uid_t owner)
    : manager_(std::move(manager)), program_(program.empty() ? own_executable() : std::move(program)), owner_(owner) {}

std::string DriveServiceSet::status(const std::string& drive_name) {
  return platform::service_state_word(manager_.status(drive_service_name(drive_name)));
}

std::string DriveServiceSet::failure(const std::string& drive_name) {
  const std::string file = failure_file_for(manager_.log_path(drive_service_name(drive_name)));
  if (file.empty() || manager_.status(drive_service_name(drive_name)) == platform::ServiceState::absent) return "";
  std::string text;
  if (const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    char buffer[1024];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) text.assign(buffer, static_cast<size_t>(n));
    ::close(fd);
  }
  return text;
}

bool DriveServiceSet::mount(const json& entry, std::string& error, int& http_status) {
  const std::string name = entry_string(entry, "name");
  const std::string service = drive_service_name(name);
  http_status = 400;
  if (name.empty() || !platform::ServiceManager::valid_name(service)) {
    error = "The drive's name \"" + name + "\" cannot name a service (no \"/\", \"\\\" or control characters)";
    return false;
  }
  if (entry_string(entry, "id").empty()) {
    error = "The drive " + name + " has no id";
    return false;
  }
  const std::string mountpoint = entry_string(entry, "mountpoint");
  const std::string dir = mount_directory_of(mountpoint);
  if (dir.empty()) {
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
  // A drive letter's folder is this program's own: made for the user when it is not there yet.
  const bool letter = mountpoint.size() == 2 && mountpoint[1] == ':';
  if (letter && ::access(dir.c_str(), F_OK) != 0 && platform::make_dirs(dir, 0700)) {
    if (::chown(dir.c_str(), owner_, static_cast<gid_t>(-1)) != 0) ::rmdir(dir.c_str());
  }
  if (std::string problem = mount_folder_problem(dir, owner_); !problem.empty()) {
    http_status = 400;
    error = problem + "; a drive mounts only on an empty folder of yours";
    return false;
  }
  http_status = 500;
  // A failure told by an earlier service of this name is not this one's.
  if (const std::string file = failure_file_for(manager_.log_path(service)); !file.empty()) ::unlink(file.c_str());
  if (!manager_.create(service, {program, "--service", service, "--mount", name}, error)) return false;
  return manager_.start(service, error);
}

bool DriveServiceSet::unmount(const std::string& drive_name, std::string& error) {
  const std::string service = drive_service_name(drive_name);
  if (manager_.status(service) == platform::ServiceState::absent) return true;
  if (!manager_.stop_and_delete(service, error)) return false;
  if (const std::string file = failure_file_for(manager_.log_path(service)); !file.empty()) ::unlink(file.c_str());
  return true;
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
