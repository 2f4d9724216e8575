#include "platform/machine.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <pthread.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace platform {
namespace {

// The abstract address of `name`; false when the name cannot be one.
bool marker_address(const std::string& name, sockaddr_un& addr, socklen_t& len) {
  addr = sockaddr_un{};
  addr.sun_family = AF_UNIX;
  // Abstract namespace: a leading NUL byte, then the name (not NUL-terminated).
  if (name.empty() || name.size() + 1 > sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return true;
}

}  // namespace

std::string host_name() {
  char host[256] = {};
  if (::gethostname(host, sizeof(host) - 1) != 0) return "";
  return host;
}

InstanceClaim claim_single_instance(const std::string& name, std::string& error) {
  sockaddr_un addr;
  socklen_t len;
  if (!marker_address(name, addr, len)) {
    error = "invalid instance name";
    return InstanceClaim::failed;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::strerror(errno);
    return InstanceClaim::failed;
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    const int e = errno;
    ::close(fd);
    if (e == EADDRINUSE) return InstanceClaim::held_elsewhere;
    error = std::strerror(e);
    return InstanceClaim::failed;
  }
  // Any account may bind an abstract name: the marker listens, so that a later start can ask the kernel
  // whose it is (the peer credentials of a connection). Connections are closed as they come, so that
  // they never fill the queue.
  if (::listen(fd, 16) != 0) {
    error = std::strerror(errno);
    ::close(fd);
    return InstanceClaim::failed;
  }
  // The thread takes no signals: they stay with the threads that wait for them.
  sigset_t all;
  sigset_t before;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  std::thread([fd] {
    for (;;) {
      const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        ::close(c);
      } else if (errno == EMFILE || errno == ENFILE) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // out of descriptors for now
      } else if (errno != EINTR && errno != ECONNABORTED) {
        return;
      }
    }
  }).detach();
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  // The descriptor stays open for the rest of the process's life: that is the claim.
  return InstanceClaim::claimed;
}

long single_instance_holder(const std::string& name) {
  sockaddr_un addr;
  socklen_t len;
  if (!marker_address(name, addr, len)) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  long uid = -1;
  ucred cred{};
  socklen_t cred_len = sizeof cred;
  // The credentials are those of whoever made the listening socket, known as soon as the connection is.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0 &&
      ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cred_len) == 0 && cred_len == sizeof cred) {
    uid = static_cast<long>(cred.uid);
  }
  ::close(fd);
  return uid;
}

}  // namespace platform
