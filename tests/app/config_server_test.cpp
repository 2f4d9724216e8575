// The configuration web server over real HTTP on loopback: in process for its routes and checks, and as
// the real program ("--bramblesync --config") for start-up, the one-instance rule and the stop.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "app/config_server.h"
#include "app/oauth_exchange.h"
#include "platform/machine.h"
#include "support/as_nobody.h"
#include "support/background_process.h"
#include "support/run_process.h"
#include "support/test_env.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::TempDir;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

httplib::Headers with_token(httplib::Headers h = {}) {
  h.emplace(app::kTokenHeader, kToken);
  return h;
}

// A loopback connection to `port`; -1 when it cannot be made.
int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// Everything the server sends on `fd` until it closes the connection (waiting 10 s at most).
std::string read_until_closed(int fd) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + 10s;
  char buffer[4096];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

// The status of an answer as sent on the wire, or -1.
int status_of(const std::string& answer) {
  return answer.starts_with("HTTP/1.1 ") && answer.size() >= 12 ? std::stoi(answer.substr(9, 3)) : -1;
}

// Sends `head` (a request line and headers, ending in an empty line) and a body of `size` bytes in
// chunks of 64 KiB, from a thread of its own, while the answer is read; answers the answer.
std::string send_chunked(int port, const std::string& head, size_t size) {
  const int fd = connect_to(port);
  if (fd < 0) return "";
  std::thread sender([&] {
    std::string wire = head;
    for (size_t sent = 0; sent < size;) {
      const size_t n = std::min<size_t>(64 << 10, size - sent);
      char line[32];
      std::snprintf(line, sizeof line, "%zx\r\n", n);
      wire += line + std::string(n, '{') + "\r\n";
      sent += n;
      if (::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(wire.size())) return;
      wire.clear();
    }
    ::send(fd, "0\r\n\r\n", 5, MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
  });
  std::string answer = read_until_closed(fd);
  sender.join();
  ::close(fd);
  return answer;
}

// Runs curl as the user and group `uid` with no other groups; answers what it wrote. `answered`: every
// request gets an answer (else none does, and curl fails).
std::string curl_as(uid_t uid, const std::vector<std::string>& args, bool answered = true) {
  std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                                   "--clear-groups", "/usr/bin/curl", "-q", "--max-time", "20"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto run = testing_support::run_process(argv);
  if (answered) {
    EXPECT_EQ(run.exit_code, 0) << run.err;
  } else {
    EXPECT_NE(run.exit_code, 0) << run.out;
  }
  return run.out;
}

// Something another account holds (sockets, say) while the test goes on: `setup` runs as uid nobody in a
// forked child and answers 0 once it is in place; the child then holds it until `finish`, which runs
// `after` there and answers its result (or `setup`'s failure).
class HeldByNobody {
 public:
  HeldByNobody(std::function<int()> setup, std::function<int()> after = [] { return 0; }) {
    if (::pipe(ready_) != 0 || ::pipe(release_) != 0) return;
    thread_ = std::thread([this, setup = std::move(setup), after = std::move(after)] {
      result_ = testing_support::as_nobody("/", [&] {
        ::close(release_[1]);
        const int rc = setup();
        const char c = rc == 0 ? 'y' : 'n';
        if (::write(ready_[1], &c, 1) != 1 || rc != 0) return rc;
        char got;
        while (::read(release_[0], &got, 1) > 0) {
        }
        return after();
      });
    });
  }
  ~HeldByNobody() { finish(); }

  // True once `setup` succeeded (waits a minute at most).
  bool ready() {
    pollfd p{ready_[0], POLLIN, 0};
    char c = 'n';
    return ::poll(&p, 1, 60000) == 1 && ::read(ready_[0], &c, 1) == 1 && c == 'y';
  }
  int finish() {
    if (release_[1] >= 0) ::close(release_[1]);
    release_[1] = -1;
    if (thread_.joinable()) thread_.join();
    for (int fd : {ready_[0], ready_[1], release_[0]}) {
      if (fd >= 0) ::close(fd);
    }
    ready_[0] = ready_[1] = release_[0] = -1;
    return result_;
  }

 private:
  int ready_[2] = {-1, -1};
  int release_[2] = {-1, -1};
  std::thread thread_;
  int result_ = -1;
};

// A socket listening on 127.0.0.1:`port`, or -1.
int listen_on(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 8) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// A socket listening on the abstract unix name `name`, as any account may make one, or -1.
int listen_on_abstract(const std::string& name) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd, 8) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// The curl arguments for one request with this server's token, its status written as a line "@<status>".
std::vector<std::string> curl_request(int port, const std::string& method, const std::string& path,
                                      const std::string& body = "") {
  std::vector<std::string> args = {"-s", "-X", method, "-H", std::string(app::kTokenHeader) + ": " + kToken};
  if (!body.empty()) args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
  args.insert(args.end(), {"-w", "\n@%{http_code}\n", "http://127.0.0.1:" + std::to_string(port) + path});
  return args;
}

