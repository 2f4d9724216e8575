// One SSH session with its SFTP subsystem: TCP connect, handshake, host-key check, the authentication
// pass, keep-alive, and reconnection after the link broke.
//
// Thread-safety: every libssh2 call on the session is made with `mutex()` held (a recursive mutex; the
// session stays in blocking mode with a time-out, so one call is one short request). `connect` and
// `reset` need the lock held. `connected()` and `generation()` may be read without it.
// Lock order: `mutex()` first, then the connect lock inside `connect`, then the parent channel's locks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <libssh2.h>
#include <libssh2_sftp.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct SSHSettings {
  std::string host;
  std::string port_text = "22";       // service for name resolution
  std::string username;
  std::vector<std::string> methods;   // allowed authentication methods (tried in a fixed order)
  std::string known_hosts_file;       // where the server's host key is recorded on first use
  int timeout_ms = 30000;             // bound on any one request; a silent server is a broken link
};

enum class SSHConnectStatus {
  ok,
  unresolvable,      // "getaddrinfo: ..." on standard error
  unreachable,       // "failed to connect"
  handshake_failed,
  host_key_changed,
  auth_failed,
  sftp_failed,
  no_session,        // the library could not allocate a session
};

class SSHSession {
 public:
  // `credentials` answers the drive's password (asking the controlling application when needed).
  SSHSession(SSHSettings settings, std::function<std::string()> credentials);
  ~SSHSession();
  SSHSession(const SSHSession&) = delete;
  SSHSession& operator=(const SSHSession&) = delete;

  // Connects and authenticates; on failure writes the standard-error and parent-channel lines of the
  // cause and leaves the session down. REQUIRES: mutex() held, not connected.
  SSHConnectStatus connect();
  // Drops the session (politely when the link still works). REQUIRES: mutex() held.
  void reset();

  bool connected() const { return connected_.load(); }
  // Records that the link failed; what is still sent on it (closing handles) gives up at once.
  // REQUIRES: mutex() held.
  void mark_broken();
  // Counts successful connects: SFTP handles opened under an older generation are gone.
  uint64_t generation() const { return generation_.load(); }
  std::recursive_mutex& mutex() { return mutex_; }
  LIBSSH2_SESSION* session() const { return session_; }
  LIBSSH2_SFTP* sftp() const { return sftp_; }
  const SSHSettings& settings() const { return settings_; }

  // True when `rc` (a libssh2 result) means the link is broken rather than the server refusing.
  static bool link_error(int rc);

  // Sends a keep-alive every `interval`; a failed send drops the session and `on_lost` reconnects.
  void start_keepalive(std::chrono::seconds interval, std::function<void()> on_lost);
  void stop_keepalive();

 private:
  SSHConnectStatus open_socket();
  bool check_host_key();
  bool authenticate();
  bool try_method(const std::string& method);
  bool auth_agent();
  bool auth_key_file();
  bool auth_keyboard_interactive();
  bool auth_password();
  void keepalive_loop(std::chrono::seconds interval);
  static void keyboard_interactive_response(const char* name, int name_len, const char* instruction,
                                            int instruction_len, int num_prompts,
                                            const LIBSSH2_USERAUTH_KBDINT_PROMPT* prompts,
                                            LIBSSH2_USERAUTH_KBDINT_RESPONSE* responses, void** abstract);

  const SSHSettings settings_;
  std::function<std::string()> credentials_;

  std::recursive_mutex mutex_;  // the session lock
  std::mutex connect_mutex_;    // held for a whole connect; after mutex_
  int socket_ = -1;
  LIBSSH2_SESSION* session_ = nullptr;
  LIBSSH2_SFTP* sftp_ = nullptr;
  std::atomic<bool> connected_{false};
  std::atomic<uint64_t> generation_{0};

  std::mutex keepalive_mutex_;
  std::condition_variable keepalive_cv_;
  bool keepalive_stop_ = false;
  std::thread keepalive_thread_;
};
