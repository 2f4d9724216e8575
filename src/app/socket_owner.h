// Who owns the other end of a local connection, and who listens on a local port, as the kernel's socket
// tables tell it. The local servers use it to keep other accounts of the machine out.
//
// Thread-safe.
#pragma once

#include <sys/types.h>
#include <vector>

namespace app {

// The owner of the client end of the loopback TCP connection `fd` (accepted by a server on 127.0.0.1),
// as the kernel's socket table tells it; -1 when it cannot be told, as for a client that has closed its
// end already (the table then keeps an entry no process owns).
long loopback_peer_uid(int fd);

// The owners of the TCP sockets (IPv4 and IPv6, any address) that listen on `port`; empty when none
// does or the tables cannot be read.
std::vector<long> tcp_listener_uids(int port);

// True when `uid` is this process's own account or root (which can read this process's secrets anyway).
bool same_account(long uid);

}  // namespace app
