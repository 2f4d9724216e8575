#include "support/background_process.h"

#include <cerrno>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include "support/spawn.h"

namespace testing_support {

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  PipedChild child = spawn_with_pipes(argv, env, /*merge_stderr=*/true);
  if (child.pid <= 0) return;
  pid_ = child.pid;
  in_fd_ = child.in;
  reader_ = std::thread([this, fd = child.out] { read_loop(fd); });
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
      // What the process wrote before it ended may still be in the pipe: let the reader take it, bounded,
      // since a child of the process may hold the pipe open.
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, std::chrono::seconds(5), [&] { return eof_; });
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
