#include "app/nativity_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "app/nativity.h"
#include "app/socket_owner.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/network_state.h"
#include "fs/files_db.h"
#include "platform/clock.h"
#include "platform/random.h"
#include "platform/shell_notify.h"

using namespace std::chrono_literals;

namespace {

std::atomic<int> g_first_port{34001};
std::atomic<int> g_last_port{35000};
std::atomic<long long> g_token_time_ms{5000};

constexpr size_t kReadChunk = 4096;
constexpr auto kIdRetry = 500ms;
constexpr int kMissingRowLooks = 10;       // a row that does not show up within 5 s is answered without id
constexpr int kTemporaryIdLooks = 1200;    // 10 minutes of a file still waiting for its upload
constexpr int kSendTimeoutSeconds = 5;
// Connections served at once: the shell extension needs one; a few more cover its reconnects.
constexpr size_t kMaxConnections = 16;
// The longest line a client may send: a request names a path or a list of them, far below this.
constexpr size_t kMaxLine = 1 << 20;

std::string make_token() {
  unsigned char bytes[8];
  if (!platform::secure_random_bytes(bytes, sizeof bytes)) return std::string();
  static const char kHex[] = "0123456789ABCDEF";
  std::string token;
  for (unsigned char b : bytes) {
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 15]);
  }
  return token;
}

// Icon numbers of the shell extension by pin state.
int icon_for(int32_t sync_state) {
  if (sync_state == 2) return 1;
  if (sync_state == 1) return 3;
  return 2;
}

}  // namespace

ShellServer::ShellServer(Nativity& owner) : owner_(owner) {}

ShellServer::~ShellServer() {
  stopping_ = true;
  {
    std::lock_guard lock(stop_mutex_);
  }
  stop_cv_.notify_all();
  if (wake_[1] >= 0) {
    const char c = 'x';
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &c, 1);
  }
  if (thread_.joinable()) thread_.join();
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

void ShellServer::set_port_range(int first, int last) {
  g_first_port = first;
  g_last_port = last;
}

void ShellServer::set_token_time(std::chrono::milliseconds time) { g_token_time_ms = time.count(); }

void ShellServer::start() {
  if (thread_.joinable()) return;
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    CLOG(ERROR, "info") << "ERROR opening socket";
    return;
  }
  thread_ = std::thread([this] { run(); });
}

bool ShellServer::pause(std::chrono::nanoseconds d, int fd) {
  auto over = [&] { return stopping_.load() || (fd >= 0 && client_fd_.load() != fd); };
  std::unique_lock lock(stop_mutex_);
  platform::wait_for(stop_cv_, lock, d, over);
  return !over();
}

std::set<std::string> ShellServer::observed_folders() {
  std::lock_guard lock(state_mutex_);
  return observed_folders_;
}

std::string ShellServer::prompt_reply() {
  std::lock_guard lock(state_mutex_);
  return prompt_reply_;
}

bool ShellServer::client_connected() {
  std::lock_guard lock(send_mutex_);
  return client_fd_ >= 0;
}

int ShellServer::wait_readable(int fd, int timeout_ms) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
  for (;;) {
    if (stopping_) return -1;
    int n = ::poll(fds, 2, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (fds[1].revents != 0 || stopping_) return -1;
    return fds[0].revents != 0 ? 1 : 0;
  }
}

