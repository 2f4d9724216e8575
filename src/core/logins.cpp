// The logins of the token services (B2, hubiC, Keystone v2 and the Rackspace API-key form), the renewal
// of their credentials when they expire or a request is refused with 401, and `_perform`, which sends a
// refused request once more after such a renewal.
#include <curl/curl.h>

#include <strings.h>

#include <stdexcept>

#include "core/aws_sign.h"
#include "core/cache_fd.h"
#include "core/http_connection.h"
#include "core/log.h"
#include "core/time_helpers.h"
#include "platform/clock.h"

namespace {

// hubiC's storage tokens last a day; they are renewed after eight hours.
constexpr int64_t kHubicTokenLife = 28800;
// B2 account tokens last at most 24 hours.
constexpr int64_t kB2TokenLife = 23 * 3600;
constexpr int64_t kLoginExpiryMargin = 120;

}  // namespace

HTTPConnectionResponse HTTPConnection::_perform(HTTPConnectionRequest request, int ensure_auth, int interactive) {
  if (!ensure_auth) return perform_once(std::move(request), 0, interactive);
  auto authorize = [this]() -> bool {
    try {
      ensure_authorization();
    } catch (const std::exception& e) {
      // The request goes out with the credentials there are (or is answered 401 without any).
      core::http_log()->info("Authorization failed: %v", e.what());
    } catch (...) {
      core::http_log()->info("Authorization failed");
    }
    return authorized.load() != 0;
  };
  auto refused = [&request] {
    request.lease->release();
    HTTPConnectionResponse response;
    response.code = 401;
    return response;
  };
  if (!authorize()) return refused();
  const uint64_t generation = login_generation.load();
  if (request.download_handle) return perform_once(std::move(request), 0, interactive);
  HTTPConnectionResponse response = perform_once(request, 0, interactive);
  if (response.code != 401 || !renew_refused_credentials(generation)) return response;
  if (request.upload_stream != nullptr && request.upload_stream->seek(0, SEEK_SET) != CURL_SEEKFUNC_OK) {
    return response;
  }
  core::http_log()->info("Credentials refused, sending again with new ones: %v", request.url);
  request.lease = std::make_shared<CurlLease>();
  if (!authorize()) return refused();
  return perform_once(std::move(request), 0, interactive);
}

bool HTTPConnection::renew_refused_credentials(uint64_t generation) {
  std::lock_guard auth_lock(auth_mutex);
  if (login_generation.load() != generation) return true;  // renewed meanwhile
  std::lock_guard lock(credentials_mutex);
  switch (auth_type.load()) {
    case AUTH_OAUTH2:
      // A token from the controlling application cannot be renewed here.
      if (token_url.empty()) return false;
      token_expiry = 0;
      return true;
    case AUTH_SWIFT_V1:
    case AUTH_KEYSTONE:
    case AUTH_HUBIC:
      auth_token.clear();
      auth_token_expiry = 0;
      return true;
    case AUTH_B2:
      b2_account = nlohmann::json();
      auth_token_expiry = 0;
      return true;
    default: return false;
  }
}

void HTTPConnection::authorize_b2() {
  HTTPConnectionRequest request(kB2AuthorizeUrl);
  {
    std::lock_guard lock(credentials_mutex);
    if (b2_account.is_object() && b2_account.size() > 1 &&
        (auth_token_expiry == 0 || platform::unix_now() < auth_token_expiry)) {
      return;
    }
    // The option "port" carries the application key's id when it differs from the account id; an
    // empty one (a lookup that created it) is no id.
    if (auto it = options.find("port"); it != options.end() && !it->second.empty()) user = it->second;
    // Basic authentication on this request alone: the connection's kind stays B2 for the others.
    request.headers["Authorization"] = "Basic " + base64_encode(user + ":" + password);
  }
  const HTTPConnectionResponse response = _perform(std::move(request), 0, 0);
  if (!response.ok) return;
  nlohmann::json account = nlohmann::json::parse(response.body);
  {
    std::lock_guard lock(credentials_mutex);
    b2_account = std::move(account);
    auth_token_expiry = platform::unix_now() + kB2TokenLife;
  }
  ++login_generation;
  authorized = 1;
}

