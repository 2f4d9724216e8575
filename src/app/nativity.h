// The line channel to the controlling application (and, later, the shell-integration server).
//
// The controlling application reads one "CORVALTINE_..." line per message on our standard output and,
// where we ask, answers with one line on our standard input. `Nativity` is the one locked writer of
// those lines: one instance per process, reachable through `Nativity::instance()` once installed; code
// that may run before it exists tests the pointer and writes nothing.
//
// Thread-safe. Every line goes out whole under `mutex_`, the innermost lock of the program: callers may
// hold their own locks while they write, but no other lock of ours is taken while `mutex_` is held.
// A prompt holds `prompt_mutex_` (taken before `mutex_`) from its line to its reply, so one thread's
// reply can never reach another thread's prompt.
#pragma once

#include <iosfwd>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "core/parent_channel.h"

class FilesDB;
class ShellServer;

class Nativity : public ParentChannel {
 public:
  // `out` and `in` default to the process's standard output and input; tests pass their own.
  Nativity(std::string mount_path, std::string id, FilesDB* database, std::string favorites_file,
           std::ostream* out = nullptr, std::istream* in = nullptr);
  Nativity(const Nativity&) = delete;
  Nativity& operator=(const Nativity&) = delete;

  // The process's instance, or nullptr before one was installed. The instance is never destroyed.
  static Nativity* instance();
  static void set_instance(Nativity* n);

  // The `ParentChannelFactory` of the file system.
  static std::unique_ptr<ParentChannel> make(const std::string& mount_path, const std::string& id, FilesDB* database,
                                             const std::string& favorites_file, std::ostream* out, std::istream* in);

  // Writes one line ("CORVALTINE_..." without the newline) and flushes. Write errors are ignored: a
  // controlling application that went away must not stop the writers. A drive of the drive list run
  // with no controlling application (by its service: standalone, with a favorites file and an id)
  // keeps a renewed refresh token itself, as its entry's `password` in that file, and writes no token
  // line: nobody would read it but the service's log.
  void send_to_parent(const std::string& line) override;
  // Writes "CORVALTINE_PROMPT:" + text and returns the reply line without its line end. In standalone
  // mode, or at the end of the input, the answer is "". A `secret` answer is read like a password.
  std::string prompt(const std::string& text, bool secret = false) override;
  // The same with "CORVALTINE_PROMPT_PASSWORD:", always secret.
  std::string prompt_password(const std::string& text) override;
  // Writes `line` (one that expects a reply, e.g. "CORVALTINE_GET_USERNAME") and returns the reply,
  // whatever `standalone_mode` says. The answers to "CORVALTINE_AUTH_PASSWORD:",
  // "CORVALTINE_PROMPT_PASSWORD:" and "CORVALTINE_TEMPORARY_CREDENTIALS" are secret.
  //
  // A secret typed at a terminal (standard input is one, as when the drive is started by hand) is not
  // shown: echo is off from the line to the answer, and a stop signal meanwhile puts it back first.
  std::string ask(const std::string& line) override;

  // ---- Shell-integration server (nativity_server.cpp)
  // Starts the server once per process (the mount routine's init entry calls it); nothing while
  // `standalone_mode` is set.
  void start_server() override;
  // Sends {"command": command, "value": value} to the shell client. 0 when sent, and in standalone
  // mode; -1 when no client has authenticated or the send failed.
  int send_command(const std::string& command, const nlohmann::json& value) override;
  // The running server, or nullptr before `start_server`.
  std::shared_ptr<ShellServer> shell_server();

  const std::string& mount_path() const { return mount_path_; }
  const std::string& id() const { return id_; }
  const std::string& favorites_file() const { return favorites_file_; }
  FilesDB* database() const { return database_; }

 private:
  std::string ask(const std::string& line, bool secret);
  std::string read_reply();
  // True when `line` is a token line this drive keeps (or drops) instead of sending it.
  bool keep_token(const std::string& line);

  std::mutex mutex_;         // one line at a time; the shell-integration server will share it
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
