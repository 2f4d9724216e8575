// OAuth2 refresh and code exchange, the B2, hubiC and Keystone logins, and the renewal of each when the
// credentials expire or a request is refused, against one TLS fake token service.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/aws_sign.h"
#include "core/http_connection.h"
#include "core/http_download.h"
#include "core/transport.h"
#include "fakes/fake_service.h"
#include "fakes/http_fixture.h"
#include "fakes/scripted_parent.h"
#include "platform/clock.h"

namespace {

constexpr char kB2Host[] = "api.backblazeb2.com";
constexpr char kHubicHost[] = "api.hubic.com";

class AuthConnection : public HTTPConnection {
 public:
  explicit AuthConnection(int32_t kind) {
    auth_type = kind;
    // Already started: the first login's root walk is not what these tests look at.
    authorized = 1;
    started = true;
    proxy_queried = 1;
  }
  ConnectionResult listdir(std::string, std::string, std::vector<RepoObject>&) override { return ConnectionResultError(); }
  ConnectionResult mkdir(std::string, std::string, int32_t) override { return ConnectionResultError(); }
  ConnectionResult upload(std::string, std::string, std::string, std::shared_ptr<CacheFD>, bool*) override {
    return ConnectionResultError();
  }
  ConnectionResult rename(std::string, std::string, std::string, std::string, std::string, bool) override {
    return ConnectionResultError();
  }
  ConnectionResult remove(std::string, std::string, bool) override { return ConnectionResultError(); }
  template <class F>
  auto locked(F f) {
    std::lock_guard lock(credentials_mutex);
    return f();
  }
};

// Form fields of an application/x-www-form-urlencoded body, decoded.
std::map<std::string, std::string> form_of(const std::string& body) {
  httplib::Params params;
  httplib::detail::parse_query_text(body, params);
  return {params.begin(), params.end()};
}

class TokenServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = std::make_unique<fakes::FakeService>(std::vector<std::string>{kB2Host, kHubicHost, kRackspaceIdentityDomain});
    httplib::Server& s = fake->server();
    s.Post("/oauth/token", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex);
      // Failures answered by the route itself, so that the form is read and the connection stays usable.
      if (token_mode == "refuse") {
        res.status = 400;
        res.set_content(R"({"error":"invalid_grant"})", "application/json");
        return;
      }
      if (token_mode == "html") {
        res.set_content("<html><body>Service Unavailable</body></html>", "text/html");
        return;
      }
      if (!token_mode.empty()) {
        res.status = std::stoi(token_mode);
        res.set_content(R"({"error":"temporarily_unavailable"})", "application/json");
        return;
      }
      bearer = "AT" + std::to_string(++issued);
      res.set_content(nlohmann::json{{"access_token", bearer}, {"expires_in", "3600"}, {"refresh_token", "RT+" + std::to_string(issued)}}.dump(),
                      "application/json");
    });
    // Data that wants the current bearer token, or the current storage token.
    s.Get(R"(/data/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      const bool ok = (!bearer.empty() && req.get_header_value("Authorization") == "Bearer " + bearer) ||
                      (!storage_token.empty() && req.get_header_value("X-Auth-Token") == storage_token) ||
                      (!b2_token.empty() && req.get_header_value("Authorization") == b2_token);
      if (!ok) {
        const_cast<httplib::Request&>(req).ranges.clear();  // the refusal's body is not cut to the Range
        res.status = 401;
        res.set_content(R"({"error":"expired"})", "application/json");
        return;
      }
      const uint64_t total = std::stoull(req.matches[1]);
      res.set_content_provider(total, "application/octet-stream", [](size_t offset, size_t length, httplib::DataSink& sink) {
        std::string piece(std::min<size_t>(length, 65536), '\0');
        for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>((offset + i) % 251);
        sink.write(piece.data(), piece.size());
        return true;
      });
    });
    s.Get("/b2api/v2/b2_authorize_account", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      if (req.get_header_value("Authorization") != "Basic " + base64_encode("key-id:app-key")) {
        res.status = 401;
        res.set_content(R"({"code":"unauthorized"})", "application/json");
        return;
      }
      b2_token = "B2TOK" + std::to_string(++issued);
      res.set_content(nlohmann::json{{"accountId", "acct"}, {"authorizationToken", b2_token}, {"apiUrl", "https://x"}}.dump(),
                      "application/json");
    });
    s.Get("/1.0/account/credentials", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      if (bearer.empty() || req.get_header_value("Authorization") != "Bearer " + bearer) {
        res.status = 401;
        return;
      }
      storage_token = "HUB" + std::to_string(++issued);
      res.set_content(nlohmann::json{{"token", storage_token}, {"endpoint", "https://storage.example/v1/AUTH_x"}}.dump(),
                      "application/json");
    });
    s.Post("/v2.0/tokens", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex);
      storage_token = "KS" + std::to_string(++issued);
      nlohmann::json endpoints = nlohmann::json::array({{{"region", "DFW"}, {"publicURL", "https://first"}},
                                                        {{"region", "ORD"}, {"publicURL", "https://ord"}}});
      nlohmann::json catalog = nlohmann::json::array(
          {{{"type", "compute"}, {"endpoints", endpoints}},
           {{"type", "object-store"}, {"endpoints", endpoints}},
           {{"type", "object-store"}, {"endpoints", {{{"region", "DFW"}, {"publicURL", "https://later"}}}}}});
      res.set_content(nlohmann::json{{"access", {{"token", {{"id", storage_token}}}, {"serviceCatalog", catalog}}}}.dump(),
                      "application/json");
    });
    fake->start();
    TransportOverrides o;
    o.ca_file = fake->ca_file();
    o.connect_to = {fake->connect_to(kB2Host), fake->connect_to(kHubicHost)};
    set_transport_overrides(o);
  }
  void TearDown() override {
    set_transport_overrides(TransportOverrides{});
    fake.reset();
  }

  std::unique_ptr<AuthConnection> oauth_connection() {
    auto c = std::make_unique<AuthConnection>(AUTH_OAUTH2);
    c->token_url = fake->url("/oauth/token");
    c->client_id = "client id";
    c->client_secret = "s+cr&t=%";
    c->refresh_token = "RT+0";
    return c;
  }

  std::vector<fakes::RecordedRequest> requests_to(const std::string& path) {
    std::vector<fakes::RecordedRequest> out;
    for (auto& r : fake->requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }

  std::mutex mutex;
  int issued = 0;
  std::string token_mode;  // "" answers a token
  std::string bearer;
  std::string storage_token;
  std::string b2_token;
  std::unique_ptr<fakes::FakeService> fake;
};

