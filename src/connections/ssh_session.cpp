#include "connections/ssh_session.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

#include "core/parent_channel.h"
#include "core/log.h"
#include "platform/clock.h"
#include "platform/folders.h"

namespace {

void init_library_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    int rc = libssh2_init(0);
    if (rc != 0) std::fprintf(stderr, "libssh2 initialization failed (%d)\n", rc);
  });
}

// Parent-channel helpers that do nothing before the channel exists (unit tests, early start-up).
void send_line(const std::string& line) {
  if (ParentChannel* n = ParentChannel::instance()) n->send_to_parent(line);
}
std::string prompt(const std::string& text, bool secret = false) {
  ParentChannel* n = ParentChannel::instance();
  return n ? n->prompt(text, secret) : std::string();
}
std::string prompt_password(const std::string& text) {
  ParentChannel* n = ParentChannel::instance();
  return n ? n->prompt_password(text) : std::string();
}
// A credential question of the connection: asked in standalone mode too (unlike the free prompts).
std::string ask(const std::string& line) {
  ParentChannel* n = ParentChannel::instance();
  return n ? n->ask(line) : std::string();
}

bool list_has(const std::string& csv, const std::string& item) {
  size_t start = 0;
  while (start <= csv.size()) {
    size_t end = csv.find(',', start);
    if (end == std::string::npos) end = csv.size();
    if (csv.compare(start, end - start, item) == 0) return true;
    start = end + 1;
  }
  return false;
}

int knownhost_key_type(int hostkey_type) {
  switch (hostkey_type) {
    case LIBSSH2_HOSTKEY_TYPE_RSA: return LIBSSH2_KNOWNHOST_KEY_SSHRSA;
    case LIBSSH2_HOSTKEY_TYPE_DSS: return LIBSSH2_KNOWNHOST_KEY_SSHDSS;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_256: return LIBSSH2_KNOWNHOST_KEY_ECDSA_256;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_384: return LIBSSH2_KNOWNHOST_KEY_ECDSA_384;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_521: return LIBSSH2_KNOWNHOST_KEY_ECDSA_521;
    case LIBSSH2_HOSTKEY_TYPE_ED25519: return LIBSSH2_KNOWNHOST_KEY_ED25519;
    default: return LIBSSH2_KNOWNHOST_KEY_UNKNOWN;
  }
}

std::string parent_folder(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

}  // namespace

SSHSession::SSHSession(SSHSettings settings, std::function<std::string()> credentials)
    : settings_(std::move(settings)), credentials_(std::move(credentials)) {
  init_library_once();
}

SSHSession::~SSHSession() {
  stop_keepalive();
  std::lock_guard lock(mutex_);
  reset();
}

bool SSHSession::link_error(int rc) {
  // -31 is the server's own answer to a request; -37 only asks to wait; -16 is a local file. Everything
  // else means the transport (socket, channel, time-out, protocol state) can no longer be trusted.
  return rc < 0 && rc != LIBSSH2_ERROR_SFTP_PROTOCOL && rc != LIBSSH2_ERROR_EAGAIN && rc != LIBSSH2_ERROR_FILE;
}

void SSHSession::mark_broken() {
  connected_ = false;
  if (session_) libssh2_session_set_timeout(session_, 1);
}

void SSHSession::reset() {
  connected_ = false;
  if (session_) {
    if (sftp_) libssh2_sftp_shutdown(sftp_);
    libssh2_session_disconnect_ex(session_, SSH_DISCONNECT_BY_APPLICATION, "Normal Shutdown, Thank you for playing",
                                  "");
    libssh2_session_free(session_);
  }
  sftp_ = nullptr;
  session_ = nullptr;
  if (socket_ >= 0) ::close(socket_);
  socket_ = -1;
}

SSHConnectStatus SSHSession::open_socket() {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(settings_.host.c_str(), settings_.port_text.c_str(), &hints, &list);
  if (rc != 0) {
    std::fprintf(stderr, "getaddrinfo: %s\n", ::gai_strerror(rc));
    return SSHConnectStatus::unresolvable;
  }
  for (addrinfo* a = list; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      // SFTP pipelines many small requests; Nagle would hold each behind the previous one's ACK.
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      socket_ = fd;
      break;
    }
    ::close(fd);
  }
  ::freeaddrinfo(list);
  if (socket_ < 0) {
    std::fprintf(stderr, "failed to connect\n");
    return SSHConnectStatus::unreachable;
  }
  return SSHConnectStatus::ok;
}