// The statuses curl wrote, in order.
std::vector<int> statuses(const std::string& out) {
  std::vector<int> found;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("@")) found.push_back(std::stoi(line.substr(1)));
  }
  return found;
}

class ConfigServerRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server_.bind(error)) << error;
    thread_ = std::thread([this] { server_.listen(); });
  }
  void TearDown() override {
    server_.stop();
    thread_.join();
  }

  httplib::Result send(const std::string& method, const std::string& path, const httplib::Headers& headers = {},
                       const std::string& body = "") {
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.headers = headers;
    req.body = body;
    if (!body.empty()) req.set_header("Content-Type", "application/json");
    return client_.send(req);
  }

  TempDir dir_;
  int port_ = testing_support::free_port();
  app::ConfigServer server_{port_, kToken, dir_ / "favorites.json", ::getuid()};
  std::thread thread_;
  httplib::Client client_{"127.0.0.1", port_};
};

TEST_F(ConfigServerRoutes, RouteTable) {
  struct Case {
    std::string method, path;
    int status;
    bool open_origin;    // "Access-Control-Allow-Origin: *"
    bool allow_methods;  // "Access-Control-Allow-Methods: GET,POST,PATCH,DELETE,PUT"
    std::string content_type;
  };
  const std::vector<Case> cases = {
      {"GET", "/", 200, false, false, "text/html"},
      {"GET", "/drives", 200, false, false, "text/html"},
      {"GET", "/oauth?code=abc&state=xyz", 200, false, false, "text/plain"},
      // The code exchanges answer tokens: no other origin may read them either.
      {"OPTIONS", "/oauth/authorize/gdrive", 200, false, true, ""},
      {"OPTIONS", "/oauth/authorize/onedrivebusiness", 200, false, true, ""},
      {"POST", "/oauth/authorize/gdrive", 400, false, false, "application/json"},  // an empty token request
      {"POST", "/oauth/authorize/onedrive", 404, false, false, ""},
      // No route opens itself to other origins.
      {"OPTIONS", "/api/settings", 200, false, true, ""},
      {"GET", "/api/settings", 200, false, false, "application/json"},
      // The drive routes hold passwords: no other origin may read them.
      {"OPTIONS", "/api/drives", 200, false, true, ""},
      {"OPTIONS", "/api/drives/abc", 200, false, true, ""},
      {"GET", "/api/drives", 200, false, false, "application/json"},
      {"GET", "/api/drives/abc", 404, false, false, "application/json"},
      {"DELETE", "/api/drives/abc", 404, false, false, "application/json"},
      {"PUT", "/api/drives/abc", 400, false, false, "application/json"},  // no action given
      {"OPTIONS", "/", 404, false, false, ""},
      {"OPTIONS", "/oauth/authorize/onedrive", 404, false, false, ""},
      {"GET", "/api/drives/", 404, false, false, ""},
      {"PATCH", "/api/drives/", 404, false, false, ""},
      {"DELETE", "/api/drives/", 404, false, false, ""},
      {"GET", "/nothing", 404, false, false, ""},
  };
  for (const auto& c : cases) {
    auto res = send(c.method, c.path, with_token());
    ASSERT_TRUE(res) << c.method << " " << c.path;
    EXPECT_EQ(res->status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), c.open_origin ? "*" : "")
        << c.method << " " << c.path;
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Methods"),
              c.allow_methods ? "GET,POST,PATCH,DELETE,PUT" : "")
        << c.method << " " << c.path;
    if (!c.content_type.empty()) {
      EXPECT_EQ(res->get_header_value("Content-Type"), c.content_type) << c.path;
    }
  }
}