TEST_F(TokenServiceTest, ARefreshSendsEncodedFormValuesAndReportsBothTokens) {
  fakes::ScriptedParent parent;
  auto c = oauth_connection();
  c->scope = "files.read files.write";
  const int64_t before = platform::unix_now();
  c->ensure_authorization_oauth2();
  auto posts = requests_to("/oauth/token");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(form_of(posts[0].body), (std::map<std::string, std::string>{{"client_id", "client id"},
                                                                        {"client_secret", "s+cr&t=%"},
                                                                        {"refresh_token", "RT+0"},
                                                                        {"scope", "files.read files.write"},
                                                                        {"grant_type", "refresh_token"}}));
  EXPECT_EQ(c->locked([&] { return c->access_token; }), "AT1");
  EXPECT_EQ(c->locked([&] { return c->refresh_token; }), "RT+1");
  EXPECT_GE(c->token_expiry, before + 3480);
  EXPECT_LE(c->token_expiry, platform::unix_now() + 3480);
  EXPECT_EQ(parent.lines(), (std::vector<std::string>{"CORVALTINE_UPDATE_ACCESS_TOKEN:AT1", "CORVALTINE_UPDATE_REFRESH_TOKEN:RT+1"}));
  // A token that has not expired is kept: no request, no line.
  c->ensure_authorization_oauth2();
  EXPECT_EQ(requests_to("/oauth/token").size(), 1u);
  EXPECT_EQ(parent.lines().size(), 2u);
}