SSHConnectStatus SSHSession::connect() {
  std::lock_guard connect_lock(connect_mutex_);
  if (connected_) return SSHConnectStatus::ok;
  reset();  // a broken session is freed with its handles before a new one starts

  SSHConnectStatus status = open_socket();
  if (status != SSHConnectStatus::ok) return status;

  session_ = libssh2_session_init_ex(nullptr, nullptr, nullptr, this);
  if (!session_) {
    reset();
    return SSHConnectStatus::no_session;
  }
  libssh2_session_set_blocking(session_, 1);
  libssh2_session_set_timeout(session_, settings_.timeout_ms);
  if (libssh2_session_handshake(session_, socket_) != 0) {
    send_line("CORVALTINE_CONNECT_FAILURE:SFTP server wouldn't handshake");
    reset();
    return SSHConnectStatus::handshake_failed;
  }
  if (!check_host_key()) {
    reset();
    return SSHConnectStatus::host_key_changed;
  }
  if (!authenticate()) {
    reset();
    std::fprintf(stderr, "all done\n");
    send_line("CORVALTINE_CONNECT_FAILURE:Could not authenticate to " + settings_.host);
    return SSHConnectStatus::auth_failed;
  }
  std::fprintf(stderr, "libssh2_sftp_init()!\n");
  sftp_ = libssh2_sftp_init(session_);
  if (!sftp_) {
    std::fprintf(stderr, "Unable to init SFTP session\n");
    reset();
    std::fprintf(stderr, "all done\n");
    send_line("CORVALTINE_CONNECT_FAILURE:Could not authenticate to " + settings_.host);
    return SSHConnectStatus::sftp_failed;
  }
  libssh2_keepalive_config(session_, 1, 20);
  ++generation_;
  connected_ = true;
  return SSHConnectStatus::ok;
}

