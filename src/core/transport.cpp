#include "core/transport.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/helpers.h"
#include "core/log.h"

namespace {

constexpr long kMaxIdleConnections = 64;
// Fewer, larger deliveries to the write callbacks on large downloads.
constexpr long kReceiveBuffer = 100 * 1024;

bool is_loopback_host(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// The connect host of "HOST:PORT:CONNECT-HOST:CONNECT-PORT" (IPv6 hosts in brackets).
std::string connect_host_of(const std::string& entry) {
  // Skip HOST and PORT: the two first colons outside brackets.
  size_t at = 0;
  for (int field = 0; field < 2; ++field) {
    if (at < entry.size() && entry[at] == '[') at = entry.find(']', at);
    if (at == std::string::npos) return std::string();
    at = entry.find(':', at);
    if (at == std::string::npos) return std::string();
    ++at;
  }
  size_t end;
  if (at < entry.size() && entry[at] == '[') {
    end = entry.find(']', at);
    if (end == std::string::npos) return std::string();
    ++end;
  } else {
    end = entry.find(':', at);
  }
  return entry.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The settings and the libcurl list made from them; replaced whole, never changed in place, so a
// handle's CONNECT_TO list stays valid while any transfer may use it.
struct TransportState {
  TransportState() = default;
  TransportState(const TransportState&) = delete;
  TransportState& operator=(const TransportState&) = delete;
  ~TransportState() { curl_slist_free_all(connect_to); }
  TransportOverrides overrides;
  curl_slist* connect_to = nullptr;
};

std::mutex& state_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<TransportState>& state_slot() {
  static std::shared_ptr<TransportState> state;
  return state;
}
// Replaced states live until the process ends: a handle configured with their list may still run.
std::vector<std::shared_ptr<TransportState>>& retired_states() {
  static std::vector<std::shared_ptr<TransportState>> retired;
  return retired;
}

void install_state(const TransportOverrides& overrides) {
  auto state = std::make_shared<TransportState>();
  state->overrides = overrides;
  for (const std::string& entry : overrides.connect_to) {
    state->connect_to = curl_slist_append(state->connect_to, entry.c_str());
  }
  if (!overrides.connect_to.empty() || !overrides.ca_file.empty()) {
    core::http_log()->info("Transport overrides active: %v connect-to entries, extra CA %v",
                        overrides.connect_to.size(), overrides.ca_file.empty() ? "none" : overrides.ca_file);
  }
  std::lock_guard lock(state_mutex());
  if (state_slot()) retired_states().push_back(state_slot());
  state_slot() = std::move(state);
}

std::shared_ptr<TransportState> current_state() {
  {
    std::lock_guard lock(state_mutex());
    if (state_slot()) return state_slot();
  }
  static std::once_flag once;
  std::call_once(once, [] {
    bool missing;
    {
      std::lock_guard lock(state_mutex());
      missing = !state_slot();
    }
    if (missing) reload_transport_overrides();
  });
  std::lock_guard lock(state_mutex());
  return state_slot();
}

// The shared connection, TLS session and DNS caches, with one lock per kind of data.
struct Share {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<Share*>(user)->locks[data].lock();
}
void share_unlock(CURL*, curl_lock_data data, void* user) { static_cast<Share*>(user)->locks[data].unlock(); }

CURLSH* shared_caches() {
  // Never cleaned up: pooled handles using it live until the process ends.
  static Share* share = [] {
    init_curl_once();
    auto* s = new Share;
    s->share = curl_share_init();
    curl_share_setopt(s->share, CURLSHOPT_LOCKFUNC, share_lock);
    curl_share_setopt(s->share, CURLSHOPT_UNLOCKFUNC, share_unlock);
    curl_share_setopt(s->share, CURLSHOPT_USERDATA, s);
    curl_share_setopt(s->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(s->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(s->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    return s;
  }();
  return share->share;
}

std::mutex& pool_mutex() {
  static std::mutex m;
  return m;
}
std::deque<CURL*>& pool() {
  static auto* handles = new std::deque<CURL*>;  // handles are never cleaned up
  return *handles;
}
std::deque<CURL*>& own_caches_pool() {
  static auto* handles = new std::deque<CURL*>;  // handles are never cleaned up
  return *handles;
}
// The multi handle of each FTP handle, under the pool lock. A multi handle holds the connection
// cache of the handles added to it while the TLS session cache stays in the easy handle: on a multi handle
// of its own, a handle meets only its own control connection, whose session its data connections resume.
std::unordered_map<CURL*, CURLM*>& own_multis() {
  static auto* multis = new std::unordered_map<CURL*, CURLM*>;  // never cleaned up, as the handles
  return *multis;
}
// Whether `handle` is of the FTP pool; its multi handle in `multi` (nullptr if none was made).
bool own_multi_of(CURL* handle, CURLM** multi) {
  std::lock_guard lock(pool_mutex());
  auto it = own_multis().find(handle);
  if (it == own_multis().end()) return false;
  *multi = it->second;
  return true;
}

}  // namespace

TransportOverrides parse_transport_overrides(const char* connect_to, const char* ca_file) {
  TransportOverrides out;
  if (connect_to != nullptr) {
    for (const std::string& entry : split(connect_to, ',')) {
      if (entry.empty()) continue;
      if (is_loopback_host(connect_host_of(entry))) {
        out.connect_to.push_back(entry);
      } else {
        core::http_log()->info("Ignoring connect-to entry that leaves loopback: %v", entry);
      }
    }
  }
  if (ca_file != nullptr) out.ca_file = ca_file;
  return out;
}

void set_transport_overrides(const TransportOverrides& overrides) { install_state(overrides); }

void reload_transport_overrides() {
  install_state(parse_transport_overrides(std::getenv("CORVALTINE_CONNECT_TO"), std::getenv("CORVALTINE_CA_FILE")));
}

void apply_transport_settings(CURL* handle, bool own_caches) {
  if (!own_caches) curl_easy_setopt(handle, CURLOPT_SHARE, shared_caches());
  // The shared cache keeps this many idle connections (libcurl's default of 5 would close the
  // connections of concurrent requests as soon as they end).
  curl_easy_setopt(handle, CURLOPT_MAXCONNECTS, kMaxIdleConnections);
  curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  std::shared_ptr<TransportState> state = current_state();
  if (state->connect_to != nullptr) curl_easy_setopt(handle, CURLOPT_CONNECT_TO, state->connect_to);
  if (!state->overrides.ca_file.empty()) {
    curl_easy_setopt(handle, CURLOPT_CAINFO, state->overrides.ca_file.c_str());
  }
}

namespace {
std::mutex& limits_mutex() {
  static std::mutex m;
  return m;
}
ReplyLimits& limits_slot() {
  static ReplyLimits limits;
  return limits;
}
}  // namespace

ReplyLimits reply_limits() {
  std::lock_guard lock(limits_mutex());
  return limits_slot();
}

void set_reply_limits(const ReplyLimits& limits) {
  std::lock_guard lock(limits_mutex());
  limits_slot() = limits;
}

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {

// The calling thread's multi handle for `perform_transfer` (one transfer at a time per thread).
struct ThreadMulti {
  CURLM* multi = nullptr;
  ThreadMulti() : multi(curl_multi_init()) {}
  ~ThreadMulti() {
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
  ThreadMulti(const ThreadMulti&) = delete;
  ThreadMulti& operator=(const ThreadMulti&) = delete;
};

constexpr long kFtpLongestWaitMs = 1;

}  // namespace

CURLcode perform_transfer(CURL* handle, bool ftp) {
  if (!ftp) return curl_easy_perform(handle);
  init_curl_once();
  CURLM* multi = nullptr;
  if (!own_multi_of(handle, &multi)) {
    // A handle of the share: its connections and sessions are the share's on any multi handle.
    thread_local ThreadMulti local;
    multi = local.multi;
  }
  if (multi == nullptr || curl_multi_add_handle(multi, handle) != CURLM_OK) return curl_easy_perform(handle);
  CURLcode result = CURLE_OK;
  for (bool done = false; !done;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == handle) {
        result = m->data.result;
        done = true;
      }
    }
    if (done) break;
    if (mc == CURLM_OK && running == 0) {
      // Ended without a message: not expected from libcurl, but never a wait without end.
      result = CURLE_FAILED_INIT;
      break;
    }
    if (mc == CURLM_OK) {
      long wait = -1;
      curl_multi_timeout(multi, &wait);
      if (wait < 0 || wait > kFtpLongestWaitMs) wait = kFtpLongestWaitMs;
      mc = curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait), nullptr);
    }
    if (mc != CURLM_OK) {
      result = mc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
      break;
    }
  }
  curl_multi_remove_handle(multi, handle);
  return result;
}

namespace curl_handle_pool {

CURL* take() {
  init_curl_once();
  std::lock_guard lock(pool_mutex());
  auto& idle = pool();
  if (idle.size() >= 2) {
    CURL* handle = idle.front();
    idle.pop_front();
    return handle;
  }
  return curl_easy_init();
}

void give_back(CURL* handle) {
  if (handle == nullptr) return;
  std::lock_guard lock(pool_mutex());
  pool().push_back(handle);
}

size_t idle_count() {
  std::lock_guard lock(pool_mutex());
  return pool().size();
}

std::vector<CURL*> idle_handles() {
  std::lock_guard lock(pool_mutex());
  return {pool().begin(), pool().end()};
}

CURL* take_own_caches() {
  init_curl_once();
  std::lock_guard lock(pool_mutex());
  auto& idle = own_caches_pool();
  if (idle.empty()) {
    CURL* handle = curl_easy_init();
    if (handle != nullptr) own_multis().emplace(handle, curl_multi_init());
    return handle;
  }
  CURL* handle = idle.back();
  idle.pop_back();
  return handle;
}

void give_back_own_caches(CURL* handle) {
  if (handle == nullptr) return;
  std::lock_guard lock(pool_mutex());
  own_caches_pool().push_back(handle);
}

void close_own_connections(CURL* handle) {
  CURLM* old = nullptr;
  {
    std::lock_guard lock(pool_mutex());
    auto it = own_multis().find(handle);
    if (it == own_multis().end()) return;
    old = it->second;
    it->second = curl_multi_init();
  }
  // Cleaning the multi handle up closes the connections of its cache.
  if (old != nullptr) curl_multi_cleanup(old);
}

}  // namespace curl_handle_pool

void CurlLease::close_own_connections() {
  CURL* handle = handle_.load();
  if (own_caches_ && handle != nullptr) curl_handle_pool::close_own_connections(handle);
}

void CurlLease::release() {
  CURL* handle = handle_.exchange(nullptr);
  if (own_caches_) {
    curl_handle_pool::give_back_own_caches(handle);
  } else {
    curl_handle_pool::give_back(handle);
  }
}

namespace {

// How long the server's reply may take to follow its close of the data connection.
constexpr int kFinalReplyWaitMs = 5000;

struct FtpSockets {
  std::vector<curl_socket_t> open;  // oldest first: the control connection, then its data connection
  bool upload = false;
  FtpFinalReply final_reply;
};

std::mutex& ftp_sockets_mutex() {
  static std::mutex m;
  return m;
}
std::unordered_map<CURL*, FtpSockets>& ftp_sockets() {
  static auto* sockets = new std::unordered_map<CURL*, FtpSockets>;  // as the handles, never cleaned up
  return *sockets;
}

int note_ftp_socket(void* handle, curl_socket_t fd, curlsocktype) {
  std::lock_guard lock(ftp_sockets_mutex());
  ftp_sockets()[static_cast<CURL*>(handle)].open.push_back(fd);
  return CURL_SOCKOPT_OK;
}

bool starts_with_code(const std::string& line) {
  return line.size() >= 4 && std::isdigit(static_cast<unsigned char>(line[0])) &&
         std::isdigit(static_cast<unsigned char>(line[1])) && std::isdigit(static_cast<unsigned char>(line[2]));
}

// The complete reply at the start of `text` ("ddd text", or "ddd-" lines up to the last one "ddd ");
// code 0 when `text` holds no complete reply.
FtpFinalReply parse_final_reply(const std::string& text) {
  FtpFinalReply out;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find("\r\n", at);
    if (end == std::string::npos) break;
    const std::string line = text.substr(at, end - at);
    at = end + 2;
    if (starts_with_code(line) && line[3] == ' ') {
      out.code = std::stoi(line.substr(0, 3));
      out.line = line;
      break;
    }
  }
  return out;
}

// Waits, bounded, for the reply that follows the server's close of a data connection, and peeks it.
FtpFinalReply peek_final_reply(curl_socket_t control) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFinalReplyWaitMs);
  std::vector<char> buffer(4096);
  for (;;) {
    const ssize_t n = ::recv(control, buffer.data(), buffer.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) {
      const std::string text(buffer.data(), static_cast<size_t>(n));
      // Not a reply at all (a TLS control connection's records), or longer than any reply: nothing.
      if (!std::isdigit(static_cast<unsigned char>(text[0])) || static_cast<size_t>(n) == buffer.size()) return {};
      FtpFinalReply reply = parse_final_reply(text);
      if (reply.code != 0) return reply;
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      return {};
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    // Wakes on more bytes; a reply already partly there wakes again at once, hence the short step.
    pollfd p{control, POLLIN, 0};
    ::poll(&p, 1, n > 0 ? 10 : static_cast<int>(left.count()));
  }
}

// Whether the peer has closed (or reset) `fd`: a data connection of an upload never carries bytes to us.
bool closed_by_peer(curl_socket_t fd) {
  char c = 0;
  const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

int close_ftp_socket(void* handle, curl_socket_t fd) {
  curl_socket_t control = CURL_SOCKET_BAD;
  {
    std::lock_guard lock(ftp_sockets_mutex());
    FtpSockets& s = ftp_sockets()[static_cast<CURL*>(handle)];
    if (s.upload && s.open.size() >= 2 && s.open.back() == fd) control = s.open.front();
    std::erase(s.open, fd);
  }
  if (control != CURL_SOCKET_BAD && closed_by_peer(fd)) {
    FtpFinalReply reply = peek_final_reply(control);
    if (reply.code != 0) {
      std::lock_guard lock(ftp_sockets_mutex());
      ftp_sockets()[static_cast<CURL*>(handle)].final_reply = std::move(reply);
    }
  }
  return ::close(fd);
}

}  // namespace

void watch_ftp_sockets(CURL* handle, bool upload) {
  {
    std::lock_guard lock(ftp_sockets_mutex());
    FtpSockets& s = ftp_sockets()[handle];
    s.upload = upload;
    s.final_reply = {};
  }
  curl_easy_setopt(handle, CURLOPT_SOCKOPTFUNCTION, note_ftp_socket);
  curl_easy_setopt(handle, CURLOPT_SOCKOPTDATA, handle);
  curl_easy_setopt(handle, CURLOPT_CLOSESOCKETFUNCTION, close_ftp_socket);
  curl_easy_setopt(handle, CURLOPT_CLOSESOCKETDATA, handle);
}

FtpFinalReply ftp_final_reply(CURL* handle) {
  std::lock_guard lock(ftp_sockets_mutex());
  return ftp_sockets()[handle].final_reply;
}
