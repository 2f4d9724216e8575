#include "app/config_server_connections.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "app/config_server.h"
#include "app/socket_owner.h"

namespace app {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kReadTimeout = std::chrono::seconds(5);
constexpr auto kWriteTimeout = std::chrono::seconds(5);
// The request line and headers of one request; the page's requests take a few hundred bytes.
constexpr size_t kHeaderBytes = 64 << 10;
// Connections served at once; more wait for a thread. Far above what a browser opens (6 per host).
constexpr size_t kMaxConnections = 64;
// After a refusal the client may still be sending its body: it is read and dropped for this long (and
// at most this much), so that the client gets to read the answer instead of a reset connection.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr size_t kLingerBytes = 64u << 20;

thread_local ConnectionState* t_connection = nullptr;
class ClientStream;
thread_local ClientStream* t_stream = nullptr;

int millis_until(Clock::time_point end, std::chrono::milliseconds most) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
  return static_cast<int>(std::clamp(left, std::chrono::milliseconds(0), most).count());
}

bool wait_for(int fd, short events, int millis) {
  pollfd p{fd, events, 0};
  int n;
  while ((n = ::poll(&p, 1, millis)) < 0 && errno == EINTR) {
  }
  return n > 0;
}

void address_of(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                      : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (rc != 0 || addr.sin_family != AF_INET) return;
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
  ip = text;
  port = ntohs(addr.sin_port);
}

// One client connection, read through a buffer. Each request may read `budget` bytes (its headers, then
// its body once `start_body` sets a new budget) until its deadline; past either, reads fail and say why.
class ClientStream : public httplib::Stream {
 public:
  ClientStream(int fd, ConnectionState& state) : fd_(fd), state_(state) {}

  void start_request(size_t header_bytes, std::chrono::milliseconds time) {
    budget_ = header_bytes;
    body_ = false;
    deadline_ = Clock::now() + time;
  }
  void start_body(size_t bytes) {
    budget_ = bytes;
    body_ = true;
  }
  bool has_buffered() const { return at_ < end_; }

  bool is_readable() const override { return has_buffered() || wait_readable(); }
  bool is_writable() const override {
    return wait_for(fd_, POLLOUT, static_cast<int>(std::chrono::milliseconds(kWriteTimeout).count()));
  }

