#include "fakes/swift_auth_fake.h"

#include <nlohmann/json.hpp>

namespace fakes {

namespace {

void json_reply(httplib::Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

nlohmann::json unauthorized() {
  return {{"error", {{"message", "The request you have made requires authentication."}, {"code", 401}}}};
}

std::string text(const nlohmann::json& object, const char* key) {
  if (!object.is_object() || !object.contains(key) || !object.at(key).is_string()) return std::string();
  return object.at(key).get<std::string>();
}

}  // namespace

SwiftAuthFake::SwiftAuthFake(testing_support::SwiftServer& swift, std::vector<std::string> regions)
    : swift_(swift), regions_(std::move(regions)), service_({"api.hubic.com", "identity.api.rackspacecloud.com"}) {
  service_.server().Post("/v2.0/tokens", [this](const httplib::Request& req, httplib::Response& res) {
    const nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("auth") || !body["auth"].is_object()) {
      json_reply(res, 400, {{"error", {{"message", "Malformed request body"}, {"code", 400}}}});
      return;
    }
    const nlohmann::json& auth = body["auth"];
    std::string user, key;
    if (auth.contains("passwordCredentials")) {
      user = text(auth, "tenantName") + ":" + text(auth["passwordCredentials"], "username");
      key = text(auth["passwordCredentials"], "password");
    } else if (auth.contains("RAX-KSKEY:apiKeyCredentials")) {
      user = text(auth["RAX-KSKEY:apiKeyCredentials"], "username");
      key = text(auth["RAX-KSKEY:apiKeyCredentials"], "apiKey");
    }
    const auto [storage_url, token] = swift_.login(user, key);
    if (token.empty()) {
      json_reply(res, 401, unauthorized());
      return;
    }
    ++logins;
    nlohmann::json endpoints = nlohmann::json::array();
    for (const std::string& region : regions_) {
      endpoints.push_back({{"region", region}, {"publicURL", storage_url}, {"internalURL", storage_url}});
    }
    json_reply(res, 200,
               {{"access",
                 {{"token", {{"id", token}, {"expires", "2099-01-01T00:00:00Z"}}},
                  {"serviceCatalog",
                   {{{"type", "identity"}, {"name", "keystone"}, {"endpoints", nlohmann::json::array()}},
                    {{"type", "object-store"}, {"name", "swift"}, {"endpoints", endpoints}}}},
                  {"user", {{"name", user}}}}}});
  });
  service_.server().Post("/oauth/token/", [this](const httplib::Request& req, httplib::Response& res) {
    if (req.get_param_value("grant_type") != "refresh_token" ||
        req.get_param_value("refresh_token") != kHubicRefreshToken || req.get_param_value("client_id").empty()) {
      json_reply(res, 400, {{"error", "invalid_grant"}, {"error_description", "invalid refresh token"}});
      return;
    }
    const int n = ++access_tokens;
    json_reply(res, 200,
               {{"access_token", "hubic-access-" + std::to_string(n)}, {"expires_in", 21600}, {"token_type", "Bearer"}});
  });
  service_.server().Get("/1.0/account/credentials", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string bearer = req.get_header_value("Authorization");
    if (!bearer.starts_with("Bearer hubic-access-")) {
      json_reply(res, 401, {{"error", "invalid_token"}, {"error_description", "not authorized"}});
      return;
    }
    const auto [storage_url, token] = swift_.login(hubic_user, hubic_key);
    if (token.empty()) {
      json_reply(res, 500, {{"error", "server_error"}});
      return;
    }
    ++logins;
    json_reply(res, 200, {{"token", token}, {"endpoint", storage_url}, {"expires", "2099-01-01T00:00:00+01:00"}});
  });
  service_.start();
}

}  // namespace fakes