TEST_F(TokenServiceTest, OnlyARefusedGrantMarksTheTokensInvalid) {
  struct Case {
    std::string mode;
    bool throws;
    std::string access_after;
  };
  for (const Case& k : {Case{"503", true, "old"}, Case{"429", true, "old"}, Case{"html", true, "old"},
                        Case{"refuse", false, "invalid"}}) {
    fakes::ScriptedParent parent;
    auto c = oauth_connection();
    c->access_token = "old";
    {
      std::lock_guard lock(mutex);
      token_mode = k.mode;
    }
    if (k.throws) {
      EXPECT_ANY_THROW(c->ensure_authorization_oauth2()) << k.mode;
    } else {
      EXPECT_NO_THROW(c->ensure_authorization_oauth2()) << k.mode;
    }
    EXPECT_EQ(c->locked([&] { return c->access_token; }), k.access_after) << k.mode;
    EXPECT_EQ(c->locked([&] { return c->refresh_token; }), k.throws ? "RT+0" : "invalid") << k.mode;
    const bool failure_line = !parent.lines().empty() && parent.lines().back() == "CORVALTINE_CONNECT_OAUTHFAILURE";
    EXPECT_EQ(failure_line, !k.throws) << k.mode;
  }
}

// A token reply without end, or one that stalls, is no answer: the tokens stay as they were, and the
// refresh is tried again later.
TEST_F(TokenServiceTest, AnEndlessOrStalledTokenReplyIsNoAnswer) {
  http_test::ScopedReplyLimits limits(http_test::small_reply_limits());
  fakes::Fault endless;
  endless.kind = fakes::Fault::endless;
  endless.path_prefix = "/oauth/token";
  endless.code = 200;
  endless.size = 16 << 20;
  fakes::Fault stall;
  stall.kind = fakes::Fault::stall;
  stall.path_prefix = "/oauth/token";
  stall.code = 200;
  stall.delay = std::chrono::seconds(20);
  for (const fakes::Fault& fault : {endless, stall}) {
    SCOPED_TRACE(fault.kind == fakes::Fault::endless ? "endless" : "stalled");
    fakes::ScriptedParent parent;
    auto c = oauth_connection();
    c->access_token = "old";
    fake->add_fault(fault);
    EXPECT_NO_THROW(c->ensure_authorization_oauth2());
    EXPECT_EQ(c->locked([&] { return c->access_token; }), "old");
    EXPECT_EQ(c->locked([&] { return c->refresh_token; }), "RT+0");
    EXPECT_TRUE(parent.lines().empty());
  }
}

TEST_F(TokenServiceTest, AfterARefusalTheRefreshTokenIsAskedForAndAnInvalidAnswerSendsNothing) {
  fakes::ScriptedParent parent([](const std::string& line) -> std::optional<std::string> {
    if (line.starts_with("CORVALTINE_AUTH_PASSWORD:")) return std::string("invalid");
    return std::nullopt;
  });
  auto c = oauth_connection();
  c->access_token = "invalid";
  c->refresh_token = "invalid";
  c->options["username"] = "me";
  c->ensure_authorization_oauth2();
  EXPECT_TRUE(requests_to("/oauth/token").empty());
  EXPECT_EQ(parent.lines(), (std::vector<std::string>{"CORVALTINE_AUTH_PASSWORD:me", "CORVALTINE_CONNECT_OAUTHFAILURE"}));
  EXPECT_EQ(c->options["authorizationCode"], "");
}

TEST_F(TokenServiceTest, AnAuthorizationCodeIsExchangedOnceAndItsTokensKept) {
  fakes::ScriptedParent parent;
  auto c = oauth_connection();
  c->refresh_token.clear();
  c->options["authorizationCode"] = "c+d/e";
  c->ensure_authorization_oauth2();
  c->ensure_authorization_oauth2();
  auto posts = requests_to("/oauth/token");
  ASSERT_EQ(posts.size(), 1u);
  const auto form = form_of(posts[0].body);
  EXPECT_EQ(form.at("grant_type"), "authorization_code");
  EXPECT_EQ(form.at("code"), "c+d/e");
  EXPECT_EQ(form.at("redirect_uri"), "http://127.0.0.1:28080/oauth");
  EXPECT_EQ(c->options["authorizationCode"], "");
  EXPECT_EQ(c->locked([&] { return c->access_token; }), "AT1");
  EXPECT_EQ(c->locked([&] { return c->refresh_token; }), "RT+1");
}

