// Starting a program for whole-process tests: argument and environment vectors, a start that ties the
// child's life to the test program, and a start with pipes on its standard streams.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testing_support {

// The NULL-terminated vectors execve takes: `argv` as given, and `env` entries ("NAME=value")
// followed by the inherited environment without the names that `env` sets.
class SpawnArgs {
 public:
  SpawnArgs(const std::vector<std::string>& argv, const std::vector<std::string>& env);
  SpawnArgs(const SpawnArgs&) = delete;  // the vectors point into the stores
  SpawnArgs& operator=(const SpawnArgs&) = delete;
  char* const* argv() { return args_.data(); }
  char* const* envp() { return envp_.data(); }

 private:
  std::vector<std::string> arg_store_;
  std::vector<std::string> env_store_;
  std::vector<char*> args_;
  std::vector<char*> envp_;
};

// Starts `args` as a child owned by this test program: standard input, output and error become
// `in_fd`, `out_fd` and `err_fd` (the caller keeps and closes its own descriptors, which should be
// close-on-exec), SIGPIPE starts with its default action, and the child receives SIGTERM when the
// starting thread ends, so that a crashed or killed test program leaves no server behind. Start
// long-lived children from the test's own thread. Answers the pid, or -1.
pid_t spawn_owned(SpawnArgs& args, int in_fd, int out_fd, int err_fd);

// A started child and our ends of its pipes (-1 where there is none).
struct PipedChild {
  pid_t pid = -1;
  int in = -1;   // writes to its standard input
  int out = -1;  // reads its standard output
  int err = -1;  // reads its standard error; -1 when that goes with standard output
};

// Starts `argv[0]` with `argv` and pipes on standard input and output; standard error gets its own pipe,
// or with `merge_stderr` shares standard output's. SIGPIPE starts with its default action, as under a
// normal launch. Throws when the pipes cannot be made; answers pid -1 (and no pipes) when the start failed.
PipedChild spawn_with_pipes(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                            bool merge_stderr);

// Ends a child of this program: SIGTERM, then reaps it. With `kill_after`, one still running after that
// long gets SIGKILL; without it the wait has no bound. Does nothing for a pid <= 0.
void stop_pid(pid_t pid, std::optional<std::chrono::milliseconds> kill_after = std::nullopt);

}  // namespace testing_support
