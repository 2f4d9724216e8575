#include "app/socket_owner.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace app {
namespace {

// An entry names its owner only while a process still holds the socket: once the client has closed it,
// the kernel keeps an orphan (no inode) and then a time-wait entry, which the table shows as uid 0.
bool held_by_a_process(unsigned state, unsigned long inode) {
  if (inode == 0) return false;
  return state == TCP_ESTABLISHED || state == TCP_CLOSE_WAIT || state == TCP_FIN_WAIT1 || state == TCP_FIN_WAIT2;
}

// The same answer from the kernel's socket table as /proc shows it, where sock_diag cannot be asked (a
// kernel without it): the line whose own end is `peer` and other end `local`.
long uid_from_proc_table(const sockaddr_in& peer, const sockaddr_in& local) {
  char own[32];
  char other[32];
  std::snprintf(own, sizeof own, "%08X:%04X", peer.sin_addr.s_addr, ntohs(peer.sin_port));
  std::snprintf(other, sizeof other, "%08X:%04X", local.sin_addr.s_addr, ntohs(local.sin_port));
  std::FILE* table = std::fopen("/proc/net/tcp", "re");
  if (table == nullptr) return -1;
  long uid = -1;
  char line[512];
  while (uid < 0 && std::fgets(line, sizeof line, table) != nullptr) {
    char a[64];
    char b[64];
    unsigned state = 0;
    unsigned long owner = 0;
    unsigned long inode = 0;
    // "sl: local remote st tx:rx tr:when retrnsmt uid timeout inode ..."
    if (std::sscanf(line, " %*s %63s %63s %x %*s %*s %*s %lu %*s %lu", a, b, &state, &owner, &inode) == 5 &&
        std::strcmp(a, own) == 0 && std::strcmp(b, other) == 0) {
      if (!held_by_a_process(state, inode)) break;
      uid = static_cast<long>(owner);
    }
  }
  std::fclose(table);
  return uid;
}

// Appends the owners of the sockets listening on `port` in the /proc table `path`.
void listeners_in(const char* path, int port, std::vector<long>& uids) {
  std::FILE* table = std::fopen(path, "re");
  if (table == nullptr) return;
  char line[512];
  while (std::fgets(line, sizeof line, table) != nullptr) {
    char local[64];
    char state[8];
    unsigned long owner = 0;
    // "sl: local remote st tx:rx tr:when retrnsmt uid ..."; a local end is "<address>:<port>" in hex.
    if (std::sscanf(line, " %*s %63s %*s %7s %*s %*s %*s %lu", local, state, &owner) != 3) continue;
    const char* colon = std::strrchr(local, ':');
    if (colon == nullptr || std::strcmp(state, "0A") != 0) continue;  // 0A: listening
    if (std::strtol(colon + 1, nullptr, 16) == port) uids.push_back(static_cast<long>(owner));
  }
  std::fclose(table);
}

}  // namespace

long loopback_peer_uid(int fd) {
  sockaddr_in local{};
  sockaddr_in peer{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET) return -1;
  len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET) return -1;

  const int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return uid_from_proc_table(peer, local);
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST;
  ask.header.nlmsg_seq = 1;
  ask.request.sdiag_family = AF_INET;
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = ~0u;
  // The client's socket: its own end is our peer, its other end us. The exact 4-tuple names one socket.
  ask.request.id.idiag_sport = peer.sin_port;
  ask.request.id.idiag_dport = local.sin_port;
  ask.request.id.idiag_src[0] = peer.sin_addr.s_addr;
  ask.request.id.idiag_dst[0] = local.sin_addr.s_addr;
  ask.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;

  long uid = -1;
  bool answered = false;
  if (::sendto(nl, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) == sizeof ask) {
    alignas(nlmsghdr) char answer[8192];
    ssize_t n;
    while ((n = ::recv(nl, answer, sizeof answer, 0)) < 0 && errno == EINTR) {
    }
    for (auto* h = reinterpret_cast<nlmsghdr*>(answer); n > 0 && NLMSG_OK(h, static_cast<unsigned>(n));
         h = NLMSG_NEXT(h, n)) {
      // An error answer other than "no such socket" means the table cannot be asked this way.
      if (h->nlmsg_type == NLMSG_ERROR && h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
        answered = static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error == -ENOENT;
        break;
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) break;
      answered = true;
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (m->id.idiag_sport == peer.sin_port && m->id.idiag_dport == local.sin_port &&
          m->id.idiag_src[0] == peer.sin_addr.s_addr && m->id.idiag_dst[0] == local.sin_addr.s_addr) {
        if (held_by_a_process(m->idiag_state, m->idiag_inode)) uid = m->idiag_uid;
      }
      break;
    }
  }
  ::close(nl);
  return answered ? uid : uid_from_proc_table(peer, local);
}

std::vector<long> tcp_listener_uids(int port) {
  std::vector<long> uids;
  listeners_in("/proc/net/tcp", port, uids);
  listeners_in("/proc/net/tcp6", port, uids);
  return uids;
}

bool same_account(long uid) { return uid == 0 || (uid >= 0 && static_cast<uid_t>(uid) == ::geteuid()); }

}  // namespace app