void ShellServer::reap_connections() {
  for (auto it = connections_.begin(); it != connections_.end();) {
    if ((*it)->done) {
      (*it)->thread.join();
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

int ShellServer::run() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) {
    CLOG(INFO, "info") << "ERROR opening socket";
    return -1;
  }
  // No SO_REUSEADDR: without it a port another socket holds never binds, which is what we want.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int port = -1;
  for (int p = g_first_port; p <= g_last_port; ++p) {
    addr.sin_port = htons(static_cast<uint16_t>(p));
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      port = p;
      break;
    }
  }
  token_ = make_token();
  if (port < 0 || token_.empty() || ::listen(listen_fd_, 5) != 0) {
    // Nothing usable to announce (an unbound socket would listen on every interface).
    CLOG(ERROR, "info") << "Shell-integration server not started: "
                        << (port < 0 ? "no free port" : token_.empty() ? "no random source" : "listen failed");
    ::close(listen_fd_);
    listen_fd_ = -1;
    return -1;
  }
  owner_.send_to_parent("CORVALTINE_START_EXSHELL:" + std::to_string(port) + ":" + token_);
  CLOG(INFO, "http") << "In nativity server";

  while (!stopping_) {
    if (wait_readable(listen_fd_, -1) <= 0) break;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      CLOG(INFO, "http") << "ERROR on accept";
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        if (pause(1s)) continue;
      }
      break;
    }
    // Another account's connection is closed before it is read from, and so is one whose owner cannot be
    // told (a client that wrote and closed at once leaves an entry no process owns).
    if (!app::same_account(app::loopback_peer_uid(fd))) {
      ::close(fd);
      continue;
    }
    reap_connections();
    if (connections_.size() >= kMaxConnections) {
      ::close(fd);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{kSendTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    Connection* c = connection.get();
    connection->thread = std::thread([this, c] {
      serve(c->fd);
      c->done = true;
    });
    connections_.push_back(std::move(connection));
  }
  // Every connection's thread sees the wake-up (or its client go) and ends.
  for (auto& c : connections_) c->thread.join();
  connections_.clear();
  ::close(listen_fd_);
  listen_fd_ = -1;
  return -1;
}

void ShellServer::serve(int fd) {
  bool authenticated = false;
  const auto token_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_token_time_ms.load());
  std::string buffer;
  size_t scanned = 0;  // the first bytes of `buffer` that are known to hold no "\n"
  for (;;) {
    int timeout_ms = -1;
    if (!authenticated) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(token_deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;  // no token in time
      timeout_ms = static_cast<int>(std::min<long long>(left.count(), 60000));
    }
    const int ready = wait_readable(fd, timeout_ms);
    if (ready < 0) break;
    if (ready == 0) continue;  // the deadline is looked at again
    char chunk[kReadChunk];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    const bool open = n > 0;
    if (open) buffer.append(chunk, static_cast<size_t>(n));
    // Complete lines only; an unterminated tail waits for the rest of its line. Only the bytes that
    // came since the last look are searched.
    size_t start = 0;
    for (size_t nl; (nl = buffer.find('\n', std::max(start, scanned))) != std::string::npos; start = nl + 1) {
      if (!handle_line(fd, authenticated, buffer.substr(start, nl - start))) {
        drop_connection(fd);
        return;
      }
    }
    buffer.erase(0, start);
    scanned = buffer.size();
    // A tail that can no longer become the token, or any request, ends the connection.
    if (buffer.size() > (authenticated ? kMaxLine : token_.size())) {
      CLOG(WARNING, "http") << "Shell-integration client dropped: a line longer than any request";
      break;
    }
    if (!open) {
      // Closed or failed: what came before is still handled.
      if (!buffer.empty()) handle_line(fd, authenticated, buffer);
      break;
    }
  }
  drop_connection(fd);
}

void ShellServer::set_client(int fd) {
  client_fd_ = fd;
  {
    std::lock_guard lock(stop_mutex_);
  }
  stop_cv_.notify_all();
}

void ShellServer::drop_connection(int fd) {
  std::lock_guard lock(send_mutex_);
  if (client_fd_ == fd) set_client(-1);
  ::close(fd);
}

bool ShellServer::handle_line(int fd, bool& authenticated, const std::string& line) {
  if (!authenticated) {
    if (line != token_) return false;
    authenticated = true;
    // Pushes go to the client only from now on: before the token it could be any local process. The
    // newest client is the shell extension's; a connection it left behind is ended.
    std::lock_guard lock(send_mutex_);
    if (client_fd_ >= 0) ::shutdown(client_fd_, SHUT_RDWR);
    set_client(fd);
    return true;
  }
  if (client_fd_ != fd) return false;
  nlohmann::json message = nlohmann::json::parse(line, nullptr, false);
  if (!message.is_object()) return true;
  auto command = message.find("command");
  auto value = message.find("value");
  if (command == message.end() || !command->is_string() || value == message.end()) return true;
  try {
    handle_command(fd, command->get<std::string>(), *value);
  } catch (const std::exception& e) {
    CLOG(WARNING, "http") << "Shell command dropped: " << e.what();
  }
  return true;
}

bool ShellServer::strip_mount_path(const std::string& value, std::string& rest) const {
  const std::string& mount = owner_.mount_path();
  // A path outside this drive must not land on one of its files.
  if (value.size() < mount.size() || value.compare(0, mount.size(), mount) != 0) return false;
  rest = value.substr(mount.size());
  return true;
}

