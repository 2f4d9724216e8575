// Request authorization by kind: the headers each kind adds, the libcurl schemes against the fake
// (Basic, Digest, NTLM, Negotiate and the scheme learnt from the first reply), and the login loop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <functional>

#include "core/aws_sign.h"
#include "core/http_connection.h"
#include "fakes/http_fixture.h"
#include "platform/clock.h"
#include "support/capture_stdout.h"
#include "support/test_env.h"

namespace {

using http_test::HttpFixture;
using http_test::TestConnection;

TEST(AuthorizeRequest, TokenKinds) {
  struct Case {
    int32_t kind;
    std::map<std::string, std::string> before;
    std::map<std::string, std::string> after;
  };
  const std::vector<Case> cases = {
      {AUTH_OAUTH2, {}, {{"Authorization", "Bearer tok"}}},
      {AUTH_SWIFT_V1, {}, {{"X-Auth-Token", "swift-token"}}},
      {AUTH_KEYSTONE, {}, {{"X-Auth-Token", "swift-token"}}},
      {AUTH_HUBIC, {}, {{"X-Auth-Token", "swift-token"}}},
      {AUTH_B2, {}, {{"Authorization", "b2-token"}}},
      {AUTH_B2, {{"Authorization", "upload-url-token"}}, {{"Authorization", "upload-url-token"}}},
      {AUTH_BASIC, {}, {}},
      {AUTH_NONE, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    TestConnection conn(c.kind);
    conn.access_token = "tok";
    conn.auth_token = "swift-token";
    conn.b2_account = {{"authorizationToken", "b2-token"}};
    HTTPConnectionRequest r("https://h.example/p");
    r.headers = c.before;
    conn.authorize_request(r);
    EXPECT_EQ(r.headers, c.after);
  }
  TestConnection no_token(AUTH_OAUTH2);
  HTTPConnectionRequest r("https://h.example/p");
  no_token.authorize_request(r);
  EXPECT_TRUE(r.headers.empty());
}

TEST(AuthorizeRequest, InvalidKindThrows) {
  for (int32_t kind : {1, 2, 16, -1}) {
    TestConnection conn(kind);
    HTTPConnectionRequest r("https://h.example/p");
    EXPECT_THROW(conn.authorize_request(r), int) << kind;
    EXPECT_TRUE(r.headers.empty());
  }
}

TEST(AuthorizeRequest, AwsKindsLeaveOnlyTheirHeaders) {
  for (int32_t kind : {AUTH_AWS_V2, AUTH_AWS_V4, AUTH_AWS_V4_FIXED_REGION}) {
    SCOPED_TRACE(kind);
    TestConnection conn(kind);
    conn.aws_access_key = "AK";
    conn.aws_secret_key = "SK";
    HTTPConnectionRequest r("https://bucket.s3.example.com:9000/key");
    conn.authorize_request(r);
    EXPECT_FALSE(r.headers.contains("host"));
    EXPECT_FALSE(r.headers.contains("Accept"));
    EXPECT_TRUE(r.headers.contains("Authorization"));
    if (kind == AUTH_AWS_V2) {
      EXPECT_TRUE(r.headers.contains("Date"));
      EXPECT_TRUE(r.headers["Authorization"].starts_with("AWS AK:"));
    } else {
      EXPECT_TRUE(r.headers.contains("x-amz-date"));
      EXPECT_EQ(r.headers["x-amz-content-sha256"], "UNSIGNED-PAYLOAD");
      EXPECT_NE(r.headers["Authorization"].find("SignedHeaders=accept;host;x-amz-content-sha256;x-amz-date,"),
                std::string::npos);
    }
  }
}

TEST(AuthorizeRequest, V4SignsTheHeadersSentAndTheSessionToken) {
  TestConnection conn(AUTH_AWS_V4);
  conn.aws_access_key = "AK";
  conn.aws_secret_key = "SK";
  conn.aws_session_token = "session";
  HTTPConnectionRequest r("https://bucket.s3.amazonaws.com/key");
  r.headers["Range"] = "bytes=1048576-";
  conn.authorize_request(r);
  EXPECT_EQ(r.headers["x-amz-security-token"], "session");
  EXPECT_NE(r.headers["Authorization"].find(
                "SignedHeaders=accept;host;range;x-amz-content-sha256;x-amz-date;x-amz-security-token,"),
            std::string::npos);
}

TEST(AuthorizeRequest, V4RegionPrecedence) {
  struct Case {
    int32_t kind;
    const char* option;        // nullptr: no option
    const char* header;        // nullptr: no header
    const char* region;
  };
  const std::vector<Case> cases = {
      {AUTH_AWS_V4, nullptr, nullptr, "us-east-1"},
      {AUTH_AWS_V4, "", nullptr, "us-east-1"},
      {AUTH_AWS_V4, "eu-west-2", nullptr, "eu-west-2"},
      {AUTH_AWS_V4, "eu-west-2", "ap-south-1", "ap-south-1"},
      {AUTH_AWS_V4_FIXED_REGION, "eu-west-2", nullptr, "us-east-1"},
      {AUTH_AWS_V4_FIXED_REGION, "eu-west-2", "ap-south-1", "ap-south-1"},
  };
  for (const Case& c : cases) {
    TestConnection conn(c.kind);
    conn.aws_access_key = "AK";
    conn.aws_secret_key = "SK";
    if (c.option) conn.options["region"] = c.option;
    HTTPConnectionRequest r("https://b.s3.amazonaws.com/k");
    if (c.header) r.headers["x-amz-bucket-region"] = c.header;
    conn.authorize_request(r);
    EXPECT_NE(r.headers["Authorization"].find(std::string("/") + c.region + "/s3/aws4_request"), std::string::npos)
        << c.kind << " " << (c.option ? c.option : "-") << " " << (c.header ? c.header : "-");
    if (c.header) {
      EXPECT_EQ(r.headers["x-amz-bucket-region"], c.header);
    }
  }
}

TEST(AuthorizeRequest, KeyManagementServiceBranch) {
  TestConnection conn(AUTH_AWS_V4);
  conn.aws_access_key = "AK";
  conn.aws_secret_key = "SK";
  conn.aws_session_token = "not-sent-here";
  HTTPConnectionRequest r("https://kms.eu-west-1.amazonaws.com/");
  r.headers = {{"Accept", "application/json"}, {"x-amz-bucket-region", "eu-west-1"}};
  conn.authorize_request(r);
  EXPECT_EQ(r.headers["Accept"], "");
  EXPECT_FALSE(r.headers.contains("x-amz-bucket-region"));
  EXPECT_FALSE(r.headers.contains("x-amz-security-token"));
  EXPECT_EQ(r.headers["x-amz-content-sha256"], "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
  EXPECT_NE(r.headers["Authorization"].find("/eu-west-1/kms/aws4_request"), std::string::npos);
}

class HttpAuth : public HttpFixture {};

TEST_F(HttpAuth, BearerAndTokensReachTheServer) {
  TestConnection conn(AUTH_OAUTH2);
  conn.access_token = "abc";
  conn._perform(HTTPConnectionRequest(fake->url("/echo/bearer")));
  TestConnection swift(AUTH_KEYSTONE);
  swift.auth_token = "xyz";
  swift._perform(HTTPConnectionRequest(fake->url("/echo/swift")));
  auto log = fake->requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].header("Authorization"), "Bearer abc");
  EXPECT_EQ(log[1].header("X-Auth-Token"), "xyz");
}

TEST_F(HttpAuth, AwsSignedRequestOnTheWire) {
  TestConnection conn(AUTH_AWS_V4);
  conn.aws_access_key = "AK";
  conn.aws_secret_key = "SK";
  HTTPConnectionRequest r("https://api.example.test/bucket/key");
  r.method = "PUT";
  r.body = "data";
  EXPECT_EQ(conn._perform(r).code, 404);  // the fake has no such route; the request is what matters
  auto w = fake->requests().at(0);
  EXPECT_EQ(w.header("Host"), "api.example.test");
  EXPECT_EQ(w.headers.count("Host"), 1u);
  EXPECT_EQ(w.header("Accept"), "*/*");
  EXPECT_EQ(w.header("x-amz-content-sha256"), "UNSIGNED-PAYLOAD");
  EXPECT_TRUE(w.header("Authorization").starts_with("AWS4-HMAC-SHA256 Credential=AK/"));
  EXPECT_FALSE(w.has_header("Content-Type"));  // an empty content-type line was signed
}

TEST_F(HttpAuth, TokenReplacedWhileRequestsRunIsNeverTorn) {
  TestConnection conn(AUTH_OAUTH2);
  const std::vector<std::string> tokens = {std::string(40, 'a'), std::string(300, 'b'), std::string(7, 'c')};
  conn.access_token = tokens[0];
  std::atomic<bool> done{false};
  std::thread refresher([&] {
    for (size_t i = 0; !done; ++i) {
      std::lock_guard lock(conn.credentials_mutex);
      conn.access_token = tokens[i % tokens.size()];
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < 25; ++i) conn._perform(HTTPConnectionRequest(fake->url("/echo/token")));
    });
  }
  for (auto& w : workers) w.join();
  done = true;
  refresher.join();
  auto log = fake->requests();
  EXPECT_EQ(log.size(), 100u);
  for (const auto& r : log) {
    const std::string sent = r.header("Authorization");
    EXPECT_TRUE(sent == "Bearer " + tokens[0] || sent == "Bearer " + tokens[1] || sent == "Bearer " + tokens[2])
        << sent;
  }
}

