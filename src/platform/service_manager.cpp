#include "platform/service_manager.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/folders.h"

extern char** environ;

namespace platform {
namespace {

// The descriptor number the lock of the pid file has in a started service.
constexpr int kLockFd = 3;
constexpr size_t kMaxName = 256;

std::string hex_of(const std::string& name) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : name) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// Whether some process holds the lock of the pid file at `path`.
bool locked(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);  // also lets go of the shared lock, if it was taken
  return held;
}

// Async-signal-safe: runs between fork and exec.
void write_pid(int fd, pid_t pid) {
  char buffer[24];
  char* end = buffer + sizeof buffer;
  char* p = end;
  *--p = '\n';
  unsigned long v = static_cast<unsigned long>(pid);
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  const ssize_t n = end - p;
  if (::ftruncate(fd, 0) != 0) return;
  if (::pwrite(fd, p, static_cast<size_t>(n), 0) != n) return;
}

}  // namespace

ServiceManager::ServiceManager(std::string folder) : folder_(std::move(folder)) {}

ServiceManager::ServiceManager() : folder_(system_dir() + "/services") {}

bool ServiceManager::valid_name(const std::string& name) {
  if (name.empty() || name.size() > kMaxName) return false;
  for (unsigned char c : name) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::string ServiceManager::file(const std::string& name, const char* suffix) const {
  return folder_ + "/" + hex_of(name) + suffix;
}

std::string ServiceManager::log_path(const std::string& name) const { return file(name, ".log"); }

bool ServiceManager::create(const std::string& name, const std::vector<std::string>& argv, std::string& error) {
  if (!valid_name(name)) {
    error = "\"" + name + "\" cannot name a service";
    return false;
  }
  if (argv.empty()) {
    error = "A service needs a program";
    return false;
  }
  if (!make_dirs(folder_, 0700)) {
    error = errno_text("The service folder " + folder_ + " cannot be made");
    return false;
  }
  const std::string record = file(name, ".json");
  const int fd = ::open(record.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = errno == EEXIST ? "The service " + name + " exists already"
                            : errno_text("The service " + name + " cannot be recorded");
    return false;
  }
  const std::string text = nlohmann::json{{"name", name}, {"argv", argv}, {"start", "auto"}}.dump(1) + "\n";
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  const int e = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(record.c_str());
    errno = e;
    error = errno_text("The service " + name + " cannot be recorded");
    return false;
  }
  return true;
}

