// The libcurl side every HTTP and FTP transfer shares: the process's pool of easy handles, the shared
// connection cache, and the transport settings applied to every handle.
//
// Easy handles are taken from `curl_handle_pool` through a `CurlLease`, which gives the handle back
// exactly once: explicitly once the transfer's results have been read, or when the last owner of the
// lease goes. A handle can therefore neither leak nor return to the pool while a transfer still reads it.
//
// All handles share one connection cache, TLS session cache and DNS cache (a libcurl share object), so a
// request reuses a warm connection whichever pooled handle it runs on. Handles of FTP over TLS come from a
// pool of their own and never join the share: libcurl keys a cached TLS session by host and port, so with
// several control connections to one server a data connection would resume another control connection's
// session, which the servers refuse. Such a handle keeps its control connection and that connection's
// session to itself (a reset keeps both), and has a multi handle of its own (`perform_transfer`).
//
// Transport settings (`apply_transport_settings`), on every handle after every reset, the token and
// login handles of the authorization code included:
// - TLS peer and host verification stay on (libcurl's defaults are never turned off);
// - CORVALTINE_CONNECT_TO: comma-separated libcurl connect-to entries "HOST:PORT:CONNECT-HOST:CONNECT-PORT";
//   entries whose connect host is not a loopback address are ignored, so the variable cannot send
//   traffic (and credentials) anywhere else. The Host header and the TLS name stay those of the URL;
// - CORVALTINE_CA_FILE: a PEM file of one more trusted certificate authority.
// The environment is read once, on first use; tests replace the settings with `set_transport_overrides`.
//
// Reply limits (`ReplyLimits`): a reply the drive keeps in memory (a listing, an API answer, a refusal)
// is bounded in size, and any transfer but a streamed upload fails once it stalls, so a server that
// answers without end can neither exhaust memory nor hold a worker for ever. Streamed downloads into
// the cache are not kept in memory and have no size bound.
//
// Thread-safe: every function may be called from any thread.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct TransportOverrides {
  std::vector<std::string> connect_to;  // accepted entries only
  std::string ca_file;
};

// Parses CORVALTINE_CONNECT_TO / CORVALTINE_CA_FILE values as described above.
TransportOverrides parse_transport_overrides(const char* connect_to, const char* ca_file);
// Replaces the settings in force (later handles use them).
void set_transport_overrides(const TransportOverrides& overrides);
// The settings from the environment again.
void reload_transport_overrides();

struct ReplyLimits {
  int64_t body_bytes = 256LL << 20;       // a longer reply fails its call
  int64_t error_body_bytes = 64LL << 10;  // kept of a refusal's body for its report; the rest is dropped
  long stall_seconds = 120;               // slower than 1 byte a second this long: the transfer fails
  int64_t listing_entries = 1'000'000;    // names a listing read entry by entry (SFTP) may hold
};
ReplyLimits reply_limits();
// Replaces the limits in force (later transfers use them); tests set small ones.
void set_reply_limits(const ReplyLimits& limits);

// Sets the shared caches (unless `own_caches`: a handle of the FTP pool), the connect-to entries
// and the extra CA on `handle`.
void apply_transport_settings(CURL* handle, bool own_caches = false);

// libcurl's global initialisation, once per process.
void init_curl_once();

// Runs the transfer set up on `handle` on the calling thread, as curl_easy_perform does. `ftp`: the
// transfer is FTP's, whose passive data connection libcurl opens only on its next turn after the
// server's reply, without a timer that would wake it (curl_easy_perform sleeps up to a second there):
// its waits are kept to a millisecond. A handle of the FTP pool runs on its own multi handle,
// as curl_easy_perform would, so that it reuses only its own control connection; others run on the
// calling thread's.
CURLcode perform_transfer(CURL* handle, bool ftp);

// The final reply of an FTP upload whose data connection the server cut ("451 Failure writing to local
// file"): libcurl fails such a transfer as a send error and closes the control connection with that reply
// unread. `watch_ftp_sockets` follows the sockets of an FTP-pool handle; when the server closed an upload's
// data connection before libcurl did, the reply is peeked (not taken: libcurl may still read it) from a
// plain control connection as libcurl closes the data connection. Set on every FTP transfer of the handle,
// `upload` telling whether this one is an upload.
void watch_ftp_sockets(CURL* handle, bool upload);
struct FtpFinalReply {
  int code = 0;      // 0 when none was seen
  std::string line;  // the reply's last line, without its line break
};
// The final reply seen for `handle` since its transfer began (cleared by `watch_ftp_sockets`).
FtpFinalReply ftp_final_reply(CURL* handle);

namespace curl_handle_pool {
// Under the pool lock: the oldest idle handle when at least two are idle, else a new one (the pool never
// hands out its last idle handle).
CURL* take();
// Appends `handle` to the idle handles.
void give_back(CURL* handle);
// Number of idle handles (tests).
size_t idle_count();
// The idle handles, oldest first (tests).
std::vector<CURL*> idle_handles();
// The pool of FTP handles, each with its own connection and TLS session caches: the most recently used
// idle handle (its control connection is the likeliest to be alive), else a new one. Their own caches let
// a data connection resume its control connection's TLS session, and a control connection be closed alone.
CURL* take_own_caches();
void give_back_own_caches(CURL* handle);
// Closes the connections `handle` of the FTP pool keeps (not in use: between transfers).
void close_own_connections(CURL* handle);
}  // namespace curl_handle_pool

// One pooled easy handle on loan. Shared by the copies of a request; given back once.
class CurlLease {
 public:
  CurlLease() : handle_(curl_handle_pool::take()) {}
  // A handle of the FTP pool.
  struct OwnCaches {};
  explicit CurlLease(OwnCaches) : handle_(curl_handle_pool::take_own_caches()), own_caches_(true) {}
  ~CurlLease() { release(); }
  CurlLease(const CurlLease&) = delete;
  CurlLease& operator=(const CurlLease&) = delete;
  // The handle, or nullptr once it went back.
  CURL* get() const { return handle_.load(); }
  // Whether the handle is of the FTP pool.
  bool own_caches() const { return own_caches_; }
  // Closes the connections the handle keeps, if it is of the FTP pool: what one is left waiting for can
  // no longer be taken for the answer to another command.
  void close_own_connections();
  // Gives the handle back to the pool (once; later calls do nothing).
  void release();

 private:
  std::atomic<CURL*> handle_;
  const bool own_caches_ = false;
};
