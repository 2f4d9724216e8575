// The code exchanges against a fake token endpoint over TLS on loopback (tests/fake_programs), reached
// through the shared transport's seam: the services' host names are connected to it, and its certificate is
// signed by a certificate authority made for the test. Verification stays on throughout.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <httplib.h>
#include <memory>
#include <sstream>
#include <thread>

#include "app/config_server.h"
#include "app/oauth_exchange.h"
#include "connections/box_connection.h"
#include "connections/gcloud_connection.h"
#include "connections/gdrive_connection.h"
#include "connections/onedrive_connection.h"
#include "core/log.h"
#include "core/transport.h"
#include "fakes/fake_service.h"
#include "support/background_process.h"
#include "support/run_process.h"
#include "support/test_env.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::BackgroundProcess;
using testing_support::TempDir;

const char* const kHosts[] = {"www.googleapis.com", "app.box.com", "api.dropboxapi.com", "login.microsoftonline.com",
                              "app.bramblecove.com"};

class TokenExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    core::configure_logging();
    std::string san = "subjectAltName=";
    for (const char* h : kHosts) san += std::string(san.back() == '=' ? "" : ",") + "DNS:" + h;
    testing_support::write_file(dir_ / "ext", san + "\nbasicConstraints=CA:FALSE\n");
    const std::string ec = "ec:" + (dir_ / "params");
    for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
             {"openssl", "ecparam", "-name", "prime256v1", "-out", dir_ / "params"},
             {"openssl", "req", "-x509", "-newkey", ec, "-nodes", "-keyout", dir_ / "ca.key", "-out", dir_ / "ca.pem",
              "-days", "2", "-subj", "/CN=Token test CA"},
             {"openssl", "req", "-newkey", ec, "-nodes", "-keyout", dir_ / "server.key", "-out", dir_ / "server.csr",
              "-subj", "/CN=token endpoint"},
             {"openssl", "x509", "-req", "-in", dir_ / "server.csr", "-CA", dir_ / "ca.pem", "-CAkey", dir_ / "ca.key",
              "-CAcreateserial", "-out", dir_ / "server.pem", "-days", "2", "-extfile", dir_ / "ext"}}) {
      std::vector<std::string> argv = {"/usr/bin/env"};
      argv.insert(argv.end(), step.begin(), step.end());
      auto r = testing_support::run_process(argv);
      ASSERT_EQ(r.exit_code, 0) << step[1] << ": " << r.err;
    }
    endpoint_ = std::make_unique<BackgroundProcess>(std::vector<std::string>{
        QORM_TOKEN_ENDPOINT, dir_ / "server.pem", dir_ / "server.key", std::to_string(port_), dir_ / "log"});
    ASSERT_GE(endpoint_->wait_for_line("listening", 0, 60s), 0) << endpoint_->output();
    ::setenv("CORVALTINE_CA_FILE", (dir_ / "ca.pem").c_str(), 1);
    connect_to(port_);
  }
  void TearDown() override {
    ::unsetenv("CORVALTINE_CONNECT_TO");
    ::unsetenv("CORVALTINE_CA_FILE");
    reload_transport_overrides();
    if (endpoint_) endpoint_->stop(SIGTERM, 30s);
  }
  // Every service host, port 443, goes to 127.0.0.1:`port`.
  static void connect_to(int port) {
    std::string entries;
    for (const char* h : kHosts) entries += std::string(entries.empty() ? "" : ",") + h + ":443:127.0.0.1:" + std::to_string(port);
    ::setenv("CORVALTINE_CONNECT_TO", entries.c_str(), 1);
    reload_transport_overrides();
  }
  // The requests the endpoint saw, in order.
  std::vector<json> seen() const {
    std::vector<json> out;
    std::istringstream in(testing_support::read_file(dir_ / "log"));
    for (std::string l; std::getline(in, l);) out.push_back(json::parse(l));
    return out;
  }

  TempDir dir_;
  // The endpoint listens with SO_REUSEPORT (the HTTP library's default): on a held port, never a shared one.
  testing_support::HeldPort held_;
  const int port_ = held_.port();
  std::unique_ptr<BackgroundProcess> endpoint_;
};

