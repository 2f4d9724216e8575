// Preloaded into the servers the tests start (sshd, apache2, the FTP servers): every TCP socket they bind
// shares its port (SO_REUSEPORT) with the socket the test program holds on it. The test holds each server's
// port from before the start until its end, across restarts, so no other process is handed it meanwhile;
// the held socket never listens, so every connection reaches the server.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>
#include <sys/socket.h>

int bind(int fd, const struct sockaddr* addr, socklen_t len) {
  static int (*next_bind)(int, const struct sockaddr*, socklen_t);
  if (next_bind == NULL) next_bind = (int (*)(int, const struct sockaddr*, socklen_t))dlsym(RTLD_NEXT, "bind");
  if (addr != NULL && (addr->sa_family == AF_INET || addr->sa_family == AF_INET6)) {
    int type = 0;
    socklen_t type_len = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len) == 0 && type == SOCK_STREAM) {
      const int on = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    }
  }
  return next_bind(fd, addr, len);
}