struct SchemeCase {
  const char* name;
  int32_t kind;
  const char* path;
  int status;
  int32_t kind_after;
  const char* sent_prefix;  // beginning of the last Authorization header the server saw ("" none)
};

TEST_F(HttpAuth, LibcurlSchemes) {
  const std::vector<SchemeCase> cases = {
      {"basic", AUTH_BASIC, "/basic", 200, AUTH_BASIC, "Basic "},
      {"digest", AUTH_DIGEST, "/digest", 200, AUTH_DIGEST, "Digest "},
      {"any learns basic", AUTH_ANY, "/basic", 200, AUTH_BASIC, "Basic "},
      {"any learns digest, second header ignored", AUTH_ANY, "/digest", 200, AUTH_DIGEST, "Digest "},
      {"any learns ntlm", AUTH_ANY, "/ntlm", 401, AUTH_NTLM, "NTLM TlRMTVNT"},
      {"ntlm", AUTH_NTLM, "/ntlm", 401, AUTH_NTLM, "NTLM TlRMTVNT"},
      {"any learns negotiate", AUTH_ANY, "/negotiate", 401, AUTH_NEGOTIATE, ""},
      {"none sends nothing", AUTH_NONE, "/basic", 401, AUTH_NONE, ""},
      {"basic with a wrong password", AUTH_BASIC, "/basic", 401, AUTH_BASIC, "Basic "},
  };
  for (const SchemeCase& c : cases) {
    SCOPED_TRACE(c.name);
    fake->clear_requests();
    TestConnection conn(c.kind);
    conn.user = http_test::kUser;
    conn.password = std::string(c.name) == "basic with a wrong password" ? "nope" : http_test::kPassword;
    HTTPConnectionResponse resp = conn._perform(HTTPConnectionRequest(fake->url(c.path)));
    EXPECT_EQ(resp.code, c.status);
    EXPECT_EQ(conn.auth_type.load(), c.kind_after);
    auto log = fake->requests();
    ASSERT_FALSE(log.empty());
    const std::string sent = log.back().header("Authorization");
    if (*c.sent_prefix == '\0') {
      EXPECT_EQ(sent, "");
    } else {
      EXPECT_TRUE(sent.starts_with(c.sent_prefix)) << sent;
    }
  }
}