bool ServiceManager::start(const std::string& name, std::string& error) {
  std::vector<std::string> argv;
  {
    std::ifstream in(file(name, ".json"));
    if (!in) {
      error = "There is no service " + name;
      return false;
    }
    const auto record = nlohmann::json::parse(in, nullptr, false);
    if (record.is_discarded() || !record.contains("argv") || !record["argv"].is_array() || record["argv"].empty()) {
      error = "The record of the service " + name + " is damaged";
      return false;
    }
    for (const auto& a : record["argv"]) {
      if (!a.is_string()) {
        error = "The record of the service " + name + " is damaged";
        return false;
      }
      argv.push_back(a.get<std::string>());
    }
  }

  const std::string pid_file = file(name, ".pid");
  const std::string ready_file = file(name, ".ready");
  const std::string log_file = file(name, ".log");
  const int lock_fd = ::open(pid_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) {
    error = errno_text("The service " + name + " cannot start");
    return false;
  }
  // A status query holds the lock shared for a moment: try a few times before calling it running.
  bool got = false;
  for (int attempt = 0; attempt < 20 && !got; ++attempt) {
    got = ::flock(lock_fd, LOCK_EX | LOCK_NB) == 0;
    if (!got) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!got) {
    ::close(lock_fd);
    error = "The service " + name + " still runs";
    return false;
  }
  ::unlink(ready_file.c_str());

  // Everything the children need is ready before fork: between fork and exec only async-signal-safe
  // calls are allowed (the starter has other threads).
  std::vector<std::string> env_strings;
  for (char** e = environ; e && *e; ++e) {
    if (std::strncmp(*e, "CORVALTINE_SERVICE_", 19) != 0) env_strings.emplace_back(*e);
  }
  env_strings.push_back("CORVALTINE_SERVICE_READY=" + ready_file);
  env_strings.push_back("CORVALTINE_SERVICE_LOCK_FD=" + std::to_string(kLockFd));
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (auto& s : argv) args.push_back(s.data());
  args.push_back(nullptr);
  const int log_fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (log_fd < 0 || null_fd < 0) {
    error = errno_text("The service " + name + " cannot start");
    if (log_fd >= 0) ::close(log_fd);
    if (null_fd >= 0) ::close(null_fd);
    ::close(lock_fd);
    return false;
  }

  const pid_t middle = ::fork();
  if (middle == 0) {
    // A session of its own, then a grandchild: the service is nobody's child and has no terminal.
    ::setsid();
    const pid_t service = ::fork();
    if (service < 0) ::_exit(1);
    if (service > 0) {
      write_pid(lock_fd, service);
      ::_exit(0);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    // dup2 clears close-on-exec on the copy; the lock travels with the open file description.
    if (::dup2(null_fd, 0) < 0 || ::dup2(log_fd, 1) < 0 || ::dup2(log_fd, 2) < 0) ::_exit(127);
    if (lock_fd == kLockFd) {
      ::fcntl(kLockFd, F_SETFD, 0);
    } else if (::dup2(lock_fd, kLockFd) < 0) {
      ::_exit(127);
    }
    ::syscall(SYS_close_range, kLockFd + 1, ~0U, 0);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  const int fork_errno = errno;
  ::close(log_fd);
  ::close(null_fd);
  if (middle < 0) {
    ::close(lock_fd);
    errno = fork_errno;
    error = errno_text("The service " + name + " cannot start");
    return false;
  }
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  ::close(lock_fd);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    error = "The service " + name + " cannot start";
    return false;
  }
  return true;
}

ServiceState ServiceManager::status(const std::string& name) const {
  if (!valid_name(name) || !exists(file(name, ".json"))) return ServiceState::absent;
  if (!locked(file(name, ".pid"))) return ServiceState::stopped;
  return exists(file(name, ".ready")) ? ServiceState::running : ServiceState::starting;
}

int ServiceManager::pid(const std::string& name) const {
  if (!valid_name(name)) return -1;
  const std::string pid_file = file(name, ".pid");
  if (!locked(pid_file)) return -1;
  std::ifstream in(pid_file);
  long pid = -1;
  if (!(in >> pid) || pid <= 1) return -1;
  return static_cast<int>(pid);
}

std::string ServiceManager::ready_detail(const std::string& name) const {
  if (status(name) != ServiceState::running) return "";
  std::ifstream in(file(name, ".ready"));
  std::string line;
  std::getline(in, line);
  return line;
}

bool ServiceManager::stop_and_delete(const std::string& name, std::string& error) {
  const std::string record = file(name, ".json");
  if (!valid_name(name) || !exists(record)) {
    error = "There is no service " + name;
    return false;
  }
  if (const int p = pid(name); p > 1) ::kill(p, SIGTERM);
  if (::unlink(record.c_str()) != 0 && errno != ENOENT) {
    error = errno_text("The service " + name + " cannot be deleted");
    return false;
  }
  return true;
}

const char* service_state_word(ServiceState state) {
  switch (state) {
    case ServiceState::running:
      return "running";
    case ServiceState::starting:
      return "starting";
    case ServiceState::stopped:
      return "stopped";
    case ServiceState::absent:
      break;
  }
  return "";
}

void service_ready(bool ready, const std::string& detail) {
  const char* path = std::getenv("CORVALTINE_SERVICE_READY");
  if (path == nullptr || *path == '\0') return;
  if (!ready) {
    ::unlink(path);
    return;
  }
  const std::string temp = std::string(path) + ".tmp";
  {
    std::ofstream out(temp, std::ios::trunc);
    out << detail << '\n';
    if (!out) return;
  }
  ::rename(temp.c_str(), path);
}

}  // namespace platform
