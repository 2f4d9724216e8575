// ParentChannel: the line channel to the controlling application as the floors below app/ see it: lines
// to the parent, prompts and their answers, commands to the shell extension. app/'s Nativity implements
// it and installs itself once the drive is built; code that runs before that (or in a test without one)
// finds no instance, writes nothing and gets "" for a prompt.
//
// Thread-safe: implementations write each line whole and serialise prompts with their replies.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

class FilesDB;

// While set (the default), prompts answer "" without writing or reading; lines still go out. main
// clears it once when the drive options hold the key "qorm".
extern bool standalone_mode;

class ParentChannel {
 public:
  virtual ~ParentChannel() = default;

  // The process's channel, or nullptr before one was installed. An installed one is never destroyed
  // while installed.
  static ParentChannel* instance();
  static void set_instance(ParentChannel* channel);
  // `line` as it may go out: a line break inside it (a remote file name may hold one) becomes a blank,
  // so a payload can never start a second, forged line.
  static std::string single_line(const std::string& line);

  // One line ("CORVALTINE_..." without the newline).
  virtual void send_to_parent(const std::string& line) = 0;
  // "CORVALTINE_PROMPT:" + text, and the reply line; "" in standalone mode or at the end of the input.
  virtual std::string prompt(const std::string& text, bool secret = false) = 0;
  // The same with "CORVALTINE_PROMPT_PASSWORD:", always secret.
  virtual std::string prompt_password(const std::string& text) = 0;
  // A line that expects a reply (e.g. "CORVALTINE_GET_USERNAME"), and the reply, whatever
  // `standalone_mode` says.
  virtual std::string ask(const std::string& line) = 0;
  // {"command": command, "value": value} to the shell client: 0 when sent (and in standalone mode), -1
  // when no client has authenticated or the send failed.
  virtual int send_command(const std::string& command, const nlohmann::json& value) = 0;
  // Starts the shell-integration server once per process (the mount's init entry calls it).
  virtual void start_server() = 0;
};

// Builds the process's channel for the drive at `mount_path` (app/ supplies it: the file system makes
// its channel without knowing the application's). `out` and `in` default to the standard streams.
using ParentChannelFactory = std::unique_ptr<ParentChannel> (*)(const std::string& mount_path, const std::string& id,
                                                                 FilesDB* database, const std::string& favorites_file,
                                                                 std::ostream* out, std::istream* in);
