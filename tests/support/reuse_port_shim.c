// Preloaded into the servers the tests start (sshd, apache2, nginx, the FTP servers): a TCP socket they bind
// to one of the ports named in QORM_HELD_PORTS ("p1,p2,...") shares it (SO_REUSEPORT) with the socket the
// test program holds on it. The test holds each such port from before the start until its end, across
// restarts, so no other process is handed it meanwhile; the held socket never listens, so every connection
// reaches the server. Other ports (an FTP server's passive ones) are bound as usual, so two sockets of the
// server itself never share one.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <netinet/in.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/socket.h>

static int held(int port) {
  const char* list = getenv("QORM_HELD_PORTS");
  while (list != NULL && *list != '\0') {
    char* end = NULL;
    const long p = strtol(list, &end, 10);
    if (end == list) return 0;
    if (p == port) return 1;
    list = *end == ',' ? end + 1 : end;
  }
  return 0;
}

int bind(int fd, const struct sockaddr* addr, socklen_t len) {
  static int (*next_bind)(int, const struct sockaddr*, socklen_t);
  if (next_bind == NULL) next_bind = (int (*)(int, const struct sockaddr*, socklen_t))dlsym(RTLD_NEXT, "bind");
  int port = -1;
  if (addr != NULL && addr->sa_family == AF_INET && len >= (socklen_t)sizeof(struct sockaddr_in)) {
    port = ntohs(((const struct sockaddr_in*)addr)->sin_port);
  } else if (addr != NULL && addr->sa_family == AF_INET6 && len >= (socklen_t)sizeof(struct sockaddr_in6)) {
    port = ntohs(((const struct sockaddr_in6*)addr)->sin6_port);
  }
  if (port > 0 && held(port)) {
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  }
  return next_bind(fd, addr, len);
}
