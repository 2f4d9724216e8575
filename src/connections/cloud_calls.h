// Pieces the OAuth cloud backends share: a reply header looked up whatever its case, the first
// authorization with its start check, and a call that waits out the service's 429 pushback a bounded
// number of times.
//
// Thread-safe: each function works on its own request; `call_with_pushback` may run on any thread.
#pragma once

#include <functional>
#include <string>

#include "core/http_connection.h"

// The value of the reply header `name` compared without case (HTTP/2 sends names in lower case); "" when
// absent.
std::string response_header(const HTTPConnectionResponse& response, const char* name);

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