void ShellServer::handle_command(int fd, const std::string& command, const nlohmann::json& value) {
  FilesDB* db = owner_.database();
  auto drive_path = [&](const std::string& full, std::string& path) {
    if (!strip_mount_path(full, path)) return false;
    for (char& c : path) {
      if (c == '\\') c = '/';
    }
    return true;
  };

  if (command == "getFileIconId") {
    const std::string full = value.get<std::string>();
    std::string path;
    if (!drive_path(full, path) || path.empty() || path == "/") return;
    int icon = 2;
    if (db != nullptr) {
      auto [found, row] = db->get(path);
      if (found) icon = icon_for(row.sync_state);
    }
    send_command("setFileIcons", nlohmann::json{{full, icon}});
  } else if (command == "getFileId") {
    answer_file_id(fd, value.get<std::string>());
  } else if (command == "promptReply") {
    std::lock_guard lock(state_mutex_);
    prompt_reply_ = value.get<std::string>();
  } else if (command == "setOnlineStatus") {
    const std::string status = value.get<std::string>();
    if (status == "offline") network_online = 0;
    if (status == "online") network_online = 1;
    CLOG(INFO, "http") << "Setting online mode: " << status;
  } else if (command == "setSyncStateOffline" || command == "setSyncStateOnline") {
    const nlohmann::json& files = value.at("files");
    if (!files.is_array() || files.empty()) return;
    std::string path;
    if (!drive_path(files.at(0).get<std::string>(), path)) return;
    const bool offline = command == "setSyncStateOffline";
    if (db != nullptr) db->set_sync_state(path, offline ? 1 : 0);
    CLOG(INFO, "http") << (offline ? "Marking for offline: " : "Marking for on: ") << path;
  } else if (command == "startObservingFolder") {
    std::lock_guard lock(state_mutex_);
    observed_folders_.insert(value.get<std::string>());
  } else if (command == "endObservingFolder") {
    std::lock_guard lock(state_mutex_);
    observed_folders_.erase(value.get<std::string>());
  }
}

void ShellServer::answer_file_id(int fd, const std::string& value) {
  // The id is asked by the path as the shell has it, with no "\\" turned into "/".
  std::string path;
  if (!strip_mount_path(value, path)) return;
  FilesDB* db = owner_.database();
  std::string id;
  int32_t isdir = 0;
  // A file still being uploaded has only a temporary id: wait for the real one. A path with no row
  // is looked for a few times (it may be about to be created) and then answered without an id.
  int missing = 0;
  for (int looks = 0; db != nullptr && looks < kTemporaryIdLooks; ++looks) {
    auto [found, row] = db->get(path);
    if (found && !is_temp_id(row.id)) {
      id = row.id;
      isdir = row.isdir;
      break;
    }
    if (!found && ++missing >= kMissingRowLooks) break;
    if (!pause(kIdRetry, fd)) return;
  }
  send_command("setFileId", nlohmann::json{{value, id}, {"isdir", isdir}});
}

int ShellServer::send_command(const std::string& command, const nlohmann::json& value) {
  nlohmann::json message{{"command", command}, {"value", value}};
  std::string bytes = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\r\n";
  {
    std::lock_guard lock(send_mutex_);
    if (client_fd_ < 0) return -1;
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(client_fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A client that stopped reading (or went away) is dropped; the server thread closes it.
        ::shutdown(client_fd_, SHUT_RDWR);
        set_client(-1);
        return -1;
      }
      sent += static_cast<size_t>(n);
    }
  }
  if (command == "setFileIcons" && value.is_object() && !value.empty()) shell_notify_item(value.begin().key());
  return 0;
}

// ---- Nativity's side

void Nativity::start_server() {
  if (standalone_mode) return;
  std::lock_guard lock(server_mutex_);
  if (server_) return;
  server_ = std::make_shared<ShellServer>(*this);
  server_->start();
}

int Nativity::send_command(const std::string& command, const nlohmann::json& value) {
  if (standalone_mode) return 0;
  std::shared_ptr<ShellServer> server = shell_server();
  return server ? server->send_command(command, value) : -1;
}

std::shared_ptr<ShellServer> Nativity::shell_server() {
  std::lock_guard lock(server_mutex_);
  return server_;
}
