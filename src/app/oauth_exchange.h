// The OAuth2 authorization-code exchanges of the configuration mode: POST "/oauth/authorize/<service>"
// with the form-encoded token request that the page wrote; the server posts it, unchanged, to the
// service's token endpoint and answers the endpoint's reply.
//
// One table-driven family: the members differ only in the token endpoint. A request body is passed on
// byte for byte (the page holds the client registration it signs in with); an empty one is refused,
// since it holds no authorization code. TLS peer and host verification stay on for every exchange.
//
// Thread-safe: each exchange has its own libcurl handle and shares nothing but constants.
#pragma once

#include <string>
#include <vector>

#include "app/drive_api.h"

namespace app {

// "gdrive", "gcloud", "box", "dropbox", "onedrivebusiness", "bramblecove".
const std::vector<std::string>& oauth_service_keys();

// The token endpoint of a member; "" for any other key.
std::string oauth_token_url(const std::string& key);

// The authorization code of a token request: the rest of the last "&"-separated piece that begins
// with "code=", as it stands (no percent-decoding); "" when there is none.
std::string authorization_code(const std::string& body);

// What the token endpoint gave: `replied` false (with `error`) when no HTTP reply came at all.
struct TokenReply {
  bool replied = false;
  long status = 0;
  std::string body;
  std::string error;
};

// Posts `form` (Content-Type application/x-www-form-urlencoded) to `url`, verifying the peer, with the
// shared transport's settings (core/transport.h: the connect-to entries and the extra authority).
TokenReply post_token_request(const std::string& url, const std::string& form);

// The route's answer for `key` and the request body: the endpoint's reply as it came with 200 (or the
// endpoint's own 4xx status when it refused the code); 400 for an empty body; 502 with a message when
// the endpoint gave no reply, a server error or something other than JSON.
DriveReply oauth_exchange(const std::string& key, const std::string& body);

}  // namespace app
