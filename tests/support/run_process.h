// Runs a program to its end with pipes on its standard streams, for tests of whole processes.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace testing_support {

struct ProcessResult {
  pid_t pid = -1;
  int exit_code = -1;     // the exit status, or -1 when it ended by a signal
  int signal = 0;         // the signal that ended it, or 0
  std::string out;        // everything it wrote on standard output
  std::string err;        // everything it wrote on standard error
  std::vector<std::string> out_lines() const;
};

// Starts `argv[0]` with `argv` (the environment is inherited; SIGPIPE starts with its default action as
// under a normal launch), writes `input` to its standard input and closes it, and collects both
// outputs until it exits. With `close_stdout` the reading end of its standard output is closed at once,
// as when the controlling application has gone away.
ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input = "",
                          bool close_stdout = false);

}  // namespace testing_support