TEST_F(ConfigServerRoutes, PagesLandingAndSettings) {
  auto root = client_.Get("/");
  auto drives = client_.Get("/drives");
  ASSERT_TRUE(root && drives);
  EXPECT_EQ(root->body, drives->body);
  // The page carries this start's token for its requests, and no one else's frame may hold it.
  EXPECT_NE(root->body.find(std::string("content=\"") + kToken + "\""), std::string::npos);
  EXPECT_EQ(root->body.find("{{API_TOKEN}}"), std::string::npos);
  // It carries the services' sign-in table, returning to this server's port.
  const std::string open_tag = "<script id=\"sign-in-services\" type=\"application/json\">";
  const size_t table_at = root->body.find(open_tag);
  ASSERT_NE(table_at, std::string::npos);
  const size_t table_from = table_at + open_tag.size();
  const json sign_in = json::parse(root->body.substr(table_from, root->body.find("</script>", table_from) - table_from));
  EXPECT_EQ(sign_in, app::oauth_sign_in_table(port_));
  EXPECT_EQ(sign_in["gdrive"]["redirect_uri"], "http://127.0.0.1:" + std::to_string(port_) + "/oauth");
  EXPECT_EQ(root->get_header_value("Content-Security-Policy"), "frame-ancestors 'none'");
  EXPECT_EQ(root->get_header_value("Cache-Control"), "no-store");

  auto landing = client_.Get("/oauth?code=4%2F0Ab&state=x");
  ASSERT_TRUE(landing);
  EXPECT_EQ(landing->body, "All set, please return to Corvaltine.");
  // A sign-in the service sent back with an error is not "all set".
  for (const auto& [query, text] : std::vector<std::pair<std::string, std::string>>{
           {"error=access_denied&error_description=The+user+denied+access&state=x", "The user denied access"},
           {"error=invalid_scope", "invalid_scope"}}) {
    landing = client_.Get("/oauth?" + query);
    ASSERT_TRUE(landing);
    EXPECT_EQ(landing->body, "The sign-in did not succeed (" + text + "); please return to Corvaltine.");
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "favorites.json"));

  auto settings = client_.Get("/api/settings");
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->body, "{\n  \"hostname\": " + json(platform::host_name()).dump() +
                                ",\n  \"version\": \"2023.4.1\"\n}");
}

TEST_F(ConfigServerRoutes, OnlyRequestsAddressedToThisServerAreServed) {
  const std::string p = std::to_string(port_);
  struct Case {
    std::string host;
    int status;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:" + p, 200},
      {"localhost:" + p, 200},
      {"evil.example:" + p, 403},  // a rebinding page names its own host
      {"127.0.0.1", 403},
      {"localhost:1", 403},
      {"127.0.0.1:" + p + ".evil.example", 403},
      {"", 403},
  };
  for (const auto& c : cases) {
    for (const std::string path : {"/", "/api/settings", "/api/drives"}) {
      auto res = send("GET", path, with_token({{"Host", c.host}}));
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, c.status) << c.host << " " << path;
      if (c.status == 403) {
        EXPECT_EQ(json::parse(res->body).at("error"), "This server answers only requests addressed to 127.0.0.1:" + p);
        EXPECT_EQ(res->body.find(kToken), std::string::npos);
      }
    }
  }
}

