// The OAuth2 authorization-code exchanges of the configuration mode: POST "/oauth/authorize/<service>"
// with the form-encoded token request that the page wrote; the server posts it, unchanged, to the
// service's token endpoint and answers the endpoint's reply.
//
// One table-driven family: the members differ only in their client registration (sign-in address,
// token endpoint, client id and secret), which is the one their drives refresh tokens with: it is read
// from the drive's own connection class where it has one. A request body is passed on byte for byte (the
// page writes it from that registration); an empty one is refused, since it holds no authorization code.
// TLS peer and host verification stay on for every exchange.
//
// Thread-safe: each exchange has its own libcurl handle and shares nothing but constants.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/drive_api.h"

namespace app {

// "gdrive", "gcloud", "box", "dropbox", "onedrivebusiness", "bramblecove".
const std::vector<std::string>& oauth_service_keys();

// A member's client registration.
struct OAuthClient {
  std::string authorize_url;  // the service's sign-in page
  std::string token_url;
  std::string client_id;
  std::string client_secret;  // "" when the registration has none
  // Further parameters of the sign-in address (scope, offline access, ...), in order.
  std::vector<std::pair<std::string, std::string>> sign_in_parameters;
  // The token a drive of this type is given when it starts (the answer to its credential prompt):
  // "refresh_token", or "access_token" where the drive has no token endpoint to refresh at.
  std::string drive_token;
};
std::optional<OAuthClient> oauth_client(const std::string& key);

// The token endpoint of a member; "" for any other key.
std::string oauth_token_url(const std::string& key);

// What the page needs to sign in to every member, by key: "authorize" (the sign-in address),
// "parameters" (an object), "client_id", "client_secret", "token" (the member of the token reply that
// the drive keeps as its "password") and "redirect_uri" ("http://127.0.0.1:<port>/oauth").
nlohmann::json oauth_sign_in_table(int port);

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
