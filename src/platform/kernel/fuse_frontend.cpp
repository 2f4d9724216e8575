#include "platform/kernel/fuse_frontend.h"

#include "platform/shell_notify.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/log.h"
#include "platform/folders.h"
#include "platform/kernel/driver.h"
#include "platform/kernel/fuse_session.h"
#include "platform/utf.h"
#include "platform/win32_objects.h"

namespace kernel {

using namespace win32;

int errno_of(DWORD error) {
  switch (error) {
    case 0: return 0;
    // Never ENOSYS: the kernel takes it on open as "opens need no call" and stops asking.
    case ERROR_INVALID_FUNCTION: return EOPNOTSUPP;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_NOT_FOUND: return ENOENT;
    case 4: return EMFILE;  // too many open files
    case ERROR_ACCESS_DENIED: return EACCES;
    case ERROR_INVALID_HANDLE: return EBADF;
    case ERROR_NOT_ENOUGH_MEMORY:
    case 14:  // out of memory
    case ERROR_NO_SYSTEM_RESOURCES: return ENOMEM;
    case 17: return EXDEV;  // not the same device
    case 19: return EROFS;  // write protected
    case 20: return ENODEV;  // bad unit
    case 25:  // seek error
    case 131: return EINVAL;  // negative seek
    case 32:  // sharing violation
    case ERROR_BUSY: return EBUSY;
    case ERROR_NOT_SUPPORTED: return EOPNOTSUPP;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_NAME: return EINVAL;
    case 112: return ENOSPC;  // disk full
    case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    case 267: return ENOTDIR;  // directory name invalid
    case 1142: return EMLINK;  // too many links
    case ERROR_RETRY: return EAGAIN;
    case ERROR_TIMEOUT:
    case 10060: return ETIMEDOUT;
    case 10061: return ECONNREFUSED;
    case 1816: return EDQUOT;  // quota
    default: return EIO;  // includes ERROR_GEN_FAILURE, 1117 (device I/O) and an aborted request
  }
}

std::string mount_directory(const std::u16string& link) {
  std::u16string name = link;
  if (name.rfind(u"\\??\\", 0) == 0) name = name.substr(4);
  name = name.substr(0, name.find(u';'));
  if (name.size() == 2 && platform::is_ascii_letter(name[0]) && name[1] == u':') {
    char letter = static_cast<char>(name[0] & ~0x20);
    return platform::drives_dir() + "/" + letter;
  }
  // The mount routine writes directories in the driver's form ("\\srv\\drive"); "\\" never occurs in a name.
  for (auto& c : name) {
    if (c == u'\\') c = u'/';
  }
  if (name.empty() || name[0] != u'/') return "";
  std::string dir = to_utf8(name);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

std::string mount_point_problem(const std::string& mount_path) {
  if (mount_path.empty()) return "No mount point is given (mountPath)";
  const std::u16string link = platform::utf8_to_utf16_lossy(mount_path);
  const std::string dir = mount_directory(link);
  const bool letter = link.size() == 2 && platform::is_ascii_letter(link[0]) && link[1] == u':';
  if (letter) {
    if (platform::make_dirs(dir)) return "";
    return "The folder " + dir + " of the drive letter " + mount_path + " cannot be made";
  }
  if (mount_path.front() != '/' || dir.empty()) return "The mount point " + mount_path + " is not an absolute path";
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return "The mount point " + mount_path + " does not exist";
    return "The mount point " + mount_path + " cannot be reached: " + std::strerror(errno);
  }
  if (!S_ISDIR(st.st_mode)) return "The mount point " + mount_path + " is not a folder";
  if (mount_point_in_use(dir)) {
    return "The mount point " + mount_path + " is in use: another file system is mounted there";
  }
  return "";
}

namespace {

void default_action(int sig);

// The live sessions, one per directory; several links (one per logon session) may share one.
class Registry {
 public:
  static Registry& instance() {
    static Registry* r = new Registry;  // outlives every thread that may still reach it
    return *r;
  }