  ssize_t read(char* ptr, size_t size) override {
    if (size == 0) return 0;
    if (budget_ == 0) {
      refuse(body_ ? Refusal::body_too_large : Refusal::headers_too_large);
      return -1;
    }
    // A client that sends a byte now and then is as slow as one that sends nothing.
    if (Clock::now() >= deadline_) {
      refuse(Refusal::too_slow);
      return -1;
    }
    if (!has_buffered()) {
      if (!wait_readable()) {
        refuse(Refusal::too_slow);
        return -1;
      }
      ssize_t n;
      while ((n = ::recv(fd_, buffer_.data(), buffer_.size(), 0)) < 0 && errno == EINTR) {
      }
      if (n <= 0) return n;
      at_ = 0;
      end_ = static_cast<size_t>(n);
    }
    const size_t n = std::min({size, end_ - at_, budget_});
    std::copy_n(buffer_.data() + at_, n, ptr);
    at_ += n;
    budget_ -= n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    while ((n = ::send(fd_, ptr, size, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(fd_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(fd_, false, ip, port); }
  socket_t socket() const override { return fd_; }

 private:
  // Waits for data no longer than one read may wait, and never past the request's deadline.
  bool wait_readable() const {
    return wait_for(fd_, POLLIN, millis_until(deadline_, std::chrono::milliseconds(kReadTimeout)));
  }
  void refuse(Refusal why) {
    if (state_.refusal == Refusal::none) state_.refusal = why;
    state_.close_after = true;
  }

  const int fd_;
  ConnectionState& state_;
  std::array<char, 4096> buffer_{};
  size_t at_ = 0;
  size_t end_ = 0;
  size_t budget_ = 0;
  bool body_ = false;
  Clock::time_point deadline_ = Clock::now();
};

// A thread per connection, started as connections come and kept for the next ones, up to a cap.
class ConnectionThreads : public httplib::TaskQueue {
 public:
  explicit ConnectionThreads(size_t most) : most_(most) {}

  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(fn));
    if (idle_ == 0 && threads_.size() < most_) {
      threads_.emplace_back([this] { work(); });
    } else {
      cv_.notify_one();
    }
  }

  void shutdown() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

 private:
  void work() {
    std::unique_lock lock(mu_);
    while (true) {
      ++idle_;
      cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;
      auto fn = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  const size_t most_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  std::vector<std::thread> threads_;        // guarded by mu_
  size_t idle_ = 0;                         // guarded by mu_
  bool stopping_ = false;                   // guarded by mu_
};

// Waits until the client sends its next request (or the connection ends, idles out, or the server stops).
bool next_request_comes(int fd, const ClientStream& strm, const std::atomic<socket_t>& listening,
                        std::chrono::seconds keep_alive) {
  if (strm.has_buffered()) return true;
  const auto end = Clock::now() + keep_alive;
  while (listening != INVALID_SOCKET) {
    const int slice = millis_until(end, std::chrono::milliseconds(100));
    if (wait_for(fd, POLLIN, slice)) return true;
    if (slice == 0) return false;
  }
  return false;
}

// Ends a connection whose client may still be sending: no more is written, what comes is dropped until
// the client closes its end, for a short while at most.
void linger(int fd) {
  ::shutdown(fd, SHUT_WR);
  const auto end = Clock::now() + kLingerTime;
  std::array<char, 16384> sink{};
  size_t dropped = 0;
  while (dropped < kLingerBytes && wait_for(fd, POLLIN, millis_until(end, std::chrono::milliseconds(kLingerTime)))) {
    const ssize_t n = ::recv(fd, sink.data(), sink.size(), 0);
    if (n <= 0 && !(n < 0 && errno == EINTR)) break;
    if (n > 0) dropped += static_cast<size_t>(n);
  }
}

// A request for several ranges of an answer gets the whole answer: each part costs a header and a copy,
// and two thousand overlapping parts of the page made a reply of many megabytes. No client of these
// routes asks for more than one.
void one_range_at_most(httplib::Request& req) {
  if (req.ranges.size() > 1) req.ranges.clear();
}

}  // namespace

ConnectionState* current_connection() { return t_connection; }

void start_body(size_t body_limit) {
  if (t_stream != nullptr) t_stream->start_body(body_limit);
}

GuardedServer::GuardedServer(uid_t served) : served_(served) {
  new_task_queue = [] { return new ConnectionThreads(kMaxConnections); };
}

void GuardedServer::set_request_time(std::chrono::milliseconds time) {
  request_time_ms_ = time.count();
}

void GuardedServer::widen_backlog() {
  // The library listens with a backlog of 5: a burst of connections (another account's, say) fills it,
  // and the kernel then drops the user's own until it drains, each drop costing the browser a second or
  // more. Listening again on the socket only changes its backlog.
  ::listen(svr_sock_, SOMAXCONN);
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
  ConnectionState state;
  state.peer_uid = loopback_peer_uid(sock);
  state.admitted = state.peer_uid == 0 || (state.peer_uid >= 0 && static_cast<uid_t>(state.peer_uid) == served_);
  // Another account's connection is ended before anything is read or waited for: answering it would hold
  // a thread while it idles, and enough of them would keep the page from its user.
  if (!state.admitted) {
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return false;
  }
  ClientStream strm(sock, state);
  t_connection = &state;
  t_stream = &strm;
  bool ok = false;
  const std::chrono::seconds keep_alive(keep_alive_timeout_sec_);
  for (size_t left = keep_alive_max_count_; left > 0 && next_request_comes(sock, strm, svr_sock_, keep_alive); --left) {
    strm.start_request(kHeaderBytes, std::chrono::milliseconds(request_time_ms_.load()));
    bool closed = false;
    ok = process_request(strm, left == 1, closed, one_range_at_most);
    if (!ok || closed || state.close_after) break;
  }
  t_connection = nullptr;
  t_stream = nullptr;
  if (state.close_after) linger(sock);
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ok;
}

}  // namespace app
