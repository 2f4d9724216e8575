#include "support/janitor.h"

#include "support/test_env.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace testing_support {

namespace {

// `text` names `root` itself or something below it (not merely a longer name that starts the same).
bool names(const std::string& text, const std::string& root) {
  for (size_t at = text.find(root); at != std::string::npos; at = text.find(root, at + 1)) {
    const size_t end = at + root.size();
    if (end == text.size() || text[end] == '/' || text[end] == '\0' || text[end] == ' ') return true;
  }
  return false;
}

std::vector<pid_t> processes_naming(const std::string& root) {
  std::vector<pid_t> found;
  DIR* d = ::opendir("/proc");
  if (!d) return found;
  while (dirent* e = ::readdir(d)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0 || pid == ::getpid()) continue;
    const std::string base = "/proc/" + std::string(e->d_name);
    if (names(read_file(base + "/cmdline"), root) || names(read_file(base + "/environ"), root)) found.push_back(pid);
  }
  ::closedir(d);
  return found;
}

void end_processes(const std::string& root) {
  std::vector<pid_t> left = processes_naming(root);
  for (pid_t pid : left) ::kill(pid, SIGTERM);
  // A drive unmounts and a server closes on SIGTERM; whatever has not ended after a while is killed.
  for (int i = 0; i < 100 && !left.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::erase_if(left, process_gone);
  }
  for (pid_t pid : left) ::kill(pid, SIGKILL);
}

// Mount points below `root`, deepest first (from this process's view of the mounts).
std::vector<std::string> mounts_below(const std::string& root) {
  std::vector<std::string> points;
  std::istringstream lines(read_file("/proc/self/mountinfo"));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, mount_root, point;
    fields >> id >> parent >> device >> mount_root >> point;
    if (point.rfind(root + "/", 0) == 0) points.push_back(point);
  }
  std::sort(points.begin(), points.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return points;
}

void unmount(const std::string& point) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/usr/bin/fusermount3", "fusermount3", "-u", "-z", point.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (pid > 0) ::waitpid(pid, nullptr, 0);
}

[[noreturn]] void run(int watch, const std::string& root) {
  // Keep nothing of the program's: its pipes to ctest or to a death test's parent must close with it.
  if (watch != 3) {
    ::dup2(watch, 3);
    watch = 3;
  }
  ::close_range(4, ~0U, 0);
  const int null = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
  if (null > 2) ::close(null);
  // An interrupt of the whole run reaches the program; this process finishes after it.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::signal(sig, SIG_IGN);

  char byte;
  while (::read(watch, &byte, 1) != 0) {
    if (errno != EINTR) break;
  }
  end_processes(root);
  for (const std::string& point : mounts_below(root)) unmount(point);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  ::_exit(0);
}

}  // namespace

void start_janitor(const std::string& root) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
  const pid_t pid = ::fork();
  if (pid == 0) run(pipe_fds[0], root);
  // The program keeps the writing end open until it ends; nothing is ever written.
  ::close(pipe_fds[0]);
  if (pid < 0) ::close(pipe_fds[1]);
}

}  // namespace testing_support
