// The core every fake HTTP service builds on: a cpp-httplib server on a free loopback port (TLS by
// default, with a certificate from a test CA for any host names the fake stands in for), a log of every
// request it received, and faults injected on demand.
//
// A fake adds its service's routes on `server()` before `start()`. Clients reach it either directly
// (`url()`) or under a production host name through the transport seam: `connect_to(host)` is an entry
// for CORVALTINE_CONNECT_TO, and `ca_file()` the CA to trust (CORVALTINE_CA_FILE).
//
// Faults apply, in the order they were added, to the next requests whose path begins with their prefix:
// a status with a body, a connection cut in the middle of the reply, a slow reply (then the normal
// route), a body that is not JSON, a body without end, or a reply that stalls after its first bytes.
//
// Thread-safe: the server answers on its own threads; the log and the faults may be read and changed
// from any thread while it runs.
#pragma once

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {
class TempDir;
}

namespace fakes {

// The process's test certificate authority, created on first use in a private temporary folder.
const std::string& test_ca_file();
// Writes "server.pem" and "server.key" into `dir`: a certificate from the test CA for `hosts`, "localhost"
// and 127.0.0.1.
void make_server_certificate(const std::string& dir, const std::vector<std::string>& hosts);

// Answers a read that may carry a Range header: the server library cuts one range itself from the whole
// content (206 with Content-Range) whenever the request asks for one, so the whole content goes in and no
// status is set here. False, with nothing set, when the range begins past the end: the fake answers its
// service's 416.
bool send_whole_for_range(const httplib::Request& req, httplib::Response& res, const std::string& content,
                          const std::string& type);

struct RecordedRequest {
  std::string method;
  std::string path;    // without the query
  std::string target;  // as sent on the request line (path and query, still escaped)
  std::string body;
  httplib::Headers headers;  // case-insensitive multimap
  int remote_port = 0;       // tells connections apart
  int status = 0;            // what the fake answered

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has_header(const std::string& name) const { return headers.find(name) != headers.end(); }
};

struct Fault {
  // `endless`: `code` with a body of `size` bytes (as good as endless to a client with a smaller bound),
  // chunked or, with `announced` set, under that Content-Length. `stall`: `code` with `body`, then
  // nothing until `delay` has passed (or the service stops), then the connection is cut.
  enum Kind { status, cut, slow, non_json, endless, stall };
  Kind kind = status;
  std::string path_prefix = "/";
  int code = 500;             // for `status`, `endless` and `stall`
  std::string body;           // for `status`; a JSON error by default. For `stall`, what comes first
  std::chrono::milliseconds delay{0};  // for `slow` and `stall`
  int times = 1;
  int64_t size = 1LL << 30;   // for `endless`
  int64_t announced = -1;     // for `endless`
};

// A canned reply to the next `times` requests whose path begins with `path` (and whose method is
// `method`, when set).
struct ScriptedReply {
  std::string path;
  std::string method;
  int status = 500;
  std::string body;
  std::string content_type = "application/json";
  std::map<std::string, std::string> headers;
  int times = 1;
};

// Answers `req` with the first of `replies` that matches it and counts that one down; false when none
// matches. The caller holds the lock guarding `replies`.
bool answer_scripted(std::vector<ScriptedReply>& replies, const httplib::Request& req, httplib::Response& res);

// Answers `body` as JSON with `status`.
void send_json(httplib::Response& res, const nlohmann::json& body, int status = 200);

// Answers `body` as JSON; the status stays as it is.
void reply(httplib::Response& res, const nlohmann::json& body);

// The parameter `name` of `req` (query or form), "" when it has none.
std::string param(const httplib::Request& req, const std::string& name);

// The SHA-1 of `data`, as hex digits.
std::string sha1_hex(const std::string& data);

// Whether `req` carries "Authorization: Bearer T" with T one of `tokens`.
bool bearer_accepted(const httplib::Request& req, const std::set<std::string>& tokens);

// The OAuth2 side a service fake shares: the access tokens its API accepts and the refresh grant of its
// token endpoint. Fakes derive from it and guard their own state with its `mutex_` too.
class OAuthTokens {
 public:
  // Accepts "<prefix>-test-token" and the refresh token "<prefix>-refresh-token" until told otherwise; the
  // tokens it issues are "<prefix>-access-N" and "<prefix>-refresh-N".
  explicit OAuthTokens(std::string prefix);

  // Access tokens the API accepts; the token endpoint adds the ones it issues.
  void add_token(const std::string& token);
  void revoke_tokens();
  // The refresh token the token endpoint accepts (it answers 400 "invalid_grant" to any other).
  void set_refresh_token(const std::string& token);
  int token_requests() const;

 protected:
  // Whether `req` carries an accepted bearer token. The caller holds `mutex_`.
  bool accepts_locked(const httplib::Request& req) const { return bearer_accepted(req, tokens_); }
  // Answers a refresh-token grant: new access and refresh tokens when the refresh token is the current one
  // and `client_ok` accepts the client's credentials, else 400 "invalid_grant" with `refusal`. Takes `mutex_`.
  void answer_refresh_grant(const httplib::Request& req, httplib::Response& res,
                            const std::function<bool(const httplib::Request&)>& client_ok,
                            const std::string& refusal = "Invalid refresh token");

  mutable std::mutex mutex_;

 private:
  const std::string prefix_;
  std::set<std::string> tokens_;
  std::string refresh_token_;
  int token_requests_ = 0;
};

class FakeService {
 public:
  // `hosts`: names the certificate is valid for besides "localhost" and 127.0.0.1.
  explicit FakeService(std::vector<std::string> hosts = {}, bool tls = true);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  httplib::Server& server() { return *server_; }
  // Binds 127.0.0.1 on a free port and serves on a thread of its own.
  void start();
  void stop();

  int port() const { return port_; }
  bool tls() const { return tls_; }
  // "https://localhost:PORT" + path (or http).
  std::string url(const std::string& path = "/") const;
  // "HOST:PORT:127.0.0.1:OUR-PORT": sends `host`:`port` here.
  std::string connect_to(const std::string& host, int port = 443) const;
  const std::string& ca_file() const { return test_ca_file(); }

  std::vector<RecordedRequest> requests() const;
  void clear_requests();
  // Off: the log keeps requests without their bodies (benchmarks moving gigabytes).
  void set_record_bodies(bool on) { record_bodies_ = on; }
  // Number of distinct client connections seen in the log.
  size_t connection_count() const;

  void add_fault(Fault fault);
  void clear_faults();

 private:
  httplib::Server::HandlerResponse apply_fault(const httplib::Request& req, httplib::Response& res);

  bool tls_;
  std::unique_ptr<testing_support::TempDir> cert_dir_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> log_;
  std::atomic<bool> record_bodies_{true};
  std::atomic<bool> stopping_{false};  // ends the replies of `endless` and `stall` faults
  std::deque<Fault> faults_;
};

}  // namespace fakes