// Everything written on standard error while `body` runs.
std::string capture_stderr(const std::function<void()>& body) {
  testing_support::TempDir dir;
  const std::string path = dir / "stderr";
  std::fflush(stderr);
  const int saved = ::dup(2);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, 2);
  ::close(fd);
  body();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  return testing_support::read_file(path);
}

TEST_F(HttpAuth, NegotiateAndKeyManagementKeepCredentialsOutOfTheOutput) {
  TestConnection conn(AUTH_NEGOTIATE);
  conn.user = "secret-user";
  conn.password = "secret-password";
  std::string out;
  const std::string err = capture_stderr([&] {
    out = testing_support::capture_stdout(
        [&] { EXPECT_EQ(conn._perform(HTTPConnectionRequest(fake->url("/negotiate"))).code, 401); });
  });
  EXPECT_NE(out.find("doing negotiate"), std::string::npos);
  EXPECT_EQ(out.find("secret-password"), std::string::npos);
  EXPECT_EQ(err.find("secret-password"), std::string::npos);

  TestConnection kms(AUTH_AWS_V4);
  kms.aws_access_key = "AKSECRETKEYID";
  kms.aws_secret_key = "SK";
  TransportOverrides o;
  o.ca_file = fake->ca_file();
  o.connect_to = {fake->connect_to("kms.us-east-1.amazonaws.com")};
  set_transport_overrides(o);
  const std::string kms_err = capture_stderr([&] {
    HTTPConnectionRequest r("https://kms.us-east-1.amazonaws.com/");
    r.method = "POST";
    r.json_body = nlohmann::json::object();
    EXPECT_EQ(kms._perform(r).code, 404);
  });
  ASSERT_FALSE(fake->requests().empty());
  EXPECT_TRUE(fake->requests().back().header("Authorization").starts_with("AWS4-HMAC-SHA256 Credential=AKSECRETKEYID/"));
  EXPECT_EQ(kms_err.find("AKSECRETKEYID"), std::string::npos);
  EXPECT_EQ(kms_err.find("Authorization"), std::string::npos);
}