TEST_F(ConfigServerRoutes, DriveRoutesNeedTheTokenOfThisStart) {
  struct Case {
    std::string method, path;
  };
  const std::vector<Case> routes = {
      {"GET", "/api/drives"}, {"POST", "/api/drives"}, {"GET", "/api/drives/A"},
      {"PATCH", "/api/drives/A"}, {"DELETE", "/api/drives/A"}, {"PUT", "/api/drives/A"},
  };
  const std::vector<httplib::Headers> wrong = {
      {}, {{app::kTokenHeader, ""}}, {{app::kTokenHeader, "0123456789abcdef0123456789abcdeF"}},
      {{app::kTokenHeader, std::string(kToken) + "0"}}, {{"Cookie", std::string("token=") + kToken}}};
  testing_support::write_file(dir_ / "favorites.json", R"([{"id":"A","name":"One","password":"secret"}])");
  for (const auto& r : routes) {
    for (const auto& headers : wrong) {
      auto res = send(r.method, r.path, headers, R"({"name":"Two"})");
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 401) << r.method << " " << r.path;
      EXPECT_EQ(json::parse(res->body).at("error"), "The drive routes need this server's token; reload the page");
      EXPECT_EQ(res->body.find("secret"), std::string::npos);
    }
  }
  EXPECT_EQ(testing_support::read_file(dir_ / "favorites.json"), R"([{"id":"A","name":"One","password":"secret"}])");
}

