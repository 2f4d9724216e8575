// Starting a program for whole-process tests: argument and environment vectors for posix_spawn, and a
// start with pipes on its standard streams.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace testing_support {

// The NULL-terminated vectors posix_spawn takes: `argv` as given, and `env` entries ("NAME=value")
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

}  // namespace testing_support
