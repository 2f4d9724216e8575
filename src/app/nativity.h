// The line channel to the controlling application (and, later, the shell-integration server).
//
// One instance per process, reachable through `Nativity::instance()` once built; code that may run
// before it exists tests the pointer and writes nothing. Thread-safe: every line goes out whole under
// `mutex_`, the innermost lock of the program (take no other lock of ours while holding it).
#pragma once

#include <cstdio>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>

class FilesDB;
class ShellServer;

// While set (the default), prompts answer "" without writing; lines still go out. "qorm=true" clears it.
extern bool standalone_mode;

class Nativity {
 public:
  // `out` and `in` default to the process's standard streams; tests pass their own.
  Nativity(std::string mount_path, std::string id, FilesDB* database, std::string favorites_file,
           std::ostream* out = nullptr, std::istream* in = nullptr);

  // The process's instance, or nullptr before one was installed.
  static Nativity* instance();
  static void set_instance(Nativity* n);

  // Writes one line ("CORVALTINE_..." without the newline); a newline inside `line` never splits it.
  void send_to_parent(const std::string& line);
  // Writes "CORVALTINE_PROMPT:" + text and returns the reply line ("" in standalone mode or at EOF).
  std::string prompt(const std::string& text);
  std::string prompt_password(const std::string& text);
  // Writes `line` (a line that expects a reply) and reads the reply; the write-then-read pair is
  // serialised so that one thread's reply can never reach another thread's prompt.
  std::string ask(const std::string& line);

  // ---- Shell-integration server (nativity_server.cpp)
  // Starts the server once per process (the mount routine's init entry calls it); nothing while
  // `standalone_mode` is set.
  void start_server();
  // Sends {"command": command, "value": value} to the shell client. 0 when sent, and in standalone
  // mode; -1 when no client has authenticated or the send failed.
  int send_command(const std::string& command, const nlohmann::json& value);
  // The running server, or nullptr before `start_server`.
  std::shared_ptr<ShellServer> shell_server();

  const std::string& mount_path() const { return mount_path_; }
  const std::string& id() const { return id_; }
  const std::string& favorites_file() const { return favorites_file_; }
  FilesDB* database() const { return database_; }

 private:
  std::string read_reply();

  std::mutex mutex_;         // one line at a time
  std::mutex prompt_mutex_;  // one prompt-and-reply at a time; taken before mutex_
  std::string mount_path_;
  std::string id_;
  FilesDB* database_;
  std::string favorites_file_;
  std::ostream* out_;
  std::istream* in_;
  std::mutex server_mutex_;               // guards server_
  std::shared_ptr<ShellServer> server_;  // last member: stopped before the rest goes
};