// Trust on first use: the key seen first is recorded in the drive's known-hosts file, and a later
// different key is refused (it is either a re-installed server or someone in the middle).
bool SSHSession::check_host_key() {
  const char* hash = libssh2_hostkey_hash(session_, LIBSSH2_HOSTKEY_HASH_SHA1);
  if (hash) {
    std::string line = "Fingerprint: ";
    char hex[4];
    for (int i = 0; i < 20; ++i) {
      std::snprintf(hex, sizeof hex, "%02X ", static_cast<unsigned char>(hash[i]));
      line += hex;
    }
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  size_t key_len = 0;
  int key_type = 0;
  const char* key = libssh2_session_hostkey(session_, &key_len, &key_type);
  if (!key) {
    send_line("CORVALTINE_CONNECT_FAILURE:No host key from " + settings_.host);
    return false;
  }
  LIBSSH2_KNOWNHOSTS* hosts = libssh2_knownhost_init(session_);
  if (!hosts) return false;
  libssh2_knownhost_readfile(hosts, settings_.known_hosts_file.c_str(), LIBSSH2_KNOWNHOST_FILE_OPENSSH);
  int port = std::atoi(settings_.port_text.c_str());
  if (port <= 0) port = 22;
  const int mask = LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW;
  int check = libssh2_knownhost_checkp(hosts, settings_.host.c_str(), port, key, key_len, mask, nullptr);
  bool ok = false;
  if (check == LIBSSH2_KNOWNHOST_CHECK_MATCH) {
    ok = true;
  } else if (check == LIBSSH2_KNOWNHOST_CHECK_NOTFOUND) {
    std::string name = port == 22 ? settings_.host : "[" + settings_.host + "]:" + std::to_string(port);
    int add = libssh2_knownhost_addc(hosts, name.c_str(), nullptr, key, key_len, nullptr, 0,
                                     mask | knownhost_key_type(key_type), nullptr);
    std::string folder = parent_folder(settings_.known_hosts_file);
    if (!folder.empty()) platform::make_dirs(folder, 0700);
    if (add != 0 || libssh2_knownhost_writefile(hosts, settings_.known_hosts_file.c_str(),
                                                LIBSSH2_KNOWNHOST_FILE_OPENSSH) != 0) {
      std::fprintf(stderr, "could not record the host key in %s\n", settings_.known_hosts_file.c_str());
    }
    ok = true;
  } else if (check == LIBSSH2_KNOWNHOST_CHECK_MISMATCH) {
    std::fprintf(stderr, "host key of %s differs from the one recorded in %s\n", settings_.host.c_str(),
                 settings_.known_hosts_file.c_str());
    send_line("CORVALTINE_CONNECT_FAILURE:Host key for " + settings_.host +
              " has changed; remove it from " + settings_.known_hosts_file + " if the server was re-installed");
  } else {
    send_line("CORVALTINE_CONNECT_FAILURE:Could not check the host key of " + settings_.host);
  }
  libssh2_knownhost_free(hosts);
  return ok;
}

// The server's current method list, or nullptr. libssh2 up to 1.10 overwrites its previous answer's
// buffer (allocated with our default malloc) without freeing it when asked again; `previous` is that
// answer, released here so that repeated questions do not leak.
static const char* ask_methods(LIBSSH2_SESSION* session, const std::string& user, char* previous) {
#if LIBSSH2_VERSION_NUM <= 0x010a00
  std::free(previous);
#else
  (void)previous;
#endif
  return libssh2_userauth_list(session, user.c_str(), static_cast<unsigned>(user.size()));
}

bool SSHSession::authenticate() {
  const std::string& user = settings_.username;
  const char* list = ask_methods(session_, user, nullptr);
  if (!list) {
    // No list: either the server let us in without any method, or it failed to answer.
    if (libssh2_userauth_authenticated(session_)) return true;
    std::fprintf(stderr, "No supported authentication methods found!\n");
    return false;
  }
  std::string offered = list;
  // A server may change its list after a partial success; a bound keeps a fickle one from looping.
  for (int pass = 0; pass < 8; ++pass) {
    bool restarted = false;
    // The drive's list says which methods are allowed, not their order: the cheapest and least
    // interactive go first, so a stored key is used before anyone is asked for a password.
    for (const char* method : {"agent", "publickey", "keyboard-interactive", "password"}) {
      if (std::find(settings_.methods.begin(), settings_.methods.end(), method) == settings_.methods.end()) continue;
      std::string wire = std::string_view(method) == "agent" ? "publickey" : method;
      if (!list_has(offered, wire)) continue;
      if (try_method(method)) return true;
      if (libssh2_userauth_authenticated(session_)) return true;
      const char* again = ask_methods(session_, user, const_cast<char*>(list));
      list = again;
      if (again && offered != again) {
        offered = again;
        restarted = true;
        break;
      }
    }
    if (!restarted) break;
  }
  std::fprintf(stderr, "No supported authentication methods found!\n");
  return false;
}

bool SSHSession::try_method(const std::string& method) {
  if (method == "agent") return auth_agent();
  if (method == "publickey") return auth_key_file();
  if (method == "keyboard-interactive") return auth_keyboard_interactive();
  if (method == "password") return auth_password();
  return false;
}

bool SSHSession::auth_agent() {
  LIBSSH2_AGENT* agent = libssh2_agent_init(session_);
  if (!agent) return false;
  bool ok = false;
  if (libssh2_agent_connect(agent) == 0 && libssh2_agent_list_identities(agent) == 0) {
    libssh2_agent_publickey* previous = nullptr;
    for (;;) {
      libssh2_agent_publickey* identity = nullptr;
      int rc = libssh2_agent_get_identity(agent, &identity, previous);
      if (rc == 1) break;
      if (rc < 0) {
        std::fprintf(stderr, "Failure obtaining identity from ssh-agent support\n");
        break;
      }
      const char* comment = identity->comment ? identity->comment : "";
      if (libssh2_agent_userauth(agent, settings_.username.c_str(), identity) == 0) {
        std::fprintf(stderr, "\tAuthentication with username %s and public key %s succeeded!\n",
                     settings_.username.c_str(), comment);
        ok = true;
        break;
      }
      std::fprintf(stderr, "\tAuthentication with username %s and public key %s failed!\n",
                   settings_.username.c_str(), comment);
      previous = identity;
    }
    libssh2_agent_disconnect(agent);
  }
  libssh2_agent_free(agent);
  return ok;
}

bool SSHSession::auth_key_file() {
  std::string key = ask("CORVALTINE_AUTH_PRIVATEKEY");
  if (key.empty()) return false;
  const std::string& user = settings_.username;
  auto try_with = [&](const std::string& passphrase) {
    return libssh2_userauth_publickey_fromfile_ex(session_, user.c_str(), static_cast<unsigned>(user.size()),
                                                  nullptr, key.c_str(), passphrase.c_str());
  };
  // A wrong passphrase shows as the library's file error: only then is the next passphrase tried.
  int rc = try_with("");
  if (rc == LIBSSH2_ERROR_FILE) rc = try_with(credentials_ ? credentials_() : std::string());
  if (rc == LIBSSH2_ERROR_FILE) rc = try_with(prompt("Enter password for key", true));
  if (rc == LIBSSH2_ERROR_FILE) send_line("CORVALTINE_CONNECT_FAILURE:Incorrect SSH Key Password for " + settings_.host);
  if (rc == 0) {
    std::fprintf(stderr, "\tAuthentication by public key succeeded.\n");
    return true;
  }
  std::fprintf(stderr, "\tAuthentication by public key failed!\n");
  return false;
}

void SSHSession::keyboard_interactive_response(const char* name, int name_len, const char* instruction,
                                               int instruction_len, int num_prompts,
                                               const LIBSSH2_USERAUTH_KBDINT_PROMPT* prompts,
                                               LIBSSH2_USERAUTH_KBDINT_RESPONSE* responses, void** abstract) {
  auto* self = static_cast<SSHSession*>(*abstract);
  std::fprintf(stderr, "Performing keyboard-interactive authentication.\n");
  std::fprintf(stderr, "Authentication name: '%.*s'\n", name_len, name ? name : "");
  std::fprintf(stderr, "Authentication instruction: '%.*s'\n", instruction_len, instruction ? instruction : "");
  std::fprintf(stderr, "Number of prompts: %d\n\n", num_prompts);
  for (int i = 0; i < num_prompts; ++i) {
    std::string text(reinterpret_cast<const char*>(prompts[i].text), prompts[i].length);
    std::string answer;
    if (text.rfind("Password", 0) == 0 || text.rfind("password", 0) == 0) {
      answer = self->credentials_ ? self->credentials_() : std::string();
    } else {
      answer = prompt(text, prompts[i].echo == 0);  // the server says whether the answer may be shown
    }
    // The library releases each answer with free().
    char* copy = static_cast<char*>(std::malloc(answer.size() + 1));
    if (!copy) {
      responses[i].text = nullptr;
      responses[i].length = 0;
      continue;
    }
    std::memcpy(copy, answer.data(), answer.size());
    copy[answer.size()] = '\0';
    responses[i].text = copy;
    responses[i].length = static_cast<unsigned>(answer.size());
  }
  std::fprintf(stderr, "Done. Sending keyboard-interactive responses to server now.\n");
}

bool SSHSession::auth_keyboard_interactive() {
  const std::string& user = settings_.username;
  if (libssh2_userauth_keyboard_interactive_ex(session_, user.c_str(), static_cast<unsigned>(user.size()),
                                               &SSHSession::keyboard_interactive_response) == 0) {
    std::fprintf(stderr, "\tAuthentication by keyboard-interactive succeeded.\n");
    return true;
  }
  std::fprintf(stderr, "\tAuthentication by keyboard-interactive failed!\n");
  return false;
}

bool SSHSession::auth_password() {
  const std::string& user = settings_.username;
  std::string first = credentials_ ? credentials_() : std::string();
  const std::string prompt_text = user + "@" + settings_.host;
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string password = attempt == 0 && !first.empty() ? first : prompt_password(prompt_text);
    if (!password.empty() &&
        libssh2_userauth_password_ex(session_, user.c_str(), static_cast<unsigned>(user.size()), password.c_str(),
                                     static_cast<unsigned>(password.size()), nullptr) == 0) {
      return true;
    }
    std::fprintf(stderr, "Authentication by password failed.\n");
    int err = libssh2_session_last_errno(session_);
    if (!password.empty() && err != LIBSSH2_ERROR_AUTHENTICATION_FAILED && err != LIBSSH2_ERROR_PASSWORD_EXPIRED &&
        link_error(err)) {
      return false;  // the link itself broke: more attempts cannot succeed
    }
  }
  return false;
}