TEST(HttpConnectionDefaults, PrefixPathQuotaAndCacheLimits) {
  TestConnection conn;
  EXPECT_EQ(conn.prefix_path("/"), "/");
  EXPECT_EQ(conn.prefix_path("/a"), "/a");
  conn.path_prefix = "/backup";
  EXPECT_EQ(conn.prefix_path("/"), "/backup");
  EXPECT_EQ(conn.prefix_path("/a"), "/backup/a");
  EXPECT_EQ(conn.get_quota(), (std::pair<uint64_t, uint64_t>{10995116277760ULL, 10995116277760ULL}));
  EXPECT_EQ(conn.max_cache_filesize(), 5000000000);
  EXPECT_EQ(conn.max_cache_size(), 10000000000);
  conn.root_folder_id = "root-7";
  EXPECT_EQ(conn.root_id(), "root-7");
  EXPECT_EQ(conn.redirect_uri, "http://127.0.0.1:28080/oauth");
  EXPECT_TRUE(conn.can_rename());
  EXPECT_TRUE(conn.can_rename_folder());
}

TEST(EnsureAuthorization, SignatureKindsAuthorizeAtOnceAndRetriesBackOff) {
  platform::ManualClock clock;
  platform::set_clock(&clock);
  TestConnection conn(AUTH_AWS_V4, false);
  conn.proxy_queried = 1;
  conn.ensure_authorization();
  EXPECT_EQ(conn.authorized.load(), 1);
  EXPECT_TRUE(conn.started.load());
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::nanoseconds>{std::chrono::seconds(2)}));

  struct Failing : TestConnection {
    Failing() : TestConnection(AUTH_B2, false) { proxy_queried = 1; }
    void authorize_b2() override {
      ++calls;
      throw std::runtime_error("login refused");
    }
    int calls = 0;
  } failing;
  clock.clear_sleeps();
  EXPECT_THROW(failing.ensure_authorization(), std::runtime_error);
  EXPECT_EQ(failing.calls, 3);
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::nanoseconds>{std::chrono::seconds(1), std::chrono::seconds(2)}));
  EXPECT_EQ(failing.authorized.load(), 0);
  EXPECT_FALSE(failing.started.load());
  platform::set_clock(nullptr);
}

}  // namespace
