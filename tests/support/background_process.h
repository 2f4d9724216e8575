// A program running in the background for whole-process tests: pipes on its standard streams, a thread
// that keeps reading its standard output (and error) line by line, waits on those lines, and a stop by pid.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace testing_support {

class BackgroundProcess {
 public:
  // Starts `argv[0]` with `argv`; the environment is inherited, with `env` entries ("NAME=value") put
  // first. Standard input stays open for `send`; standard error is collected with standard output.
  explicit BackgroundProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  // Kills a process still running (SIGKILL) and reaps it.
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Writes `text` to its standard input; false when that failed.
  bool send(const std::string& text);
  void close_input();

  // Every line seen so far (without line ends), and how many.
  std::vector<std::string> lines() const;
  size_t line_count() const;
  // Everything seen so far, for failure messages.
  std::string output() const;

  // Waits until a line after the first `from` lines equals `line` (or the output ends, or `limit`
  // passes); answers the index of that line, or -1.
  long wait_for_line(const std::string& line, size_t from, std::chrono::milliseconds limit) const;
  // The same with a condition on the line.
  long wait_for_line(const std::function<bool(const std::string&)>& match, size_t from,
                     std::chrono::milliseconds limit) const;

  // Sends `sig` and waits (bounded) for the end; answers the exit status, or -1 when it ended by a
  // signal or did not end within `limit` (it is then killed).
  int stop(int sig, std::chrono::milliseconds limit);
  // Waits (bounded) for the end without sending anything; -1 as for `stop`, -2 when still running.
  int wait_exit(std::chrono::milliseconds limit);

 private:
  void read_loop(int fd);

  pid_t pid_ = -1;
  int in_fd_ = -1;
  bool reaped_ = false;
  int exit_status_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::string partial_;
  bool eof_ = false;
};

}  // namespace testing_support
