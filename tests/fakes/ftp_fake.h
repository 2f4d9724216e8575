// A small FTP server on a free loopback port for the replies no real server gives: it accepts any login,
// answers PWD, CWD, TYPE and EPSV/PASV, and answers a listing (MLSD, LIST, NLST) with a body that does
// not end (MLSD lines up to `size` bytes, or until the client goes away), or with a data connection that
// stays silent for 30 s (or until the server stops). Each control connection is served on a thread of its own.
// `out_of_step` is a server that refuses an upload as ProFTPD with TLS does: the data connection fails, so
// the client falls back from EPSV to PASV, and the refusal of the upload is what the PASV reads; the PASV's
// own reply then comes ahead of the reply to the next command, which refuses every MKD.
//
// Thread-safe: the server runs on its own threads; `listings()` may be read from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace fakes {

class FtpFake {
 public:
  enum class Listing { endless, stall, out_of_step };

  explicit FtpFake(Listing listing, int64_t size = 1LL << 30);
  ~FtpFake();
  FtpFake(const FtpFake&) = delete;
  FtpFake& operator=(const FtpFake&) = delete;

  int port() const { return port_; }
  // Listings asked for so far.
  int listings() const { return listings_.load(); }

 private:
  void accept_loop();
  void serve(int control);
  void send_listing(int data);

  const Listing listing_;
  const int64_t size_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> listings_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> sessions_;
  std::vector<int> open_fds_;  // control and data sockets, shut down when the server stops
};

}  // namespace fakes
