#include "app/oauth_exchange.h"

#include <curl/curl.h>
#include <memory>
#include <nlohmann/json.hpp>

#include "connections/box_connection.h"
#include "connections/bramblecove_connection.h"
#include "connections/dropbox_connection.h"
#include "connections/gcloud_connection.h"
#include "connections/gdrive_connection.h"
#include "connections/onedrive_connection.h"
#include "core/log.h"
#include "core/transport.h"

namespace app {
namespace {

using nlohmann::json;

// The maker's storage service: its application server, which the drives of type "bramblecove" name
// in their option "host"; its sign-in and token endpoints are below that address.
constexpr const char* kBramblecoveServer = "https://app.bramblecove.com";
// The Dropbox drive keeps no client registration of its own (it is given its access token); the sign-in
// has one.
constexpr const char* kDropboxAppKey = "k7v2m9q4x1c8z3w";
constexpr const char* kDropboxAppSecret = "p5n8r2t6y0u4e1a";

constexpr const char* kGoogleSignIn = "https://accounts.google.com/o/oauth2/v2/auth";

// The registration of a drive type's own connection class, as its drives refresh their tokens with it.
OAuthClient registration_of(HTTPConnection& c) {
  OAuthClient client;
  std::lock_guard lock(c.credentials_mutex);
  client.token_url = !c.token_url.empty() ? c.token_url : c.exchange_url;
  client.client_id = c.client_id;
  client.client_secret = c.client_secret;
  client.drive_token = "refresh_token";
  return client;
}

constexpr size_t kMaxReply = 1 << 20;
constexpr long kConnectTimeoutSeconds = 30;
constexpr long kTimeoutSeconds = 120;

DriveReply error_reply(int status, const std::string& message) { return {status, json{{"error", message}}.dump()}; }

std::vector<std::string> split_on(const std::string& text, char delimiter) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(delimiter, start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  const size_t n = size * count;
  if (body->size() + n > kMaxReply) return 0;  // ends the transfer: no token reply is this large
  body->append(data, n);
  return n;
}

}  // namespace

const std::vector<std::string>& oauth_service_keys() {
  static const std::vector<std::string> keys = {"gdrive", "gcloud", "box", "dropbox", "onedrivebusiness",
                                                "bramblecove"};
  return keys;
}

std::optional<OAuthClient> oauth_client(const std::string& key) {
  OAuthClient client;
  if (key == "gdrive" || key == "gcloud") {
    std::unique_ptr<HTTPConnection> c;
    if (key == "gdrive") c = std::make_unique<GDriveConnection>();
    else c = std::make_unique<GCloudConnection>();
    client = registration_of(*c);
    client.authorize_url = kGoogleSignIn;
    // Offline access with a fresh consent: only then does Google hand out a refresh token.
    client.sign_in_parameters = {
        {"scope", key == "gdrive" ? "https://www.googleapis.com/auth/drive"
                                  : "https://www.googleapis.com/auth/devstorage.full_control"},
        {"access_type", "offline"},
        {"prompt", "consent"}};
  } else if (key == "box") {
    BoxConnection c;
    client = registration_of(c);
    client.authorize_url = "https://account.box.com/api/oauth2/authorize";
  } else if (key == "dropbox") {
    DropboxConnection c;
    client = registration_of(c);
    client.client_id = kDropboxAppKey;
    client.client_secret = kDropboxAppSecret;
    client.authorize_url = "https://www.dropbox.com/oauth2/authorize";
    client.drive_token = "access_token";
  } else if (key == "onedrivebusiness") {
    OneDriveConnection c;
    c.options = {{"type", key}, {"username", "oauth"}};
    c.finish_setup();
    client = registration_of(c);
    client.authorize_url = "https://login.microsoftonline.com/common/oauth2/authorize";
  } else if (key == "bramblecove") {
    BramblecoveConnection c;
    client = registration_of(c);
    client.authorize_url = std::string(kBramblecoveServer) + "/oauth/authorize";
    client.token_url = std::string(kBramblecoveServer) + "/oauth/token";
  } else {
    return std::nullopt;
  }
  return client;
}

std::string oauth_token_url(const std::string& key) {
  const std::optional<OAuthClient> client = oauth_client(key);
  return client ? client->token_url : std::string();
}

json oauth_sign_in_table(int port) {
  json table = json::object();
  for (const std::string& key : oauth_service_keys()) {
    const OAuthClient client = *oauth_client(key);
    json parameters = json::object();
    for (const auto& [name, value] : client.sign_in_parameters) parameters[name] = value;
    table[key] = {{"authorize", client.authorize_url},
                  {"parameters", parameters},
                  {"client_id", client.client_id},
                  {"client_secret", client.client_secret},
                  {"token", client.drive_token},
                  {"redirect_uri", "http://127.0.0.1:" + std::to_string(port) + "/oauth"}};
  }
  return table;
}

std::string authorization_code(const std::string& body) {
  std::string code;
  for (const std::string& piece : split_on(body, '&')) {
    if (piece.starts_with("code=")) code = piece.substr(5);
  }
  return code;
}

// The one place that sends a token request: on a handle of its own, with the shared transport's settings.
TokenReply post_token_request(const std::string& url, const std::string& form) {
  init_curl_once();
  TokenReply reply;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
  if (!handle) {
    reply.error = "no HTTP handle";
    return reply;
  }
  CURL* h = handle.get();
  // The shared transport's connection cache and its seam (connect-to entries, the extra authority).
  apply_transport_settings(h);
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded");
  headers = curl_slist_append(headers, "Accept: application/json");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_guard(headers, &curl_slist_free_all);
  char error[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // A code is good once: on a cached connection the server has just closed, the library would send the
  // request again, and a second exchange of the same code is refused.
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, form.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, kTimeoutSeconds);
  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    reply.body.clear();
    reply.error = error[0] != '\0' ? error : curl_easy_strerror(rc);
    return reply;
  }
  reply.replied = true;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

DriveReply oauth_exchange(const std::string& key, const std::string& body) {
  const std::string url = oauth_token_url(key);
  if (url.empty()) return error_reply(404, "No sign-in service is named " + key);
  if (body.empty()) return error_reply(400, "The token request is empty: it holds no authorization code");

  const TokenReply reply = post_token_request(url, body);
  if (!reply.replied) {
    CLOG(INFO, "http") << "The token endpoint of " << key << " gave no reply: " << reply.error;
    return error_reply(502, "The token endpoint of " + key + " gave no reply: " + reply.error);
  }
  const json parsed = json::parse(reply.body, nullptr, /*allow_exceptions=*/false);
  const bool json_object = !parsed.is_discarded() && parsed.is_object();
  // A refused code is the service's answer to the page: its error object goes back as it came.
  if (reply.status >= 200 && reply.status < 300 && json_object) return {200, reply.body};
  if (reply.status >= 400 && reply.status < 500 && json_object) return {static_cast<int>(reply.status), reply.body};
  CLOG(INFO, "http") << "The token endpoint of " << key << " answered HTTP " << reply.status
                     << (json_object ? "" : " without a JSON object");
  return error_reply(502, "The token endpoint of " + key + " answered HTTP " + std::to_string(reply.status) +
                              (json_object ? "" : " without a JSON object"));
}

}  // namespace app
