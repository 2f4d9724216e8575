// The shell-integration server: TCP on 127.0.0.1 for the shell extension, which asks for file icons,
// file ids and pin changes, and to which the process pushes icon updates and progress notices.
//
// Protocol: the server binds the first free port of its range (34001-35000), announces
// "CORVALTINE_START_EXSHELL:<port>:<token>" to the controlling application, and accepts clients whose
// first line must be the token (16 upper-case hex characters from the OS random source). Then both
// sides exchange one JSON object {"command": ..., "value": ...} per line; our lines end in "\r\n", the
// client's in "\n". The client that sent the token last is the one served and pushed to; an earlier one
// is dropped then. A client that sends a wrong first line, closes, or stops reading is dropped; the
// server ends only when it cannot listen.
//
// Any local account can connect to the port, so connections are served side by side, each on a thread
// of its own (up to a cap), and none can hold the others up: one from another account (as the kernel
// tells the owner of its end) is closed as it is accepted, one that has not sent the token within a few
// seconds, or that sends a longer first line, is closed, and no line may grow past what a request needs.
//
// Thread-safety: `send_command` may be called from any thread. Sends are serialised by `send_mutex_`
// (its own lock, not the parent-line lock, so a client that stops reading never holds up the
// controlling application's lines); a send that stalls for 5 s drops the client. Each connection's
// thread handles one line at a time; a "getFileId" for a file still uploading holds it until the id is
// known.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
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
  // How long a new connection may take to send the token (5 s). Tests set their own.
  static void set_token_time(std::chrono::milliseconds time);

  std::set<std::string> observed_folders();
  std::string prompt_reply();
  bool client_connected();

 private:
  struct Connection {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> done{false};
  };

  int run();  // the thread's body; -1 when it ends
  // Waits until `fd` is readable (or has hung up), for at most `timeout_ms` (-1: no limit): 1 when it
  // is, 0 when the time ran out, -1 when the server is stopping.
  int wait_readable(int fd, int timeout_ms);
  // Reaps the threads of connections that ended.
  void reap_connections();
  void serve(int fd);
  // Handles one line of the connection `fd`; false when the connection is to be dropped (a wrong first
  // line, or another client took over).
  bool handle_line(int fd, bool& authenticated, const std::string& line);
  void handle_command(int fd, const std::string& command, const nlohmann::json& value);
  void answer_file_id(int fd, const std::string& value);
  // `value` less the mount path (which it must begin with); false when it does not.
  bool strip_mount_path(const std::string& value, std::string& rest) const;
  // REQUIRES: send_mutex_ held.
  void set_client(int fd);
  void drop_connection(int fd);
  // Waits `d` (as the clock scales it); false once stopping, or once `fd` (when given) is no longer the
  // client.
  bool pause(std::chrono::nanoseconds d, int fd = -1);

  Nativity& owner_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  int wake_[2] = {-1, -1};  // a pipe: written once to wake every thread for stopping
  int listen_fd_ = -1;
  std::string token_;
  std::list<std::unique_ptr<Connection>> connections_;  // the server thread's own

  std::mutex send_mutex_;
  std::atomic<int> client_fd_{-1};  // changed under send_mutex_; -1 while no authenticated client
  std::condition_variable stop_cv_;  // notified on stopping and when the client changes
  std::mutex stop_mutex_;

  std::mutex state_mutex_;
  std::set<std::string> observed_folders_;  // guarded by state_mutex_
  std::string prompt_reply_;                // guarded by state_mutex_
};
