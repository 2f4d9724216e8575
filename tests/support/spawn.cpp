#include "support/spawn.h"

#include <csignal>
#include <fcntl.h>
#include <initializer_list>
#include <cerrno>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <stdexcept>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace testing_support {

SpawnArgs::SpawnArgs(const std::vector<std::string>& argv, const std::vector<std::string>& env)
    : arg_store_(argv), env_store_(env) {
  for (auto& a : arg_store_) args_.push_back(a.data());
  args_.push_back(nullptr);
  // Inherited entries that `env` names are left out: a shell takes the last of two entries of one name.
  auto named = [&](const std::string& entry) {
    const std::string name = entry.substr(0, entry.find('=') + 1);
    for (const auto& e : env) {
      if (e.compare(0, name.size(), name) == 0) return true;
    }
    return false;
  };
  for (char** e = environ; *e; ++e) {
    if (!named(*e)) env_store_.emplace_back(*e);
  }
  for (auto& e : env_store_) envp_.push_back(e.data());
  envp_.push_back(nullptr);
}

namespace {

void close_all(std::initializer_list<int> fds) {
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace

pid_t spawn_owned(SpawnArgs& args, int in_fd, int out_fd, int err_fd) {
  // A failed exec reports its errno through this pipe; a successful one closes it.
  int report[2] = {-1, -1};
  if (::pipe2(report, O_CLOEXEC) != 0) return -1;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The child: only calls that are safe after a fork of a threaded process, up to the exec.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);  // the test program ended before the line above
    const int fds[3] = {in_fd, out_fd, err_fd};
    for (int target = 0; target < 3; ++target) {
      if (fds[target] < 0) continue;
      const int rc = fds[target] == target ? ::fcntl(target, F_SETFD, 0) : ::dup2(fds[target], target);
      if (rc < 0) ::_exit(127);
    }
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(args.argv()[0], args.argv(), args.envp());
    const int error = errno;
    if (::write(report[1], &error, sizeof error) < 0) {
    }
    ::_exit(127);
  }
  ::close(report[1]);
  int error = 0;
  ssize_t n;
  while ((n = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (pid < 0) return -1;
  if (n > 0) {
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

PipedChild spawn_with_pipes(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                            bool merge_stderr) {
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 ||
      (!merge_stderr && ::pipe2(err_pipe, O_CLOEXEC) != 0)) {
    close_all({in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]});
    throw std::runtime_error("pipe failed");
  }
  SpawnArgs args(argv, env);
  PipedChild child;
  child.pid = spawn_owned(args, in_pipe[0], out_pipe[1], merge_stderr ? out_pipe[1] : err_pipe[1]);
  close_all({in_pipe[0], out_pipe[1], err_pipe[1]});
  if (child.pid <= 0) {
    close_all({in_pipe[1], out_pipe[0], err_pipe[0]});
    return PipedChild{};
  }
  child.in = in_pipe[1];
  child.out = out_pipe[0];
  child.err = err_pipe[0];
  return child;
}

void stop_pid(pid_t pid, std::optional<std::chrono::milliseconds> kill_after) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  if (kill_after) {
    constexpr std::chrono::milliseconds kTick{10};
    for (std::chrono::milliseconds waited{0}; waited < *kill_after; waited += kTick) {
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid || (r < 0 && errno != EINTR)) return;
      std::this_thread::sleep_for(kTick);
    }
    ::kill(pid, SIGKILL);
  }
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace testing_support
