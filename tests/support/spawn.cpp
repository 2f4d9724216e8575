#include "support/spawn.h"

#include <csignal>
#include <fcntl.h>
#include <initializer_list>
#include <spawn.h>
#include <stdexcept>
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

PipedChild spawn_with_pipes(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                            bool merge_stderr) {
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 ||
      (!merge_stderr && ::pipe2(err_pipe, O_CLOEXEC) != 0)) {
    close_all({in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]});
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, merge_stderr ? out_pipe[1] : err_pipe[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  SpawnArgs args(argv, env);
  PipedChild child;
  int rc = ::posix_spawn(&child.pid, args.argv()[0], &actions, &attr, args.argv(), args.envp());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close_all({in_pipe[0], out_pipe[1], err_pipe[1]});
  if (rc != 0) {
    close_all({in_pipe[1], out_pipe[0], err_pipe[0]});
    return PipedChild{};
  }
  child.in = in_pipe[1];
  child.out = out_pipe[0];
  child.err = err_pipe[0];
  return child;
}

}  // namespace testing_support