TEST_F(TokenServiceTest, ATokenFromTheControllingApplicationIsNeverRefreshed) {
  fakes::ScriptedParent parent([](const std::string& line) -> std::optional<std::string> {
    if (line.starts_with("CORVALTINE_AUTH_PASSWORD:")) return std::string("given-token");
    return std::nullopt;
  });
  auto c = std::make_unique<AuthConnection>(AUTH_OAUTH2);
  c->ensure_authorization_oauth2();
  c->ensure_authorization_oauth2();
  EXPECT_EQ(c->locked([&] { return c->access_token; }), "given-token");
  EXPECT_EQ(parent.lines(), (std::vector<std::string>{"CORVALTINE_AUTH_PASSWORD:", "CORVALTINE_UPDATE_ACCESS_TOKEN:given-token"}));
  EXPECT_TRUE(requests_to("/oauth/token").empty());
}

TEST_F(TokenServiceTest, ATokenThatExpiresDuringAStreamingReadIsRenewed) {
  fakes::ScriptedParent parent;
  auto c = oauth_connection();
  c->base_url = fake->url("");
  const uint64_t size = 16 << 20;
  const std::string path = "/data/" + std::to_string(size);
  std::vector<char> buffer(4096);
  auto read_at = [&](uint64_t offset) {
    int64_t got = 0;
    ConnectionResult r = c->download(path, "", buffer.data(), static_cast<int64_t>(offset), 4096, size, &got);
    EXPECT_EQ(r.code, RESULT_SUCCESS) << offset;
    for (size_t i = 0; i < 4096; ++i) {
      if (buffer[i] != static_cast<char>((offset + i) % 251)) {
        ADD_FAILURE() << "wrong byte at " << offset + i;
        break;
      }
    }
  };
  read_at(0);
  // The token runs out on our side: the next request refreshes first.
  c->locked([&] { return c->token_expiry = 0; });
  read_at(9 << 20);
  // The service drops it before its time: the refused transfer is renewed and asked again.
  {
    std::lock_guard lock(mutex);
    bearer.clear();
  }
  read_at(2 << 20);
  EXPECT_EQ(requests_to("/oauth/token").size(), 3u);
  const auto reads = requests_to(path);
  ASSERT_EQ(reads.size(), 4u);
  EXPECT_EQ(reads[0].header("Authorization"), "Bearer AT1");
  EXPECT_EQ(reads[1].header("Authorization"), "Bearer AT2");
  EXPECT_EQ(reads[2].status, 401);
  EXPECT_EQ(reads[3].header("Authorization"), "Bearer AT3");
  EXPECT_EQ(reads[3].status, 206);
}

TEST_F(TokenServiceTest, ARequestRefusedWith401IsSentOnceMoreWithARenewedToken) {
  fakes::ScriptedParent parent;
  auto c = oauth_connection();
  EXPECT_EQ(c->_perform(HTTPConnectionRequest(fake->url("/data/10"))).code, 200);
  {
    std::lock_guard lock(mutex);
    bearer.clear();
  }
  const HTTPConnectionResponse r = c->_perform(HTTPConnectionRequest(fake->url("/data/10")));
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(requests_to("/oauth/token").size(), 2u);
  EXPECT_EQ(requests_to("/data/10").size(), 3u);
}

TEST_F(TokenServiceTest, B2LoginUsesTheKeyIdAndIsRenewedAfterARefusal) {
  struct Case {
    std::string name;
    std::optional<std::string> port;
    std::string user;
    bool logs_in;
  };
  for (const Case& k : {Case{"key id in port", "key-id", "acct", true}, Case{"empty port ignored", "", "key-id", true},
                        Case{"no port", std::nullopt, "key-id", true}, Case{"wrong key", std::nullopt, "acct", false}}) {
    AuthConnection c(AUTH_B2);
    c.user = k.user;
    c.password = "app-key";
    if (k.port) c.options["port"] = *k.port;
    c.authorize_b2();
    EXPECT_EQ(c.locked([&] { return c.b2_account.is_object(); }), k.logs_in) << k.name;
    EXPECT_EQ(c.auth_type.load(), AUTH_B2) << k.name;
  }
  AuthConnection c(AUTH_B2);
  c.user = "key-id";
  c.password = "app-key";
  c.authorize_b2();
  c.authorize_b2();  // holds a fresh account: nothing sent
  EXPECT_EQ(requests_to("/b2api/v2/b2_authorize_account").size(), 5u);
  EXPECT_EQ(c._perform(HTTPConnectionRequest(fake->url("/data/10"))).code, 200);
  {
    std::lock_guard lock(mutex);
    b2_token.clear();
  }
  EXPECT_EQ(c._perform(HTTPConnectionRequest(fake->url("/data/10"))).code, 200);
  EXPECT_EQ(requests_to("/b2api/v2/b2_authorize_account").size(), 6u);
}

