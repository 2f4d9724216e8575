// The shell-integration server: one TCP client on 127.0.0.1 (the shell extension) that asks for file
// icons, file ids and pin changes, and to which the process pushes icon updates and progress notices.
//
// Protocol: the server binds the first free port of its range (34001-35000), announces
// "CORVALTINE_START_EXSHELL:<port>:<token>" to the controlling application, and accepts a client
// whose first line must be the token (16 upper-case hex characters from the OS random source). Then
// both sides exchange one JSON object {"command": ..., "value": ...} per line; our lines end in
// "\r\n", the client's in "\n". A client that sends a wrong first line, closes, or stops reading is
// dropped and the server waits for the next one; it ends only when it cannot listen.
//
// Thread-safety: `send_command` may be called from any thread. Sends are serialised by `send_mutex_`
// (its own lock, not the parent-line lock, so a client that stops reading never holds up the
// controlling application's lines); a send that stalls for 5 s drops the client. The server thread
// handles one line at a time; a "getFileId" for a file still uploading holds it until the id is known.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>

class Nativity;

class ShellServer {
 public:
  explicit ShellServer(Nativity& owner);
  // Stops the thread, closing the sockets.
  ~ShellServer();
  ShellServer(const ShellServer&) = delete;
  ShellServer& operator=(const ShellServer&) = delete;

  // Starts the server thread (once).
  void start();
  // See Nativity::send_command.
  int send_command(const std::string& command, const nlohmann::json& value);

  // Ports tried, in order; the default is 34001-35000. Tests set a range of their own.
  static void set_port_range(int first, int last);

  std::set<std::string> observed_folders();
  std::string prompt_reply();
  bool client_connected();

 private:
  int run();  // the thread's body; -1 when it ends
  bool wait_readable(int fd);
  void serve(int fd);
  // Handles one line; false when the client is to be dropped (a wrong first line).
  bool handle_line(const std::string& line);
  void handle_command(const std::string& command, const nlohmann::json& value);
  void answer_file_id(const std::string& value);
  // `value` less the mount path (which it must begin with); false when it does not.
  bool strip_mount_path(const std::string& value, std::string& rest) const;
  void drop_client(int fd);
  // Waits `d` (as the clock scales it); false once stopping.
  bool pause(std::chrono::nanoseconds d);

  Nativity& owner_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  int wake_[2] = {-1, -1};  // a pipe: written once to wake the thread for stopping
  int listen_fd_ = -1;
  std::string token_;
  bool authenticated_ = false;  // the server thread's own, like current_fd_
  int current_fd_ = -1;

  std::mutex send_mutex_;
  int client_fd_ = -1;           // guarded by send_mutex_; -1 while no authenticated client
  std::condition_variable stop_cv_;
  std::mutex stop_mutex_;

  std::mutex state_mutex_;
  std::set<std::string> observed_folders_;  // guarded by state_mutex_
  std::string prompt_reply_;                // guarded by state_mutex_
};
