// The connections of the configuration server: who may talk to it, and how much and how slowly.
//
// `GuardedServer` is the HTTP server with its own handling of each accepted connection: it asks the
// kernel who owns the client end and closes another account's at once, reads every request through a
// stream that holds it to a size and a time limit, serves one range of an answer at most, and runs each connection on a thread of its own (up to a cap), so that slow clients hold
// only their own threads. What a connection is found to be is visible to the request handlers, which run
// on that connection's thread, through `current_connection`.
//
// Thread-safe: one thread per connection; the limits may change while it serves (from the next request on).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <httplib.h>
#include <sys/types.h>

namespace app {

// Why a request could not be read whole.
enum class Refusal { none, headers_too_large, body_too_large, too_slow };

// The connection whose request the calling thread handles.
struct ConnectionState {
  bool admitted = false;      // its client is the served user or root
  long peer_uid = -1;         // the client end's owner, -1 when unknown
  Refusal refusal = Refusal::none;
  bool close_after = false;   // the response ends the connection (a body may be left unread)
};

// The state of the connection the calling thread serves; nullptr outside a request handler.
ConnectionState* current_connection();
// From a pre-routing handler: the request's headers are read, its body starts now and may take
// `body_limit` bytes as sent (framing included).
void start_body(size_t body_limit);

class GuardedServer : public httplib::Server {
 public:
  // Admits only clients whose connections `served` or root own.
  explicit GuardedServer(uid_t served);

  // The whole of a request must arrive within `time` of its first byte (10 s).
  void set_request_time(std::chrono::milliseconds time);
  // Lets many connections wait to be accepted. REQUIRES: bound to its port.
  void widen_backlog();

 private:
  bool process_and_close_socket(socket_t sock) override;

  const uid_t served_;
  std::atomic<long long> request_time_ms_{10000};
};

}  // namespace app
