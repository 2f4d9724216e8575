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
// route), or a body that is not JSON.
//
// Thread-safe: the server answers on its own threads; the log and the faults may be read and changed
// from any thread while it runs.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <deque>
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
  enum Kind { status, cut, slow, non_json };
  Kind kind = status;
  std::string path_prefix = "/";
  int code = 500;             // for `status`
  std::string body;           // for `status`; a JSON error by default
  std::chrono::milliseconds delay{0};  // for `slow`
  int times = 1;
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
  std::deque<Fault> faults_;
};

}  // namespace fakes
