#include "support/background_process.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testing_support {

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int in_pipe[2], out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_store = env;  // overrides first: the first entry of a name wins
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  int rc = ::posix_spawn(&pid_, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (rc != 0) {
    pid_ = -1;
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    return;
  }
  in_fd_ = in_pipe[1];
  reader_ = std::thread([this, fd = out_pipe[0]] { read_loop(fd); });
}

BackgroundProcess::~BackgroundProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    wait_exit(std::chrono::seconds(60));
  }
  close_input();
  if (reader_.joinable()) reader_.join();
}

void BackgroundProcess::read_loop(int fd) {
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lock(mu_);
    if (n <= 0) {
      if (!partial_.empty()) lines_.push_back(partial_);
      partial_.clear();
      eof_ = true;
      cv_.notify_all();
      break;
    }
    partial_.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines_.push_back(partial_.substr(start, nl - start));
    }
    partial_.erase(0, start);
    cv_.notify_all();
  }
  ::close(fd);
}

bool BackgroundProcess::send(const std::string& text) {
  size_t off = 0;
  while (in_fd_ >= 0 && off < text.size()) {
    ssize_t n = ::write(in_fd_, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return in_fd_ >= 0;
}

void BackgroundProcess::close_input() {
  if (in_fd_ >= 0) ::close(in_fd_);
  in_fd_ = -1;
}

std::vector<std::string> BackgroundProcess::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

size_t BackgroundProcess::line_count() const {
  std::lock_guard lock(mu_);
  return lines_.size();
}

std::string BackgroundProcess::output() const {
  std::lock_guard lock(mu_);
  std::string all;
  for (const auto& l : lines_) all += l + "\n";
  return all + partial_;
}

long BackgroundProcess::wait_for_line(const std::string& line, size_t from, std::chrono::milliseconds limit) const {
  return wait_for_line([&](const std::string& l) { return l == line; }, from, limit);
}

long BackgroundProcess::wait_for_line(const std::function<bool(const std::string&)>& match, size_t from,
                                      std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  size_t next = from;
  long found = -1;
  cv_.wait_for(lock, limit, [&] {
    for (; next < lines_.size(); ++next) {
      if (match(lines_[next])) {
        found = static_cast<long>(next);
        return true;
      }
    }
    return eof_;
  });
  return found;
}

int BackgroundProcess::wait_exit(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  if (reaped_) return exit_status_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return exit_status_;
    }
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) return -2;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int BackgroundProcess::stop(int sig, std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  if (!reaped_) ::kill(pid_, sig);
  int rc = wait_exit(limit);
  if (rc == -2) {
    ::kill(pid_, SIGKILL);
    wait_exit(std::chrono::seconds(60));
    return -1;
  }
  return rc;
}

}  // namespace testing_support
