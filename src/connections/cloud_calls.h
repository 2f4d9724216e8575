// Pieces the OAuth cloud backends share: a reply header looked up whatever its case, the first
// authorization with its start check, and a call that waits out the service's 429 pushback a bounded
// number of times.
//
// Thread-safe: each function works on its own request; `call_with_pushback` may run on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "core/http_connection.h"

// The value of the reply header `name` compared without case (HTTP/2 sends names in lower case); "" when
// absent.
std::string response_header(const HTTPConnectionResponse& response, const std::string& name);

// A listing stops after this many pages: a server that never ends its pages cannot keep a call forever.
inline constexpr int kMaxListingPages = 100000;

// Worth another try: throttled (429) or a server-side failure (5xx).
inline bool transient_status(int status) { return status == 429 || status >= 500; }

// The body as JSON; a value that is_discarded() when it is not JSON.
inline nlohmann::json parse_lenient(const std::string& body) { return nlohmann::json::parse(body, nullptr, false); }

// Seconds since the epoch, as stored in the files' rows.
int32_t now_seconds();

// `HTTPConnection::ensure_authorization` under the connection's `auth_mutex`; while the drive starts (the
// first call, `start_checked` still false) a failed sign-in is left to `check`, which then runs and ends
// the start with `fail_connection_start` when the drive cannot run.
void authorize_checking_start(HTTPConnection& connection, bool& start_checked, const char* service,
                              const std::function<void()>& check);

// Runs a copy of `request` through `_perform` (authorization ensured); on 429 waits the "Retry-After"
// seconds (or `back_off`) and sends it again, at most `attempts` times in all. A wait longer than 30 s ends
// the call with the 429. Not for requests with an upload stream (a streamed body is sent only once).
HTTPConnectionResponse call_with_pushback(HTTPConnection& connection, const HTTPConnectionRequest& request,
                                          int interactive, int attempts, const char* service);