  void configure(const FuseOptions& options) {
    std::lock_guard lock(mu_);
    options_ = options;
  }

  DWORD link_added(uint32_t storage_id, const std::u16string& link) {
    std::string dir = mount_directory(link);
    if (dir.empty()) return ERROR_SUCCESS;  // not a place in the file tree: a record only
    std::shared_ptr<FuseSession> ended;
    {
      std::lock_guard lock(mu_);
      auto it = mounts_.find(dir);
      if (it != mounts_.end()) {
        Entry& e = it->second;
        if (e.stopping || e.session->storage_id() != storage_id) return ERROR_ALREADY_EXISTS;
        if (!e.session->ended()) {
          ++e.links;
          return ERROR_SUCCESS;
        }
        e.stopping = true;  // dismounted by the system; its links are going away
        ended = e.session;
      }
    }
    if (ended) finish(dir, ended);
    if (link.size() >= 2 && link[1] == u':' && !platform::make_dirs(dir)) return ERROR_PATH_NOT_FOUND;
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
    auto volume = Driver::instance().volume(storage_id);
    if (!volume || volume->closed()) return ERROR_NOT_READY;
    std::shared_ptr<FuseSession> session;
    {
      // The mount happens outside the lock; a second link to the same directory meanwhile finds it busy.
      std::lock_guard lock(mu_);
      if (mounts_.count(dir)) return ERROR_ALREADY_EXISTS;
      session = std::make_shared<FuseSession>(storage_id, dir, volume, options_);
      char letter = link.size() >= 2 && link[1] == u':' ? static_cast<char>(link[0] & ~0x20) : '\0';
      mounts_[dir] = Entry{session, 1, letter, false};
      ++starting_;
    }
    // Before the mount shows: a stop signal that comes as soon as it does must find its handler.
    install_signal_handlers();
    DWORD rc = session->start();
    bool stop_now = false;
    {
      std::lock_guard lock(mu_);
      --starting_;
      if (rc != ERROR_SUCCESS) mounts_.erase(dir);
      stop_now = starting_ == 0 && std::exchange(stop_requested_, false);
    }
    // A stop signal that came while the mount started applies to it now.
    if (stop_now && !dismount_all()) default_action(stop_signal_);
    return rc;
  }

  void link_removed(uint32_t storage_id, const std::u16string& link) {
    std::string dir = mount_directory(link);
    if (dir.empty()) return;
    std::shared_ptr<FuseSession> gone;
    {
      std::lock_guard lock(mu_);
      auto it = mounts_.find(dir);
      if (it == mounts_.end() || it->second.stopping || it->second.session->storage_id() != storage_id) return;
      if (--it->second.links > 0) return;
      it->second.stopping = true;
      gone = it->second.session;
    }
    finish(dir, gone);
  }

  // Stops a session; its directory stays taken until the session is gone from it.
  void finish(const std::string& dir, const std::shared_ptr<FuseSession>& session) {
    session->stop();
    std::lock_guard lock(mu_);
    auto it = mounts_.find(dir);
    if (it != mounts_.end() && it->second.session == session) mounts_.erase(it);
  }

  // Every session ends, as when its links are removed.
  void stop_all() {
    std::vector<std::pair<std::string, std::shared_ptr<FuseSession>>> all;
    {
      std::lock_guard lock(mu_);
      for (auto& [dir, entry] : mounts_) {
        if (entry.stopping) continue;
        entry.stopping = true;
        all.emplace_back(dir, entry.session);
      }
    }
    for (auto& [dir, session] : all) finish(dir, session);
  }

  bool mounted(const std::string& dir) {
    std::lock_guard lock(mu_);
    auto it = mounts_.find(dir);
    return it != mounts_.end() && !it->second.stopping && !it->second.session->ended();
  }