TEST_F(ConfigServerRoutes, DrivesThroughHttp) {
  auto res = send("POST", "/api/drives", with_token(), R"({"name":"Work","type":"sftp","server":"h"})");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const std::string id = json::parse(res->body).at(0).at("id");

  res = send("GET", "/api/drives/" + id, with_token());
  ASSERT_TRUE(res);
  EXPECT_EQ(json::parse(res->body), json({{"id", id}, {"name", "Work"}, {"type", "sftp"}, {"server", "h"},
                                          {"serviceStatus", ""}}));
  // Answers are indented by one space per level.
  EXPECT_TRUE(res->body.starts_with("{\n \"id\": ")) << res->body;

  res = send("PATCH", "/api/drives/" + id, with_token(), R"({"name":"Work","type":"sftp","server":"h2"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(json::parse(res->body).at("server"), "h2");

  res = send("POST", "/api/drives", with_token(), R"({"name":"Work","port":"99999"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(json::parse(res->body),
            json({{"error", "The port must be a number from 1 to 65535"}, {"field", "port"}}));

  res = send("DELETE", "/api/drives/" + id, with_token());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(testing_support::read_file(dir_ / "favorites.json"), "null");

  // Bodies past what a drive entry needs are refused before they are read whole.
  res = send("POST", "/api/drives", with_token(), std::string(2 << 20, ' '));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
}

TEST_F(ConfigServerRoutes, OnlyTheServedUserGetsIn) {
  // Another local user, even one that knows the token, learns nothing and changes nothing: not the page,
  // not the list, not a service.
  const std::string stored = R"([{"id":"A","name":"One","password":"secret","mountpoint":"/"}])";
  testing_support::write_file(dir_ / "favorites.json", stored);
  const std::vector<std::vector<std::string>> every_route = {
      {"GET", "/"}, {"GET", "/drives"}, {"GET", "/oauth?code=a&state=b"}, {"OPTIONS", "/oauth/authorize/gdrive"},
      {"POST", "/oauth/authorize/gdrive", "code=a"}, {"OPTIONS", "/api/settings"}, {"GET", "/api/settings"},
      {"OPTIONS", "/api/drives"}, {"GET", "/api/drives"}, {"POST", "/api/drives", R"({"name":"Two"})"},
      {"GET", "/api/drives/A"}, {"PATCH", "/api/drives/A", R"({"name":"Two","id":"A"})"},
      {"PUT", "/api/drives/A", R"({"action":"mount"})"}, {"DELETE", "/api/drives/A"}, {"GET", "/nothing"},
  };
  std::vector<std::string> args;
  for (const auto& r : every_route) {
    if (!args.empty()) args.push_back("--next");
    const auto one = curl_request(port_, r[0], r[1], r.size() > 2 ? r[2] : "");
    args.insert(args.end(), one.begin(), one.end());
  }
  // Its connections are closed as they are accepted: no answer at all.
  const std::string out = curl_as(65534, args, false);
  EXPECT_EQ(statuses(out), std::vector<int>(every_route.size(), 0)) << out;
  EXPECT_EQ(out.find(kToken), std::string::npos);
  EXPECT_EQ(out.find("secret"), std::string::npos);
  EXPECT_EQ(testing_support::read_file(dir_ / "favorites.json"), stored);

  // A server serving that user lets it in, and root always; anybody else not.
  const int port = testing_support::free_port();
  app::ConfigServer theirs(port, kToken, dir_ / "favorites.json", 65534);
  std::string error;
  ASSERT_TRUE(theirs.bind(error)) << error;
  std::thread serving([&] { theirs.listen(); });
  const std::string page = curl_as(65534, curl_request(port, "GET", "/"));
  EXPECT_EQ(statuses(page), std::vector<int>{200});
  EXPECT_NE(page.find(kToken), std::string::npos);
  EXPECT_EQ(statuses(curl_as(65533, curl_request(port, "GET", "/api/drives"), false)), std::vector<int>{0});
  httplib::Client root("127.0.0.1", port);
  auto res = root.Get("/api/drives", with_token());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  theirs.stop();
  serving.join();
}

TEST_F(ConfigServerRoutes, BodiesInChunksAreHeldToTheLimit) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  const std::string token = std::string(app::kTokenHeader) + ": " + kToken + "\r\n";
  struct Case {
    std::string request_line;  // method and path
    bool with_token;
    size_t size;
    int status;
  };
  const std::vector<Case> cases = {
      // Far past the limit: refused while it is read, whatever the route, with the token or without.
      {"POST /api/drives", false, 3 << 20, 413},
      {"POST /api/drives", true, 3 << 20, 413},
      {"PATCH /api/drives/A", true, 3 << 20, 413},
      {"PUT /api/drives/A", true, 3 << 20, 413},
      {"POST /oauth/authorize/gdrive", false, 3 << 20, 413},
      {"POST /nothing", false, 3 << 20, 413},
      // A route that takes no body reads none: it answers, and the rest is dropped with the connection.
      {"GET /", false, 3 << 20, 200},
      {"GET /api/settings", true, 3 << 20, 200},
      {"DELETE /api/drives/A", true, 3 << 20, 404},
      // Just past it: refused once read.
      {"POST /api/drives", true, (1 << 20) + 1, 413},
      {"PUT /api/drives/A", true, (1 << 20) + 1, 413},
  };
  for (const auto& c : cases) {
    const std::string head = c.request_line + " HTTP/1.1\r\n" + host + (c.with_token ? token : "") +
                             "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string answer = send_chunked(port_, head, c.size);
    EXPECT_EQ(status_of(answer), c.status) << c.request_line << " " << c.size << ": " << answer.substr(0, 200);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "favorites.json"));

  // A body in chunks within the limit is taken as one with a length.
  const std::string entry = R"({"name":"Chunked"})";
  const std::string head = "POST /api/drives HTTP/1.1\r\n" + host + token +
                           "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
  const int fd = connect_to(port_);
  ASSERT_GE(fd, 0);
  char size_line[16];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", entry.size());
  const std::string wire = head + size_line + entry + "\r\n0\r\n\r\n";
  ASSERT_EQ(::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL), static_cast<ssize_t>(wire.size()));
  const std::string answer = read_until_closed(fd);
  ::close(fd);
  EXPECT_EQ(status_of(answer), 200) << answer;
  EXPECT_EQ(json::parse(testing_support::read_file(dir_ / "favorites.json")).at(0).at("name"), "Chunked");
}

