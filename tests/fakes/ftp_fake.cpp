#include "fakes/ftp_fake.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>

namespace fakes {

namespace {

// A socket listening on 127.0.0.1 on a free port; the port in `port`.
int listen_on_loopback(int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("ftp fake: socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("ftp fake: bind failed");
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

bool send_all(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool reply_line(int fd, const std::string& line) { return send_all(fd, line + "\r\n"); }

}  // namespace

FtpFake::FtpFake(Listing listing, int64_t size) : listing_(listing), size_(size) {
  listen_fd_ = listen_on_loopback(&port_);
  acceptor_ = std::thread([this] { accept_loop(); });
}

FtpFake::~FtpFake() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> sessions;
  {
    std::lock_guard lock(mutex_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    sessions.swap(sessions_);
  }
  for (std::thread& t : sessions) t.join();
}

void FtpFake::accept_loop() {
  while (!stopping_) {
    const int control = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (control < 0) return;
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(control);
      return;
    }
    open_fds_.push_back(control);
    sessions_.emplace_back([this, control] { serve(control); });
  }
}

void FtpFake::serve(int control) {
  auto forget = [this](int fd) {
    {
      std::lock_guard lock(mutex_);
      open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    }
    ::close(fd);
  };
  int passive = -1;
  std::string owed;  // a reply the client has not read yet, sent ahead of the next one
  auto answer = [&](const std::string& line) {
    const bool sent = reply_line(control, owed + line);
    owed.clear();
    return sent;
  };
  reply_line(control, "220 ready");
  std::string buffer;
  char chunk[512];
  for (bool open = true; open && !stopping_;) {
    const ssize_t n = ::recv(control, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
    for (size_t eol; open && (eol = buffer.find("\r\n")) != std::string::npos;) {
      const std::string line = buffer.substr(0, eol);
      buffer.erase(0, eol + 2);
      const std::string verb = line.substr(0, line.find(' '));
      if (verb == "USER") {
        open = answer("331 password please");
      } else if (verb == "PASS") {
        open = answer("230 logged in");
      } else if (verb == "PWD") {
        open = answer("257 \"/\" is the current folder");
      } else if (listing_ == Listing::out_of_step && verb == "CWD") {
        // Its only folders: the root and "locked".
        const std::string folder = line.substr(std::min(line.size(), size_t{4}));
        open = answer(folder == "/" || folder == "locked" || folder == "/locked" ? "250 done" : "550 no such folder");
      } else if (verb == "CWD" || verb == "TYPE") {
        open = answer(verb == "CWD" ? "250 done" : "200 done");
      } else if (listing_ == Listing::out_of_step && verb == "EPSV") {
        // A port nobody listens on: the data connection fails.
        int data_port = 0;
        ::close(listen_on_loopback(&data_port));
        open = answer("229 Entering Extended Passive Mode (|||" + std::to_string(data_port) + "|)");
      } else if (listing_ == Listing::out_of_step && verb == "PASV") {
        open = answer("550 refused: Permission denied");
        owed = "227 Entering Passive Mode (127,0,0,1,0,1)\r\n";
      } else if (listing_ == Listing::out_of_step && (verb == "STOR" || verb == "MKD")) {
        open = answer("550 refused: Permission denied");
      } else if (verb == "EPSV" || verb == "PASV") {
        if (passive >= 0) forget(passive);
        int data_port = 0;
        passive = listen_on_loopback(&data_port);
        {
          std::lock_guard lock(mutex_);
          open_fds_.push_back(passive);
        }
        open = answer(verb == "EPSV" ? "229 Entering Extended Passive Mode (|||" + std::to_string(data_port) + "|)"
                                     : "227 Entering Passive Mode (127,0,0,1," + std::to_string(data_port / 256) +
                                           "," + std::to_string(data_port % 256) + ")");
      } else if ((verb == "MLSD" || verb == "LIST" || verb == "NLST") && passive >= 0) {
        ++listings_;
        open = answer("150 here it comes");
        const int data = ::accept4(passive, nullptr, nullptr, SOCK_CLOEXEC);
        forget(passive);
        passive = -1;
        if (data >= 0) {
          {
            std::lock_guard lock(mutex_);
            open_fds_.push_back(data);
          }
          send_listing(data);
          forget(data);
        }
        if (open) open = answer("226 done");
      } else if (verb == "QUIT") {
        answer("221 bye");
        open = false;
      } else {
        open = answer("500 not here");
      }
    }
  }
  if (passive >= 0) forget(passive);
  forget(control);
}

void FtpFake::send_listing(int data) {
  if (listing_ == Listing::stall) {
    // Long enough for any stall bound a test sets; not for ever, so a client without one gets its reply.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!stopping_ && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return;
  }
  std::string block;
  for (int i = 0; block.size() < (64 << 10); ++i) {
    block += "type=file;size=1;modify=20200102030405; f" + std::to_string(i) + "\r\n";
  }
  for (int64_t sent = 0; sent < size_ && !stopping_; sent += static_cast<int64_t>(block.size())) {
    if (!send_all(data, block)) return;
  }
}

}  // namespace fakes
