// The services' sign-in pages and token endpoints as one fake over TLS, for the configuration page's
// browser test: prints one JSON line {"port", "ca"} and serves on 127.0.0.1 until its standard input
// closes. The certificate is valid for every service host the page signs in at.
//
// A sign-in page (GET on any path ending in "/authorize" or "/auth") offers three links back to the
// "redirect_uri" with the "state" it was given: "Allow" (code "good-<n>"), "Allow with an expired code"
// (code "expired-<n>", which the token endpoint refuses) and "Deny" (error "access_denied").
// A token request (POST on any path) answers tokens named after its code, or refuses an expired one with
// 400 "invalid_grant". GET "/requests" answers every request so far as a JSON array.
#include <atomic>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "core/helpers.h"
#include "fakes/fake_service.h"

namespace {

std::string html_escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

int main() {
  fakes::FakeService fake({"accounts.google.com", "www.googleapis.com", "account.box.com", "app.box.com",
                           "www.dropbox.com", "api.dropboxapi.com", "login.microsoftonline.com",
                           "app.bramblecove.com"});
  std::atomic<int> next_code{1};

  fake.server().Get("/requests", [&](const httplib::Request&, httplib::Response& res) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& r : fake.requests()) {
      if (r.path == "/requests") continue;
      out.push_back({{"method", r.method}, {"host", r.header("Host")}, {"target", r.target}, {"body", r.body},
                     {"content_type", r.header("Content-Type")}, {"user_agent", r.header("User-Agent")}});
    }
    res.set_content(out.dump(), "application/json");
  });

  fake.server().Get(R"(.*/(authorize|auth))", [&](const httplib::Request& req, httplib::Response& res) {
    const std::string redirect = req.get_param_value("redirect_uri");
    const std::string state = url_escape(req.get_param_value("state"));
    const std::string n = std::to_string(next_code++);
    const std::string back = redirect + (redirect.find('?') == std::string::npos ? "?" : "&");
    const std::string allow = back + "code=good-" + n + "&state=" + state;
    const std::string expired = back + "code=expired-" + n + "&state=" + state;
    const std::string deny = back + "error=access_denied&error_description=" +
                             url_escape("The user denied access") + "&state=" + state;
    std::string page = "<!DOCTYPE html><html><head><title>Sign in</title></head><body style=\"font-family:sans-serif\">"
                       "<h1>Sign in to " + html_escaped(req.get_header_value("Host")) + "</h1>"
                       "<p id=\"client\">" + html_escaped(req.get_param_value("client_id")) + "</p>"
                       "<p><a id=\"allow\" href=\"" + html_escaped(allow) + "\">Allow</a></p>"
                       "<p><a id=\"expired\" href=\"" + html_escaped(expired) + "\">Allow with an expired code</a></p>"
                       "<p><a id=\"deny\" href=\"" + html_escaped(deny) + "\">Deny</a></p></body></html>";
    res.set_content(page, "text/html");
  });

  fake.server().Post(".*", [](const httplib::Request& req, httplib::Response& res) {
    std::string code;
    for (size_t start = 0; start <= req.body.size();) {
      size_t end = req.body.find('&', start);
      if (end == std::string::npos) end = req.body.size();
      const std::string piece = req.body.substr(start, end - start);
      if (piece.rfind("code=", 0) == 0) code = piece.substr(5);
      start = end + 1;
    }
    if (code.rfind("expired-", 0) == 0) {
      res.status = 400;
      res.set_content(R"({"error":"invalid_grant","error_description":"The authorization code has expired"})",
                      "application/json");
      return;
    }
    res.set_content(nlohmann::json{{"access_token", "access-" + code},
                                   {"refresh_token", "refresh-" + code},
                                   {"token_type", "Bearer"},
                                   {"expires_in", 3600}}
                        .dump(),
                    "application/json");
  });

  fake.start();
  std::cout << nlohmann::json{{"port", fake.port()}, {"ca", fake.ca_file()}}.dump() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  fake.stop();
  return 0;
}