TEST_F(ConfigServerRoutes, SlowClientsNeitherStallThePageNorStay) {
  // A dozen clients that send their headers a byte at a time: the page answers all the while.
  const std::string start = "GET /api/settings HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\nX-Slow: ";
  std::vector<int> slow;
  for (int i = 0; i < 12; ++i) {
    slow.push_back(connect_to(port_));
    ASSERT_GE(slow.back(), 0);
    ASSERT_EQ(::send(slow.back(), start.data(), start.size(), MSG_NOSIGNAL), static_cast<ssize_t>(start.size()));
  }
  std::atomic<bool> trickling = true;
  std::atomic<int> late = -1;
  std::thread trickle([&] {
    while (trickling) {
      for (int fd : slow) ::send(fd, "a", 1, MSG_NOSIGNAL);
      if (late >= 0) ::send(late, "a", 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(300ms);
    }
  });
  httplib::Client client("127.0.0.1", port_);
  client.set_connection_timeout(2s);
  client.set_read_timeout(2s);
  for (int i = 0; i < 3; ++i) {
    auto res = client.Get("/api/settings");
    EXPECT_TRUE(res) << "the page did not answer beside " << slow.size() << " slow clients";
    if (!res) break;
    EXPECT_EQ(res->status, 200);
  }

  // A client whose request does not arrive in time is answered so and dropped.
  server_.set_request_time_limit(500ms);
  const int fd = connect_to(port_);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::send(fd, start.data(), start.size(), MSG_NOSIGNAL), static_cast<ssize_t>(start.size()));
  late = fd;
  const std::string answer = read_until_closed(fd);
  EXPECT_EQ(status_of(answer), 408) << answer;
  trickling = false;
  trickle.join();
  ::close(fd);
  for (int s : slow) ::close(s);
}

TEST_F(ConfigServerRoutes, AnotherAccountsIdleConnectionsDoNotStallThePage) {
  // Another account opens many more connections than the server has threads and sends nothing on them.
  std::vector<int> held;
  HeldByNobody nobody(
      [&] {
        for (int i = 0; i < 500; ++i) {
          const int fd = connect_to(port_);
          if (fd < 0) return 1;
          held.push_back(fd);
        }
        return 0;
      },
      // Every one of them was closed without an answer.
      [&] {
        for (int fd : held) {
          char c;
          pollfd p{fd, POLLIN, 0};
          if (::poll(&p, 1, 60000) != 1) return 2;
          const ssize_t n = ::recv(fd, &c, 1, 0);
          if (n > 0) return 3;
        }
        return 0;
      });
  ASSERT_TRUE(nobody.ready()) << nobody.finish();
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(10s);
  for (int i = 0; i < 3; ++i) {
    auto res = client.Get("/api/settings");
    ASSERT_TRUE(res) << "the page did not answer beside another account's idle connections";
    EXPECT_EQ(res->status, 200);
  }
  EXPECT_EQ(nobody.finish(), 0);
}

TEST_F(ConfigServerRoutes, ARequestWithTwoDifferentLengthsIsRefused) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  // What the second length would take for a body is a request of its own.
  const std::string second = "GET /api/settings HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n";
  struct Case {
    std::string lengths;
    std::vector<int> statuses;  // the answers sent, in order
  };
  const std::vector<Case> cases = {
      {"Content-Length: 0\r\nContent-Length: " + std::to_string(second.size()) + "\r\n", {400}},
      {"Content-Length: " + std::to_string(second.size()) + "\r\nContent-Length: 0\r\n", {400}},
      {"Content-Length: 0\r\nContent-Length: 0\r\n", {200, 200}},
  };
  for (const auto& c : cases) {
    const int fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    const std::string wire = "GET /api/settings HTTP/1.1\r\n" + host + c.lengths + "\r\n" + second;
    ASSERT_EQ(::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL), static_cast<ssize_t>(wire.size()));
    const std::string answer = read_until_closed(fd);
    ::close(fd);
    std::vector<int> got;
    for (size_t at = answer.find("HTTP/1.1 "); at != std::string::npos; at = answer.find("HTTP/1.1 ", at + 1)) {
      got.push_back(status_of(answer.substr(at)));
    }
    EXPECT_EQ(got, c.statuses) << c.lengths << answer.substr(0, 300);
  }
}

