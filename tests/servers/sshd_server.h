// A real OpenSSH server on 127.0.0.1 for the SFTP tests, and an ssh-agent on its own socket.
//
// `SshdServer` generates an ed25519 host key and user key in a temporary folder, writes its own
// sshd_config (free port, pid file, internal-sftp) and runs `/usr/sbin/sshd -D` as a child, stopped by
// its pid. Logins go to one account:
//   - as root: a dedicated local account "qormtest" (created without a home folder and with no login
//     shell when it is missing; its password is set to `SshdServer::kPassword` on first use), so that
//     password and keyboard-interactive logins go through PAM exactly as on a real server, and no
//     password is ever put on root;
//   - otherwise: the current user, with key logins only (`password_logins()` is false; such tests skip).
// Not thread-safe: one test thread drives a server.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "support/test_env.h"

namespace testing_support {

// Runs `argv` (argv[0] is a path), optionally feeding `input` on standard input; answers the exit
// status (-1 when it could not start or was killed). Output goes to `log` when given, else is dropped.
int run_command(const std::vector<std::string>& argv, const std::string& input = std::string(),
                const std::string& log = std::string(), const std::vector<std::string>& env = {});

struct SshdOptions {
  bool password = false;              // PasswordAuthentication
  bool keyboard_interactive = false;  // KbdInteractiveAuthentication (PAM's "Password: " prompt)
  bool publickey = true;              // PubkeyAuthentication
  int max_sessions = 0;               // MaxSessions (channels per connection); 0 keeps sshd's default
};

class SshdServer {
 public:
  static constexpr const char* kPassword = "Qorm-test-pw-7";

  explicit SshdServer(SshdOptions options = {});
  ~SshdServer();
  SshdServer(const SshdServer&) = delete;
  SshdServer& operator=(const SshdServer&) = delete;

  // False (with `skip_reason`) when sshd cannot run here; tests then fail with it.
  bool running() const { return pid_ > 0; }
  const std::string& skip_reason() const { return skip_reason_; }
  bool password_logins() const { return password_logins_; }

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& user() const { return user_; }
  // Private key (no passphrase) authorised for `user()`.
  const std::string& user_key() const { return user_key_; }
  // A second authorised key, encrypted with `passphrase`; answers its path.
  std::string add_encrypted_key(const std::string& passphrase);
  // A folder the login user may write, given as an absolute server path.
  const std::string& data_dir() const { return data_dir_; }
  // The server's log (for failure messages).
  std::string log() const;

  // Ends every client connection (the per-connection sshd processes), leaving the listener up.
  void drop_connections();
  // Stops (or lets go on) every client connection's processes, leaving the links open: a request sent
  // meanwhile waits for its answer.
  void pause_connections(bool paused);
  // Stops and starts the listener on the same port, optionally with a newly generated host key.
  void restart(bool new_host_key = false);
  void stop();

 private:
  std::vector<pid_t> connection_pids() const;  // deepest first
  void write_config();
  bool start();
  void generate_host_key();

  SshdOptions options_;
  TempDir dir_;
  std::string skip_reason_;
  std::string user_;
  std::string user_key_;
  std::string data_dir_;
  bool password_logins_ = false;
  HeldPort port_hold_;  // held for the server's life, restarts included
  const int port_ = port_hold_.port();
  pid_t pid_ = -1;
  int extra_keys_ = 0;
};

// `ssh-agent -D -a <socket>` holding the given keys; stopped by pid.
class SshAgent {
 public:
  SshAgent();
  ~SshAgent();
  SshAgent(const SshAgent&) = delete;
  SshAgent& operator=(const SshAgent&) = delete;

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  bool add(const std::string& private_key);
  const std::string& socket() const { return socket_; }

 private:
  TempDir dir_;
  std::string socket_;
  pid_t pid_ = -1;
};

// Points libssh2's agent code (SSH_AUTH_SOCK) at `socket`, or at nothing when it is empty, for the life
// of the object; the earlier value comes back afterwards.
class AgentSocket {
 public:
  explicit AgentSocket(const std::string& socket);
  ~AgentSocket();
  AgentSocket(const AgentSocket&) = delete;
  AgentSocket& operator=(const AgentSocket&) = delete;

 private:
  std::string saved_;
};

}  // namespace testing_support