void SSHSession::start_keepalive(std::chrono::seconds interval, std::function<void()> on_lost) {
  std::lock_guard lock(keepalive_mutex_);
  if (keepalive_thread_.joinable()) return;
  keepalive_stop_ = false;
  keepalive_thread_ = std::thread([this, interval, on_lost = std::move(on_lost)] {
    for (;;) {
      {
        std::unique_lock lock(keepalive_mutex_);
        if (platform::wait_for(keepalive_cv_, lock, interval, [this] { return keepalive_stop_; })) return;
      }
      bool lost = false;
      {
        std::lock_guard session_lock(mutex_);
        // Nothing to keep alive before the first connect (authorisation deferred) or after a loss
        // that the next operation will mend.
        if (!session_ || !connected_) continue;
        int next = 0;
        if (libssh2_keepalive_send(session_, &next) < 0) {
          connected_ = false;
          lost = true;
        }
      }
      if (lost) {
        CLOG(INFO, "http") << "Reconnecting ";
        if (on_lost) on_lost();
      }
    }
  });
}

void SSHSession::stop_keepalive() {
  {
    std::lock_guard lock(keepalive_mutex_);
    keepalive_stop_ = true;
  }
  keepalive_cv_.notify_all();
  if (keepalive_thread_.joinable()) keepalive_thread_.join();
}