TEST_F(ConfigServerRoutes, SeveralRangesGetTheWholeAnswer) {
  auto whole = client_.Get("/");
  ASSERT_TRUE(whole);
  std::string overlapping = "bytes=0-9";
  for (int i = 1; i < 1500; ++i) overlapping += ",0-9";
  struct Case {
    std::string range;
    int status;
    size_t size;  // of the body; 0: the whole page
  };
  const std::vector<Case> cases = {
      {"bytes=0-99", 206, 100},  // one range is served as asked
      {"bytes=0-9,20-29", 200, 0},
      {overlapping, 200, 0},
  };
  for (const auto& c : cases) {
    auto res = client_.Get("/", {{"Range", c.range}});
    ASSERT_TRUE(res) << c.range.substr(0, 40);
    EXPECT_EQ(res->status, c.status) << c.range.substr(0, 40);
    if (c.size == 0) {
      EXPECT_TRUE(res->body == whole->body) << c.range.substr(0, 40) << ": " << res->body.substr(0, 200);
    } else {
      EXPECT_TRUE(res->body == whole->body.substr(0, c.size)) << res->body.substr(0, 200);
    }
  }
}

TEST(ConfigPort, FromTheEnvironmentWhenItIsAPortNumber) {
  struct Case {
    const char* value;  // nullptr: unset
    int port;
  };
  const std::vector<Case> cases = {{nullptr, 28080}, {"", 28080},     {"28081", 28081}, {"1", 1},
                                   {"65535", 65535}, {"0", 28080},    {"65536", 28080}, {"-1", 28080},
                                   {"80x", 28080},   {"port", 28080}};
  for (const auto& c : cases) {
    if (c.value) ::setenv("CORVALTINE_CONFIG_PORT", c.value, 1);
    else ::unsetenv("CORVALTINE_CONFIG_PORT");
    EXPECT_EQ(app::config_port(), c.port) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("CORVALTINE_CONFIG_PORT");
}

// --- The real program ---

class ConfigProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // The browser is a script that notes every address it is asked to open.
    browser_ = dir_ / "browser";
    testing_support::write_file(browser_, "#!/bin/sh\necho \"$1\" >> \"" + (dir_ / "opened") + "\"\n");
    ::chmod(browser_.c_str(), 0755);
  }

  std::vector<std::string> env(int port) const {
    return {"CORVALTINE_CONFIG_PORT=" + std::to_string(port), "CORVALTINE_BROWSER=" + browser_,
            "CORVALTINE_SYSTEM_DIR=" + (dir_ / "system")};
  }

  std::vector<std::string> opened() const {
    std::vector<std::string> lines;
    std::istringstream in(testing_support::read_file(dir_ / "opened"));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  // Waits (bounded) until the server answers; the answer's status, or -1.
  static int wait_until_serving(int port, testing_support::BackgroundProcess& p) {
    httplib::Client client("127.0.0.1", port);
    for (int i = 0; i < 600; ++i) {
      if (auto res = client.Get("/api/settings")) return res->status;
      if (p.wait_exit(std::chrono::milliseconds(0)) != -2) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }

  // Waits (bounded) until the browser script has been asked `count` times.
  void wait_for_opened(size_t count) const {
    for (int i = 0; i < 600 && opened().size() < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  TempDir dir_;
  std::string browser_;
};

TEST_F(ConfigProcess, ServesOpensThePageAndStopsOnRequest) {
  const int port = testing_support::free_port();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  // "config" comes before the other named options.
  for (const std::vector<std::string>& args : {std::vector<std::string>{QORM_BINARY, "--bramblesync", "--config"},
                                              std::vector<std::string>{QORM_BINARY, "--bramblesync", "--config",
                                                                       "--list"}}) {
    std::filesystem::remove(dir_ / "opened");
    testing_support::BackgroundProcess first(args, env(port));
    ASSERT_EQ(wait_until_serving(port, first), 200) << first.output();
    wait_for_opened(1);
    EXPECT_EQ(opened(), std::vector<std::string>{url});

    // The drive list goes to the system profile's folder.
    httplib::Client client("127.0.0.1", port);
    auto page = client.Get("/");
    ASSERT_TRUE(page);
    const std::string meta = "name=\"corvaltine-token\" content=\"";
    const auto at = page->body.find(meta);
    ASSERT_NE(at, std::string::npos);
    const std::string token = page->body.substr(at + meta.size(), 32);
    auto added = client.Post("/api/drives", {{app::kTokenHeader, token}}, R"({"name":"Work"})", "application/json");
    ASSERT_TRUE(added);
    EXPECT_EQ(added->status, 200);
    EXPECT_EQ(json::parse(testing_support::read_file(dir_ / "system/favorites.json")).at(0).at("name"), "Work");
    std::filesystem::remove(dir_ / "system/favorites.json");

    // A second start only opens the page of the first, which goes on serving.
    testing_support::BackgroundProcess second({QORM_BINARY, "--bramblesync", "--config"}, env(port));
    EXPECT_EQ(second.wait_exit(std::chrono::seconds(60)), 0) << second.output();
    EXPECT_NE(second.output().find("The configuration server runs already; opening " + url), std::string::npos)
        << second.output();
    wait_for_opened(2);
    EXPECT_EQ(opened(), (std::vector<std::string>{url, url}));
    EXPECT_EQ(wait_until_serving(port, first), 200);

    EXPECT_EQ(first.stop(SIGTERM, std::chrono::seconds(30)), 0) << first.output();
  }
}

TEST_F(ConfigProcess, APageOfAnotherAccountIsNotOpened) {
  struct Case {
    const char* what;
    bool marker_by_nobody;  // else by this account
    bool port_by_nobody;
  };
  const std::vector<Case> cases = {
      {"marker and port", true, true},
      {"marker only", true, false},
      {"port only", false, true},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir_ / "opened");
    const int port = testing_support::free_port();
    const std::string marker = "CorvaltinePro:" + std::to_string(port);
    if (!c.marker_by_nobody) {
      std::string error;
      ASSERT_EQ(platform::claim_single_instance(marker, error), platform::InstanceClaim::claimed) << error;
    }
    HeldByNobody nobody([&] {
      if (c.marker_by_nobody && listen_on_abstract(marker) < 0) return 1;
      if (c.port_by_nobody && listen_on(port) < 0) return 2;
      return 0;
    });
    ASSERT_TRUE(nobody.ready()) << c.what << " " << nobody.finish();

    testing_support::BackgroundProcess p({QORM_BINARY, "--bramblesync", "--config"}, env(port));
    EXPECT_EQ(p.wait_exit(std::chrono::seconds(60)), 1) << c.what << p.output();
    EXPECT_NE(p.output().find("Another account holds the address of the configuration server"), std::string::npos)
        << c.what << p.output();
    EXPECT_EQ(p.output().find("runs already; opening"), std::string::npos) << c.what << p.output();
    EXPECT_TRUE(opened().empty()) << c.what;
    EXPECT_EQ(nobody.finish(), 0);
  }
}

TEST_F(ConfigProcess, SecretArgumentsAreBlankedForOtherAccounts) {
  const int port = testing_support::free_port();
  testing_support::BackgroundProcess p(
      {QORM_BINARY, "--bramblesync", "--config", "authorizationCode=4/0AbCdEfG", "password=hunter2"}, env(port));
  ASSERT_EQ(wait_until_serving(port, p), 200) << p.output();
  const std::string cmdline = "/proc/" + std::to_string(p.pid()) + "/cmdline";
  // Another account reads the process's arguments: their names are there, not their values.
  const int rc = testing_support::as_nobody("/", [&] {
    const std::string args = testing_support::read_file(cmdline);
    if (args.find("--config") == std::string::npos) return 2;
    if (args.find("authorizationCode=") == std::string::npos || args.find("password=") == std::string::npos) return 3;
    return args.find("4/0AbCdEfG") == std::string::npos && args.find("hunter2") == std::string::npos ? 0 : 1;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(p.stop(SIGTERM, std::chrono::seconds(30)), 0) << p.output();
}

TEST_F(ConfigProcess, APortInUseEndsTheStartWithAnError) {
  // Something else listens on the port already.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);

  testing_support::BackgroundProcess p({QORM_BINARY, "--bramblesync", "--config"}, env(port));
  EXPECT_EQ(p.wait_exit(std::chrono::seconds(60)), 1) << p.output();
  EXPECT_NE(p.output().find("The configuration server cannot start: cannot listen on 127.0.0.1:" +
                            std::to_string(port)),
            std::string::npos)
      << p.output();
  EXPECT_TRUE(opened().empty());
  ::close(fd);
}

}  // namespace
