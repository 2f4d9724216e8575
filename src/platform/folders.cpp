#include "platform/folders.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::string(v) : std::string();
}

std::string home_dir() {
  std::string home = env_or_empty("HOME");
  if (!home.empty()) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/tmp";
}

std::string first_of(const char* primary, const char* xdg, const char* fallback_under_home) {
  if (auto v = env_or_empty(primary); !v.empty()) return v;
  if (auto v = env_or_empty(xdg); !v.empty()) return v;
  return home_dir() + "/" + fallback_under_home;
}

}  // namespace

std::string local_app_data() { return first_of("LOCALAPPDATA", "XDG_DATA_HOME", ".local/share"); }

std::string roaming_app_data() { return first_of("APPDATA", "XDG_CONFIG_HOME", ".config"); }

std::string system_dir() {
  std::string dir = env_or_empty("CORVALTINE_SYSTEM_DIR");
  if (dir.empty()) dir = "/var/lib/corvaltine";
  make_dirs(dir, 0700);
  return dir;
}

std::string drives_dir() {
  if (auto v = env_or_empty("CORVALTINE_DRIVES"); !v.empty()) return v;
  return local_app_data() + "/drives";
}

bool make_dirs(const std::string& path, unsigned mode) {
  if (path.empty()) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) make_dirs(path.substr(0, slash), mode);
  if (::mkdir(path.c_str(), mode) == 0 || errno == EEXIST) {
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  return false;
}

int lock_folder(const std::string& folder, std::string* holder) {
  const std::string path = folder + "/drive.lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -2;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const bool held = errno == EWOULDBLOCK;
    if (held && holder != nullptr) {
      char text[64] = {};
      const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
      holder->assign(text, n > 0 ? static_cast<size_t>(n) : 0);
      while (!holder->empty() && (holder->back() == '\n' || holder->back() == ' ')) holder->pop_back();
    }
    ::close(fd);
    return held ? -1 : -2;
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    // The lock holds all the same; only the name of the holder is missing for a second process.
  }
  return fd;
}

void unlock_folder(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace platform