void HTTPConnection::authorize_hubic() {
  {
    std::lock_guard lock(credentials_mutex);
    if (!auth_token.empty() && platform::unix_now() < auth_token_expiry) return;
  }
  // The OAuth2 access token that the credentials request carries (kept or refreshed).
  ensure_authorization_oauth2();
  HTTPConnectionRequest request(kHubicCredentialsUrl);
  {
    std::lock_guard lock(credentials_mutex);
    if (access_token.empty() || access_token == "invalid") return;
    // The Bearer header on this request alone, so that the connection's other requests keep sending
    // their storage token meanwhile.
    request.headers["Authorization"] = "Bearer " + access_token;
  }
  const HTTPConnectionResponse response = _perform(std::move(request), 0, 0);
  if (!response.ok) return;
  const nlohmann::json json = nlohmann::json::parse(response.body);
  if (!json.is_object() || !json.contains("token")) return;
  const std::string token = json.at("token").get<std::string>();
  const std::string endpoint = json.at("endpoint").get<std::string>();
  {
    std::lock_guard lock(credentials_mutex);
    auth_token = token;
    storage_url = endpoint;
    auth_token_expiry = platform::unix_now() + kHubicTokenLife;
    container_hint = "default";
  }
  ++login_generation;
  authorized = 1;
}

void HTTPConnection::authorize_swift_v1() {
  HTTPConnectionRequest request;
  {
    std::lock_guard lock(credentials_mutex);
    if (!auth_token.empty() && (auth_token_expiry == 0 || platform::unix_now() < auth_token_expiry)) return;
    request.url = auth_url;
    request.headers["X-Auth-User"] = keystone_user;
    request.headers["X-Auth-Key"] = keystone_password;
  }
  const HTTPConnectionResponse response = _perform(std::move(request), 0, 0);
  if (!response.ok) return;
  auto header = [&response](const std::string& name) {
    for (const auto& [key, value] : response.headers) {
      if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
    }
    return std::string();
  };
  const std::string token = header("X-Auth-Token");
  const std::string endpoint = header("X-Storage-Url");
  if (token.empty() || endpoint.empty()) {
    core::http_log()->info("Swift login answered without a token or a storage URL");
    return;
  }
  // The token's remaining life in seconds, when the service tells it: renewed a little before its end.
  int64_t expiry = 0;
  const std::string expires = header("X-Auth-Token-Expires");
  if (!expires.empty() && expires.find_first_not_of("0123456789") == std::string::npos && expires.size() < 12) {
    const int64_t life = std::stoll(expires);
    expiry = platform::unix_now() + (life > 2 * kLoginExpiryMargin ? life - kLoginExpiryMargin : life / 2);
  }
  {
    std::lock_guard lock(credentials_mutex);
    auth_token = token;
    storage_url = endpoint;
    auth_token_expiry = expiry;
  }
  ++login_generation;
  authorized = 1;
}

void HTTPConnection::authorize_keystone() {
  HTTPConnectionRequest request;
  std::string wanted_region;
  {
    std::lock_guard lock(credentials_mutex);
    if (!auth_token.empty() && (auth_token_expiry == 0 || platform::unix_now() < auth_token_expiry)) return;
    request.url = auth_url;
    if (auth_url.find(kRackspaceIdentityDomain) != std::string::npos) {
      request.json_body = {{"auth", {{"RAX-KSKEY:apiKeyCredentials", {{"username", keystone_user}, {"apiKey", keystone_password}}}}}};
    } else {
      request.json_body = {{"auth",
                            {{"passwordCredentials", {{"username", keystone_user}, {"password", keystone_password}}},
                             {"tenantName", tenant}}}};
    }
    wanted_region = region;
  }
  request.method = "POST";
  const HTTPConnectionResponse response = _perform(std::move(request), 0, 0);
  const nlohmann::json json = nlohmann::json::parse(response.body);  // an error page throws: retried
  if (!response.ok || !json.is_object() || !json.contains("access")) return;
  const nlohmann::json& access = json.at("access");
  const std::string token = access.at("token").at("id").get<std::string>();
  int64_t expiry = 0;
  if (access.at("token").contains("expires") && access.at("token").at("expires").is_string()) {
    const int64_t expires = parse_iso8601(access.at("token").at("expires").get<std::string>());
    if (expires > 0) expiry = expires - kLoginExpiryMargin;
  }
  std::string endpoint;
  if (access.is_object() && access.contains("serviceCatalog")) {
    for (const nlohmann::json& service : access.at("serviceCatalog")) {
      if (!service.is_object() || !service.contains("type") || !service.at("type").is_string() ||
          service.at("type").get<std::string>() != "object-store" || !service.contains("endpoints")) {
        continue;
      }
      for (const nlohmann::json& e : service.at("endpoints")) {
        if (e.is_object() && e.contains("region") && e.at("region") == wanted_region) {
          endpoint = e.at("publicURL").get<std::string>();  // the last match wins
        }
      }
    }
  }
  // A token without a storage endpoint for the region is of no use: nothing is kept, so that the next
  // call logs in again.
  if (endpoint.empty()) {
    core::http_log()->info("Keystone login gave no object-store endpoint for region %v", wanted_region);
    return;
  }
  {
    std::lock_guard lock(credentials_mutex);
    auth_token = token;
    storage_url = endpoint;
    auth_token_expiry = expiry;
  }
  ++login_generation;
  authorized = 1;
}