  void folder_changed(const std::string& path) {
    std::lock_guard lock(mu_);
    for (const auto& [dir, entry] : mounts_) {
      if (entry.stopping) continue;
      std::string rest;
      if (entry.letter && path.size() >= 2 && (path[0] & ~0x20) == entry.letter && path[1] == ':') {
        rest = path.substr(2);
      } else if (path.rfind(dir, 0) == 0 && (path.size() == dir.size() || path[dir.size()] == '/')) {
        rest = path.substr(dir.size());
      } else {
        continue;
      }
      for (auto& c : rest) {
        if (c == '\\') c = '/';
      }
      entry.session->invalidate(rest.empty() ? "/" : rest);
    }
  }

  // A termination signal: every session is dismounted as by the system. False when there was none.
  // For a stop signal: dismounts every live session, or holds the stop for a mount still starting.
  // False when there is nothing to stop.
  bool stop_for_signal(int sig) {
    {
      std::lock_guard lock(mu_);
      if (starting_ > 0) {
        stop_requested_ = true;
        stop_signal_ = sig;
        return true;
      }
    }
    return dismount_all();
  }

  bool dismount_all() {
    std::vector<std::shared_ptr<FuseSession>> live;
    {
      std::lock_guard lock(mu_);
      for (const auto& [dir, entry] : mounts_) {
        if (!entry.stopping && !entry.session->ended()) live.push_back(entry.session);
      }
    }
    for (auto& s : live) s->dismount_by_system();
    return !live.empty();
  }

 private:
  struct Entry {
    std::shared_ptr<FuseSession> session;
    int links = 0;
    char letter = '\0';
    bool stopping = false;
  };

  static void install_signal_handlers();

  std::mutex mu_;
  std::map<std::string, Entry> mounts_;
  FuseOptions options_;
  int starting_ = 0;              // mounts under way (guarded by mu_)
  bool stop_requested_ = false;   // a stop signal came while one was (guarded by mu_)
  int stop_signal_ = SIGTERM;     // which (guarded by mu_)
};

// Nothing is mounted to stop: the signal does what it does by default.
void default_action(int sig) {
  ::signal(sig, SIG_DFL);
  ::kill(::getpid(), sig);
}

// SIGTERM and SIGINT end the drive as a dismount by the system, so the mount routine returns normally.
// The handler only writes to a pipe; a thread does the work. Handlers the program set itself stay.
int g_signal_pipe[2] = {-1, -1};

void on_termination_signal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  if (::write(g_signal_pipe[1], &b, 1) < 0) {
  }
  errno = saved;
}

void Registry::install_signal_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return;
    std::thread([] {
      while (true) {
        unsigned char sig = 0;
        ssize_t n = ::read(g_signal_pipe[0], &sig, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        LOG(INFO) << "signal " << int{sig} << ": dismounting";
        if (!Registry::instance().stop_for_signal(sig)) default_action(sig);
      }
    }).detach();
    for (int sig : {SIGTERM, SIGINT}) {
      struct sigaction old {};
      if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
      struct sigaction sa {};
      sa.sa_handler = on_termination_signal;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESTART;
      ::sigaction(sig, &sa, nullptr);
    }
  });
}

}  // namespace

void enable_fuse_mounts(bool on, const FuseOptions& options) {
  Registry::instance().configure(options);
  if (!on) {
    Driver::instance().set_link_observer(nullptr);
    platform::set_shell_notify_hook({});
    Registry::instance().stop_all();
    return;
  }
  Driver::instance().set_link_observer([](uint32_t storage_id, const std::u16string& link, bool added) -> DWORD {
    if (added) return Registry::instance().link_added(storage_id, link);
    Registry::instance().link_removed(storage_id, link);
    return ERROR_SUCCESS;
  });
  platform::set_shell_notify_hook([](platform::ShellChange kind, const std::string& path) {
    if (kind == platform::ShellChange::folder_contents) notify_folder_changed(path);
  });
}

bool fuse_mounted(const std::string& dir) { return Registry::instance().mounted(dir); }

bool dismount_all() { return Registry::instance().dismount_all(); }

void notify_folder_changed(const std::string& path) { Registry::instance().folder_changed(path); }

}  // namespace kernel