TEST(AuthorizationCode, TheLastCodePieceAsItStands) {
  const std::pair<const char*, const char*> cases[] = {
      {"code=abc&state=xyz", "abc"},  {"state=1&code=a&code=b", "b"},   {"xcode=1", ""},
      {"", ""},                       {"code=", ""},                    {"code=a%2Fb&&x", "a%2Fb"},
      {"grant_type=authorization_code&code=4/0Ab_x-y&redirect_uri=http%3A%2F%2F127.0.0.1", "4/0Ab_x-y"},
  };
  for (const auto& [body, code] : cases) EXPECT_EQ(app::authorization_code(body), code) << body;
}

// The page signs in with the registration that the drive of the type later refreshes its tokens with.
TEST(SignInTable, EveryMemberSignsInWithItsDrivesRegistration) {
  GDriveConnection gdrive;
  GCloudConnection gcloud;
  BoxConnection box;
  OneDriveConnection business;
  business.options = {{"type", "onedrivebusiness"}, {"username", "oauth"}};
  business.finish_setup();
  struct Case {
    const char* key;
    HTTPConnection* drive;  // null: the drive keeps no registration of its own
    const char* sign_in_host;
    const char* token;
  } cases[] = {
      {"gdrive", &gdrive, "https://accounts.google.com/", "refresh_token"},
      {"gcloud", &gcloud, "https://accounts.google.com/", "refresh_token"},
      {"box", &box, "https://account.box.com/", "refresh_token"},
      {"dropbox", nullptr, "https://www.dropbox.com/", "access_token"},
      {"onedrivebusiness", &business, "https://login.microsoftonline.com/", "refresh_token"},
      {"bramblecove", nullptr, "https://app.bramblecove.com/", "refresh_token"},
  };
  const json table = app::oauth_sign_in_table(28080);
  ASSERT_EQ(table.size(), std::size(cases));
  for (const auto& c : cases) {
    const json& m = table.at(c.key);
    EXPECT_EQ(m["authorize"].get<std::string>().rfind(c.sign_in_host, 0), 0u) << c.key;
    EXPECT_EQ(m["redirect_uri"], "http://127.0.0.1:28080/oauth") << c.key;
    EXPECT_EQ(m["token"], c.token) << c.key;
    EXPECT_FALSE(m["client_id"].get<std::string>().empty()) << c.key;
    EXPECT_TRUE(m["parameters"].is_object()) << c.key;
    if (c.drive != nullptr) {
      EXPECT_EQ(m["client_id"], c.drive->client_id) << c.key;
      EXPECT_EQ(m["client_secret"], c.drive->client_secret) << c.key;
      EXPECT_EQ(app::oauth_token_url(c.key), c.drive->token_url) << c.key;
    }
  }
  // Google hands out a refresh token only for offline access with a fresh consent.
  EXPECT_EQ(table["gdrive"]["parameters"]["access_type"], "offline");
  EXPECT_EQ(table["gdrive"]["parameters"]["prompt"], "consent");
  EXPECT_EQ(app::oauth_sign_in_table(40001)["box"]["redirect_uri"], "http://127.0.0.1:40001/oauth");
}

TEST_F(TokenExchange, EveryMemberPostsThePagesRequestUnchangedToItsEndpoint) {
  struct Case {
    const char* key;
    const char* host;
    const char* path;
  } cases[] = {
      {"gdrive", "www.googleapis.com", "/oauth2/v4/token"},
      {"gcloud", "www.googleapis.com", "/oauth2/v4/token"},
      {"box", "app.box.com", "/api/oauth2/token"},
      {"dropbox", "api.dropboxapi.com", "/oauth2/token"},
      {"onedrivebusiness", "login.microsoftonline.com", "/common/oauth2/token"},
      {"bramblecove", "app.bramblecove.com", "/oauth/token"},
  };
  ASSERT_EQ(app::oauth_service_keys().size(), std::size(cases));
  const std::string body =
      "grant_type=authorization_code&code=4%2F0Ab-x_y&client_id=page-client&redirect_uri=http%3A%2F%2F127.0.0.1%3A28080%2Foauth&state=1";
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const app::DriveReply reply = app::oauth_exchange(c.key, body);
    ASSERT_EQ(reply.status, 200) << c.key << ": " << reply.body;
    const json tokens = json::parse(reply.body);
    EXPECT_EQ(tokens["access_token"], std::string("at") + c.path) << c.key;
    EXPECT_EQ(tokens["refresh_token"], "rt") << c.key;
    const auto requests = seen();
    ASSERT_EQ(requests.size(), i + 1) << c.key;
    EXPECT_EQ(requests[i]["host"], c.host) << c.key;
    EXPECT_EQ(requests[i]["path"], c.path) << c.key;
    EXPECT_EQ(requests[i]["body"], body) << c.key;  // byte for byte
    EXPECT_EQ(requests[i]["content_type"], "application/x-www-form-urlencoded") << c.key;
  }
  EXPECT_EQ(app::oauth_exchange("onedrive", body).status, 404);
}