TEST_F(TokenServiceTest, HubicLoginTakesTheStorageTokenAndRenewsItWhenItExpires) {
  fakes::ScriptedParent parent;
  auto c = oauth_connection();
  c->auth_type = AUTH_HUBIC;
  c->authorize_hubic();
  EXPECT_EQ(c->auth_type.load(), AUTH_HUBIC);
  EXPECT_EQ(c->locked([&] { return c->auth_token; }), "HUB2");
  EXPECT_EQ(c->locked([&] { return c->storage_url; }), "https://storage.example/v1/AUTH_x");
  EXPECT_EQ(c->locked([&] { return c->container_hint; }), "default");
  EXPECT_GT(c->auth_token_expiry, platform::unix_now() + 28000);
  EXPECT_EQ(c->_perform(HTTPConnectionRequest(fake->url("/data/10"))).code, 200);
  c->locked([&] { return c->auth_token_expiry = 1; });
  c->authorize_hubic();
  EXPECT_EQ(c->locked([&] { return c->auth_token; }), "HUB3");
  EXPECT_EQ(requests_to("/oauth/token").size(), 1u);  // the OAuth2 token was still good
}

TEST_F(TokenServiceTest, KeystoneLoginFormsEndpointsAndRenewal) {
  struct Case {
    std::string name;
    std::string auth_path;
    std::string region;
    std::string expect_url;
  };
  for (const Case& k : {Case{"password form, later endpoint wins", "/v2.0/tokens", "DFW", "https://later"},
                        Case{"no endpoint for the region", "/v2.0/tokens", "blank", ""}}) {
    fake->clear_requests();
    AuthConnection c(AUTH_KEYSTONE);
    c.auth_url = fake->url(k.auth_path);
    c.keystone_user = "me";
    c.keystone_password = "pw";
    c.tenant = "blank";
    c.region = k.region;
    c.authorize_keystone();
    EXPECT_EQ(c.locked([&] { return c.storage_url; }), k.expect_url) << k.name;
    EXPECT_EQ(c.locked([&] { return c.auth_token.empty(); }), k.expect_url.empty()) << k.name;
    const auto posts = requests_to(k.auth_path);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(posts[0].body),
              (nlohmann::json{{"auth", {{"passwordCredentials", {{"username", "me"}, {"password", "pw"}}}, {"tenantName", "blank"}}}}));
  }
  fake->clear_requests();
  AuthConnection c(AUTH_KEYSTONE);
  c.auth_url = fake->url("/v2.0/tokens");
  c.region = "ORD";
  c.authorize_keystone();
  EXPECT_EQ(c._perform(HTTPConnectionRequest(fake->url("/data/10"))).code, 200);
  {
    std::lock_guard lock(mutex);
    storage_token = "revoked";
  }
  EXPECT_EQ(c._perform(HTTPConnectionRequest(fake->url("/data/10"))).code, 200);
  EXPECT_EQ(requests_to("/v2.0/tokens").size(), 2u);
}

TEST_F(TokenServiceTest, RackspaceLoginsSendTheApiKeyForm) {
  AuthConnection c(AUTH_KEYSTONE);
  // Sent to the fake under the identity host's name.
  TransportOverrides o;
  o.ca_file = fake->ca_file();
  o.connect_to = {std::string(kRackspaceIdentityDomain) + ":443:127.0.0.1:" + std::to_string(fake->port())};
  set_transport_overrides(o);
  c.auth_url = std::string("https://") + kRackspaceIdentityDomain + "/v2.0/tokens";
  c.keystone_user = "me";
  c.keystone_password = "api-key";
  c.region = "DFW";
  c.authorize_keystone();
  const auto posts = requests_to("/v2.0/tokens");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(posts[0].body),
            (nlohmann::json{{"auth", {{"RAX-KSKEY:apiKeyCredentials", {{"username", "me"}, {"apiKey", "api-key"}}}}}}));
}

}  // namespace
