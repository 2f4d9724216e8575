// The HTTP transport against the TLS fake service: what goes on the wire for each method and body kind,
// URLs and queries, replies, failures, the handle pool, the transport seam and TLS verification.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <thread>

#include "core/cache_fd.h"
#include "core/http_connection.h"
#include "core/network_state.h"
#include "fakes/http_fixture.h"
#include "fakes/scripted_parent.h"
#include "support/capture_stdout.h"
#include "support/test_env.h"

namespace {

using http_test::HttpFixture;
using http_test::TestConnection;
using testing_support::capture_stdout;

std::shared_ptr<CacheFD> memory_fd(const std::string& content) {
  auto fd = std::make_shared<CacheFD>();
  fd->set_memory_buffer(std::make_shared<const std::string>(content));
  fd->set_bytes_present(static_cast<int64_t>(content.size()));
  return fd;
}

class HttpTransport : public HttpFixture {
 protected:
  TestConnection conn;
};

struct WireCase {
  const char* name;
  const char* method;
  const char* body;         // request.body
  const char* stream;       // upload stream content, or nullptr
  int64_t content_length;   // with a stream
  const char* content_type;
  bool json;                // json_body {"a":"ü"}
  // Expected on the wire:
  const char* wire_method;
  const char* wire_body;
  const char* wire_content_type;  // "" = none
  const char* framing;            // "length", "chunked" or "none"
};

TEST_F(HttpTransport, EachMethodAndBodyKindOnTheWire) {
  const std::vector<WireCase> cases = {
      {"GET", "GET", "", nullptr, -1, "", false, "GET", "", "", "none"},
      {"POST with body", "POST", "a=1&b=2", nullptr, -1, "", false, "POST", "a=1&b=2", "", "length"},
      {"POST with typed body", "POST", "<x/>", nullptr, -1, "application/xml", false, "POST", "<x/>",
       "application/xml", "length"},
      {"PUT with body", "PUT", "hello", nullptr, -1, "text/plain", false, "PUT", "hello", "text/plain", "length"},
      {"PUT stream, known length", "PUT", "", "0123456789", 10, "application/octet-stream", false, "PUT",
       "0123456789", "application/octet-stream", "length"},
      {"PUT stream, unknown length", "PUT", "", "0123456789", -1, "", false, "PUT", "0123456789",
       "multipart/related;boundary=\"====ugJtyuuhLrKxfaiDew0fQHSqofPjhlz0Mckc\"", "chunked"},
      {"POST stream, known length", "POST", "", "abcdef", 6, "", false, "POST", "abcdef", "", "length"},
      {"POST stream, unknown length", "POST", "", "abcdef", -1, "text/plain", false, "POST", "abcdef", "text/plain",
       "chunked"},
      {"PUT without body", "PUT", "", nullptr, -1, "", false, "PUT", "", "", "length"},
      {"DELETE without body", "DELETE", "", nullptr, -1, "", false, "DELETE", "", "", "length"},
      {"PATCH with body", "PATCH", "{}", nullptr, -1, "application/json", false, "PATCH", "{}", "application/json",
       "length"},
      {"JSON body on GET", "GET", "", nullptr, -1, "", true, "POST", "{\"a\":\"\xc3\xbc\"}", "application/json",
       "length"},
  };
  for (const WireCase& c : cases) {
    SCOPED_TRACE(c.name);
    fake->clear_requests();
    HTTPConnectionRequest r(fake->url("/echo/wire"));
    r.method = c.method;
    r.body = c.body;
    r.content_type = c.content_type;
    if (c.json) r.json_body = {{"a", "\xc3\xbc"}};
    bool cancel = false;
    ReadStream stream("/file", &cancel);
    if (c.stream != nullptr) {
      stream.fd = memory_fd(c.stream);
      r.upload_stream = &stream;
      r.content_length = c.content_length;
    }
    HTTPConnectionResponse resp = conn._perform(r, 1);
    EXPECT_EQ(resp.code, 200);
    EXPECT_EQ(resp.ok, 1);
    EXPECT_EQ(resp.body, "ok");
    auto log = fake->requests();
    ASSERT_EQ(log.size(), 1u);
    const fakes::RecordedRequest& w = log[0];
    EXPECT_EQ(w.method, c.wire_method);
    EXPECT_EQ(w.body, c.wire_body);
    EXPECT_EQ(w.header("Content-Type"), c.wire_content_type);
    EXPECT_FALSE(w.has_header("Expect"));
    const bool length = w.has_header("Content-Length");
    const bool chunked = w.header("Transfer-Encoding") == "chunked";
    EXPECT_FALSE(length && chunked) << "both framings sent";
    if (std::string(c.framing) == "length") {
      EXPECT_TRUE(length);
      EXPECT_EQ(w.header("Content-Length"), std::to_string(std::string(c.wire_body).size()));
    } else if (std::string(c.framing) == "chunked") {
      EXPECT_TRUE(chunked);
    } else {
      EXPECT_FALSE(length || chunked);
    }
    if (c.json) {
      EXPECT_EQ(w.header("Accept"), "application/json");
      EXPECT_EQ(w.header("charsets"), "utf-8");
    }
  }
}

TEST_F(HttpTransport, HeadHasNoBody) {
  HTTPConnectionRequest r(fake->url("/status/200"));
  r.method = "HEAD";
  HTTPConnectionResponse resp = conn._perform(r);
  EXPECT_EQ(resp.code, 200);
  EXPECT_EQ(resp.body, "");
  EXPECT_EQ(fake->requests().at(0).method, "HEAD");
}

TEST_F(HttpTransport, QueryAndUrlEscaping) {
  struct Case {
    std::string path;
    std::map<std::string, std::string> query;
    std::string target;
  };
  const std::vector<Case> cases = {
      {"/echo/q", {{"path", "a/b&c d"}}, "/echo/q?path=a/b%26c%20d"},
      {"/echo/q", {{"uploads", ""}}, "/echo/q?uploads"},
      {"/echo/q", {{"b", "2"}, {"a", "1"}, {"flag", ""}}, "/echo/q?a=1&b=2&flag"},
      {"/echo/x#y", {}, "/echo/x%23y"},
  };
  for (const Case& c : cases) {
    fake->clear_requests();
    HTTPConnectionRequest r(fake->url(c.path));
    r.query = c.query;
    EXPECT_EQ(conn._perform(r).code, 200);
    EXPECT_EQ(fake->requests().at(0).target, c.target);
  }
}

TEST_F(HttpTransport, ReplyHeadersFirstOccurrenceWins) {
  HTTPConnectionResponse resp = conn._perform(HTTPConnectionRequest(fake->url("/headers")));
  EXPECT_EQ(resp.headers["X-Twice"], "first");
  EXPECT_EQ(resp.headers["X-Spaced"], "padded");
  EXPECT_FALSE(resp.headers.contains("x-twice"));
}

TEST_F(HttpTransport, StatusesMapToResults) {
  struct Case {
    int status;
    int ok;
    int32_t result;
  };
  const std::vector<Case> cases = {{200, 1, RESULT_SUCCESS},     {204, 1, RESULT_SUCCESS},
                                   {201, 1, RESULT_SUCCESS},     {302, 0, RESULT_FAILURE},
                                   {400, 0, RESULT_FAILURE},     {401, 0, RESULT_FAILURE},
                                   {403, 0, RESULT_FORBIDDEN},   {404, 0, RESULT_NOT_FOUND},
                                   {409, 0, RESULT_CONFLICT},    {412, 0, RESULT_CONFLICT},
                                   {423, 0, RESULT_LOCKED},      {429, 0, RESULT_RATE_LIMITED},
                                   {500, 0, RESULT_SERVER_ERROR}, {503, 0, RESULT_SERVER_ERROR}};
  for (const Case& c : cases) {
    HTTPConnectionResponse resp = conn._perform(HTTPConnectionRequest(fake->url("/status/" + std::to_string(c.status))));
    EXPECT_EQ(resp.code, c.status);
    EXPECT_EQ(resp.ok, c.ok) << c.status;
    EXPECT_EQ(ConnectionResult(resp.code).code, c.result) << c.status;
  }
}

TEST_F(HttpTransport, LogLines) {
  HTTPConnectionResponse fail;
  const std::string out = capture_stdout([&] {
    fail = conn._perform(HTTPConnectionRequest(fake->url("/status/500")));
    conn._perform(HTTPConnectionRequest(fake->url("/status/201")));
  });
  EXPECT_EQ(fail.code, 500);
  EXPECT_EQ(fail.body, R"({"status":500,"say":"hi"})");
  EXPECT_NE(out.find("error: { url: " + fake->url("/status/500") + ", code: 500, body: {\\\"status\\\":500"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("SUCCESS - request at:" + fake->url("/status/201") + " (201) GET"), std::string::npos) << out;
  EXPECT_NE(out.find("code: 500, body: {\\\"status\\\":500,\\\"say\\\":\\\"hi\\\"}, status: HTTP/1.1 500 Internal Server Error}"),
            std::string::npos)
      << out;

  // A server's error page is a whole HTML document: the log keeps its first line and the status line.
  fake->add_fault({fakes::Fault::status, "/page", 507, "<!DOCTYPE HTML>\n<html><head>\n<title>507</title>\n", {}, 1});
  const std::string page = capture_stdout([&] { conn._perform(HTTPConnectionRequest(fake->url("/page"))); });
  EXPECT_NE(page.find("code: 507, body: <!DOCTYPE HTML> ..., status: HTTP/1.1 507 Insufficient Storage}"),
            std::string::npos)
      << page;
  EXPECT_EQ(page.find("<title>"), std::string::npos) << page;
}

TEST_F(HttpTransport, InjectedFaults) {
  fake->add_fault({fakes::Fault::status, "/echo", 429, "", {}, 1});
  EXPECT_EQ(conn._perform(HTTPConnectionRequest(fake->url("/echo/a"))).code, 429);
  fake->add_fault({fakes::Fault::cut, "/echo", 0, "", {}, 1});
  HTTPConnectionResponse cut = conn._perform(HTTPConnectionRequest(fake->url("/echo/a")));
  EXPECT_EQ(cut.code, 600);
  EXPECT_EQ(cut.ok, 0);
  fake->add_fault({fakes::Fault::non_json, "/echo", 0, "", {}, 1});
  HTTPConnectionResponse html = conn._perform(HTTPConnectionRequest(fake->url("/echo/a")));
  EXPECT_EQ(html.code, 200);
  EXPECT_FALSE(nlohmann::json::accept(html.body));
  fake->add_fault({fakes::Fault::slow, "/echo", 0, "", std::chrono::milliseconds(200), 1});
  EXPECT_EQ(conn._perform(HTTPConnectionRequest(fake->url("/echo/a"))).body, "ok");
  EXPECT_EQ(conn._perform(HTTPConnectionRequest(fake->url("/echo/a"))).code, 200);
}

// A reply kept in memory that runs past the bound or stalls fails its call with what went wrong; a
// refusal keeps its status and the first bytes of its body. Replies within the bounds, and a HEAD of
// something larger, are untouched, and the connection serves the next request.
TEST_F(HttpTransport, RepliesKeptInMemoryAreBounded) {
  http_test::ScopedReplyLimits limits(http_test::small_reply_limits());
  constexpr int64_t kEndless = 16 << 20;
  auto endless = [&](int code, int64_t announced) {
    fakes::Fault f;
    f.kind = fakes::Fault::endless;
    f.path_prefix = "/echo";
    f.code = code;
    f.size = kEndless;
    f.announced = announced;
    return f;
  };
  auto stall = [](int code) {
    fakes::Fault f;
    f.kind = fakes::Fault::stall;
    f.path_prefix = "/echo";
    f.code = code;
    f.body = "<?xml version=\"1.0\"?><multistatus";
    f.delay = std::chrono::seconds(20);
    return f;
  };
  struct Case {
    const char* name;
    std::optional<fakes::Fault> fault;
    const char* method;
    const char* path;
    int code;
    int curl_code;
    size_t body;  // at most, and exactly for a reply that arrived whole
  };
  const std::vector<Case> cases = {
      {"endless listing", endless(207, -1), "GET", "/echo/a", 600, CURLE_FILESIZE_EXCEEDED, 0},
      {"announced longer than the bound", endless(200, 1LL << 40), "GET", "/echo/a", 600, CURLE_FILESIZE_EXCEEDED, 0},
      {"endless refusal", endless(500, -1), "GET", "/echo/a", 500, 0, 1024},
      {"stalled reply", stall(207), "GET", "/echo/a", 600, CURLE_OPERATION_TIMEDOUT, 33},
      {"stalled refusal", stall(503), "GET", "/echo/a", 600, CURLE_OPERATION_TIMEDOUT, 33},
      {"within the bound", std::nullopt, "GET", "/big/1000000", 200, 0, 1000000},
      {"a refusal within the bound", std::nullopt, "GET", "/status/404", 404, 0, 25},
      {"HEAD of something larger", std::nullopt, "HEAD", "/big/16777216", 200, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fault) fake->add_fault(*c.fault);
    HTTPConnectionRequest r(fake->url(c.path));
    r.method = c.method;
    const HTTPConnectionResponse resp = conn._perform(r);
    EXPECT_EQ(resp.code, c.code);
    EXPECT_EQ(resp.curl_code, c.curl_code);
    EXPECT_LE(resp.body.size(), c.body);
    if (resp.code != 600) {
      EXPECT_EQ(resp.body.size(), c.body);
    }
    EXPECT_EQ(conn._perform(HTTPConnectionRequest(fake->url("/echo/a"))).code, 200);
  }
}

TEST_F(HttpTransport, UnreachableHostTakesTheDriveOffline) {
  const int closed = testing_support::free_port();
  HTTPConnectionResponse resp =
      conn._perform(HTTPConnectionRequest("http://127.0.0.1:" + std::to_string(closed) + "/x"));
  EXPECT_EQ(resp.code, 600);
  EXPECT_EQ(resp.ok, 0);
  EXPECT_EQ(network_online.load(), 0);
  conn._perform(HTTPConnectionRequest(fake->url("/status/404")));
  EXPECT_EQ(network_online.load(), 1);
}

TEST_F(HttpTransport, ProductionHostReachesTheFakeWithItsOwnNameAndCertificate) {
  HTTPConnectionResponse resp = conn._perform(HTTPConnectionRequest("https://api.example.test/echo/named"));
  EXPECT_EQ(resp.code, 200);
  EXPECT_EQ(fake->requests().at(0).header("Host"), "api.example.test");
}

TEST_F(HttpTransport, TlsVerificationStaysOn) {
  // Without the test CA the fake's certificate is not trusted.
  TransportOverrides no_ca;
  no_ca.connect_to = {fake->connect_to("api.example.test")};
  set_transport_overrides(no_ca);
  EXPECT_EQ(conn._perform(HTTPConnectionRequest(fake->url("/echo/x"))).code, 600);
  // With it, a name the certificate does not hold is refused all the same.
  TransportOverrides ca;
  ca.ca_file = fake->ca_file();
  ca.connect_to = {fake->connect_to("other.example.test")};
  set_transport_overrides(ca);
  EXPECT_EQ(conn._perform(HTTPConnectionRequest("https://other.example.test/echo/x")).code, 600);
  EXPECT_TRUE(fake->requests().empty());
}

TEST_F(HttpTransport, UserAgentOfTheBusinessOneDriveTypes) {
  struct Case {
    const char* type;
    int interactive;
    const char* agent;  // "" = libcurl sends none
  };
  const std::vector<Case> cases = {{"sharepoint", 0, "ISV|Corvaltine|Corvaltine/6.2.0"},
                                   {"onedrivebusiness", 1, "ISV|Corvaltine|Corvaltine/6.2.0|Interactive"},
                                   {"onedrive", 1, ""},
                                   {"webdav", 0, ""}};
  for (const Case& c : cases) {
    fake->clear_requests();
    TestConnection typed;
    typed.options["type"] = c.type;
    EXPECT_EQ(typed._perform(HTTPConnectionRequest(fake->url("/echo/ua")), 1, c.interactive).code, 200);
    EXPECT_EQ(fake->requests().at(0).header("User-Agent"), c.agent) << c.type;
  }
}

TEST(HttpProxy, RequestsGoThroughTheProxyOption) {
  fakes::FakeService proxy({}, /*tls=*/false);
  proxy.server().Get(".*", [](const httplib::Request&, httplib::Response& res) { res.set_content("via proxy", "text/plain"); });
  proxy.start();
  TestConnection conn;
  conn.options["proxy"] = proxy.url("");
  std::string out;
  HTTPConnectionResponse resp;
  out = capture_stdout([&] { resp = conn._perform(HTTPConnectionRequest("http://files.example.test/a/b.txt")); });
  EXPECT_EQ(resp.code, 200);
  EXPECT_EQ(resp.body, "via proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "http://files.example.test/a/b.txt");
  EXPECT_NE(out.find("Using proxy: " + proxy.url("")), std::string::npos);
}

TEST(TransportOverrides, OnlyLoopbackTargetsAreTaken) {
  TransportOverrides o = parse_transport_overrides(
      "a.example:443:127.0.0.1:8443,b.example:443:10.0.0.1:443,c.example:443:[::1]:9000,,"
      "d.example:80:localhost:81,e.example:443:example.org:443",
      "/tmp/ca.pem");
  EXPECT_EQ(o.connect_to, (std::vector<std::string>{"a.example:443:127.0.0.1:8443", "c.example:443:[::1]:9000",
                                                    "d.example:80:localhost:81"}));
  EXPECT_EQ(o.ca_file, "/tmp/ca.pem");
  EXPECT_TRUE(parse_transport_overrides(nullptr, nullptr).connect_to.empty());
}

TEST_F(HttpTransport, ManySmallRequestsShareOneConnection) {
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(conn._perform(HTTPConnectionRequest(fake->url("/echo/reuse"))).code, 200);
  }
  EXPECT_EQ(fake->connection_count(), 1u);
}

TEST_F(HttpTransport, ConnectionTheServerClosedWhileIdleIsReplaced) {
  ASSERT_EQ(conn._perform(HTTPConnectionRequest(fake->url("/echo/idle"))).code, 200);
  // The fake drops connections idle for a second.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  for (const char* method : {"GET", "PUT", "DELETE"}) {
    HTTPConnectionRequest r(fake->url("/echo/idle"));
    r.method = method;
    EXPECT_EQ(conn._perform(r).code, 200) << method;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  }
  EXPECT_EQ(fake->requests().size(), 4u);
}

TEST_F(HttpTransport, ConcurrentRequestsEachGetTheirOwnReply) {
  const std::vector<int> statuses = {200, 201, 202, 203, 404, 409, 429, 500};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < statuses.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        const int status = statuses[(t + static_cast<size_t>(i)) % statuses.size()];
        HTTPConnectionResponse resp = conn._perform(HTTPConnectionRequest(fake->url("/status/" + std::to_string(status))));
        if (resp.code != status || resp.body.find(std::to_string(status)) == std::string::npos) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(fake->requests().size(), statuses.size() * 25);
}

TEST(HandlePool, TakesTheOldestAndNeverTheLast) {
  {
    // Whatever earlier tests left, the pool holds at least two idle handles after these go back.
    HTTPConnectionRequest x, y;
  }
  // Take all but the last one.
  std::vector<std::unique_ptr<HTTPConnectionRequest>> held;
  while (curl_handle_pool::idle_count() > 1) held.push_back(std::make_unique<HTTPConnectionRequest>());
  ASSERT_EQ(curl_handle_pool::idle_count(), 1u);
  CURL* last = curl_handle_pool::idle_handles().front();
  HTTPConnectionRequest a, b;
  EXPECT_NE(a.handle(), last);
  EXPECT_NE(b.handle(), last);
  EXPECT_NE(a.handle(), b.handle());
  CURL* first_back = a.handle();
  a.lease->release();
  b.lease->release();
  EXPECT_EQ(curl_handle_pool::idle_handles().front(), last);
  HTTPConnectionRequest c;  // three idle: takes the oldest
  EXPECT_EQ(c.handle(), last);
  HTTPConnectionRequest d;
  EXPECT_EQ(d.handle(), first_back);
}

TEST(HandlePool, CopiesShareOneHandleAndGiveItBackOnce) {
  const size_t before = curl_handle_pool::idle_count();
  {
    HTTPConnectionRequest r("http://127.0.0.1/");
    HTTPConnectionRequest copy = r;
    EXPECT_EQ(copy.handle(), r.handle());
    copy.lease->release();
    EXPECT_EQ(r.handle(), nullptr);
  }
  EXPECT_LE(curl_handle_pool::idle_count(), before + 1);
  HTTPConnectionResponse fresh;
  EXPECT_EQ(fresh.code, 200);
  EXPECT_EQ(fresh.ok, 0);
  EXPECT_TRUE(fresh.body.empty());
  EXPECT_TRUE(fresh.headers.empty());
}

TEST(HandlePool, RefusedAuthorizationReturnsTheHandle) {
  TestConnection conn(AUTH_SWIFT_V1, false);  // a kind that never logs in
  conn.proxy_queried = 1;
  HTTPConnectionRequest r("http://127.0.0.1:1/never");
  CURL* h = r.handle();
  HTTPConnectionResponse resp = conn._perform(r);
  EXPECT_EQ(resp.code, 401);
  EXPECT_EQ(resp.ok, 0);
  const auto idle = curl_handle_pool::idle_handles();
  EXPECT_NE(std::find(idle.begin(), idle.end(), h), idle.end());
}

TEST_F(HttpTransport, UploadProgressReachesTheShell) {
  fakes::ScriptedParent parent;
  bool cancel = false;
  ReadStream stream("/docs/file.bin", &cancel);
  stream.fd = memory_fd(std::string(1 << 20, 'p'));
  HTTPConnectionRequest r(fake->url("/echo/upload"));
  r.method = "PUT";
  r.upload_stream = &stream;
  r.content_length = 1 << 20;
  EXPECT_EQ(conn._perform(r).code, 200);
  EXPECT_GT(stream.last_progress, 0);
}

// A scripted FTP control connection that refuses TLS and every login: the two failures that end a
// drive while it starts, and only then.
class RefusingFtpServer {
 public:
  RefusingFtpServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([this] { serve(); });
  }
  ~RefusingFtpServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      say(c, "220 ready");
      std::string buffer;
      char chunk[256];
      ssize_t n;
      while ((n = ::read(c, chunk, sizeof chunk)) > 0) {
        buffer.append(chunk, static_cast<size_t>(n));
        size_t eol;
        while ((eol = buffer.find("\r\n")) != std::string::npos) {
          const std::string line = buffer.substr(0, eol);
          buffer.erase(0, eol + 2);
          if (line.starts_with("AUTH")) say(c, "534 no TLS here");
          else if (line.starts_with("USER")) say(c, "331 password please");
          else if (line.starts_with("PASS")) say(c, "530 Login incorrect");
          else if (line.starts_with("QUIT")) say(c, "221 bye");
          else say(c, "500 what");
        }
      }
      ::close(c);
    }
  }
  static void say(int c, const std::string& line) {
    const std::string out = line + "\r\n";
    (void)!::write(c, out.data(), out.size());
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(ConnectFailures, EndTheProcessOnlyWhileTheDriveStarts) {
  RefusingFtpServer server;
  struct Case {
    const char* tls_mode;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"ENC_REQ", "CORVALTINE_CONNECT_FAILURE:This server doesn't support TLS/SSL connections"},
      {"", "CORVALTINE_CONNECT_FAILURE:Invalid credentials"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    fakes::ScriptedParent parent;
    std::vector<int> exits;
    set_start_failure_exit([&](int code) { exits.push_back(code); });
    for (bool started : {false, true}) {
      TestConnection conn(AUTH_NONE);
      conn.started = started;
      conn.user = "bob";
      conn.password = "wrong";
      conn.ftp_tls_mode = c.tls_mode;
      HTTPConnectionRequest r("ftp://127.0.0.1:" + std::to_string(server.port()) + "/");
      r.method = "FTP";
      r.custom_command = "NLST";
      HTTPConnectionResponse resp = conn._perform(r, 0);
      EXPECT_EQ(resp.code, 600);
      EXPECT_EQ(resp.ok, 0);
    }
    set_start_failure_exit({});
    EXPECT_EQ(exits, std::vector<int>{0});  // once: the drive that had not started
    auto lines = parent.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), c.line), 1);
  }
}

}  // namespace