TEST_F(TokenExchange, FailuresAreAnsweredWithAnErrorStatus) {
  struct Case {
    std::string body;
    int status;
    std::string in_reply;
    bool reaches_endpoint;
  } cases[] = {
      // The service refuses the code: its error object goes back to the page.
      {"code=status-400", 400, "invalid_grant", true},
      {"code=status-500", 502, "answered HTTP 500 without a JSON object", true},
      {"code=not-json", 502, "answered HTTP 200 without a JSON object", true},
      {"", 400, "holds no authorization code", false},
      // No code piece: the request goes as it was written.
      {"grant_type=refresh_token&refresh_token=r", 200, "access_token", true},
  };
  size_t requests = 0;
  for (const auto& c : cases) {
    const app::DriveReply reply = app::oauth_exchange("gdrive", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body << ": " << reply.body;
    EXPECT_NE(reply.body.find(c.in_reply), std::string::npos) << c.body << ": " << reply.body;
    if (c.reaches_endpoint) ++requests;
    EXPECT_EQ(seen().size(), requests) << c.body;
  }
}

TEST_F(TokenExchange, NoReplyIsABadGateway) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    const char* in_reply;
  } cases[] = {
      {"nothing listens", [] { connect_to(testing_support::free_port()); }, "gave no reply"},
      // The system's authorities do not know the test's: verification is on, so nothing is sent.
      {"an untrusted certificate", [this] {
         ::unsetenv("CORVALTINE_CA_FILE");
         connect_to(port_);
       }, "gave no reply"},
  };
  for (const auto& c : cases) {
    c.arrange();
    const app::DriveReply reply = app::oauth_exchange("gdrive", "code=abc");
    EXPECT_EQ(reply.status, 502) << c.what << ": " << reply.body;
    EXPECT_NE(json::parse(reply.body).value("error", "").find(c.in_reply), std::string::npos) << c.what;
  }
  EXPECT_TRUE(seen().empty());
}

TEST_F(TokenExchange, ThroughTheServerWithItsTokenAndHostCheck) {
  const int port = testing_support::free_port();
  const std::string token = "0123456789abcdef0123456789abcdef";
  app::ConfigServer server(port, token, dir_ / "favorites.json", ::getuid());
  std::string error;
  ASSERT_TRUE(server.bind(error)) << error;
  std::thread thread([&] { server.listen(); });
  httplib::Client client("127.0.0.1", port);
  const std::string form = "code=abc&state=xyz";
  const std::string type = "application/x-www-form-urlencoded";

  auto res = client.Post("/oauth/authorize/box", {{app::kTokenHeader, token}}, form, type);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(json::parse(res->body)["access_token"], "at/api/oauth2/token");
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));

  res = client.Post("/oauth/authorize/box", form, type);  // no token
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
  res = client.Post("/oauth/authorize/box", {{app::kTokenHeader, token}, {"Host", "rebound.example:" + std::to_string(port)}},
                    form, type);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  res = client.Post("/oauth/authorize/onedrive", {{app::kTokenHeader, token}}, form, type);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(seen().size(), 1u);

  server.stop();
  thread.join();
}

// A code is good once: every exchange opens a connection of its own. On a cached one that the server was
// just closing, the request would be sent again, and the service would refuse the code the second time.
TEST(TokenExchangeConnection, EveryExchangeOpensAConnectionOfItsOwn) {
  fakes::FakeService fake({"www.googleapis.com"});
  fake.server().Post(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"access_token":"a","refresh_token":"r"})", "application/json");
  });
  fake.start();
  ::setenv("CORVALTINE_CONNECT_TO", fake.connect_to("www.googleapis.com").c_str(), 1);
  ::setenv("CORVALTINE_CA_FILE", fake.ca_file().c_str(), 1);
  reload_transport_overrides();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(app::oauth_exchange("gdrive", "code=c" + std::to_string(i)).status, 200);
  EXPECT_EQ(fake.requests().size(), 3u);
  EXPECT_EQ(fake.connection_count(), 3u);
  ::unsetenv("CORVALTINE_CONNECT_TO");
  ::unsetenv("CORVALTINE_CA_FILE");
  reload_transport_overrides();
}

}  // namespace
