#include "fakes/fake_service.h"

#include <stdexcept>

#include "core/sha.h"
#include "support/run_process.h"
#include "support/test_env.h"

namespace fakes {

namespace {

void run_openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  testing_support::ProcessResult r = testing_support::run_process(argv);
  if (r.exit_code != 0) throw std::runtime_error("openssl failed: " + r.err);
}

struct TestCa {
  testing_support::TempDir dir;
  std::string cert;
  std::string key;
  TestCa() : cert(dir / "ca.pem"), key(dir / "ca.key") {
    run_openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                 key, "-out", cert, "-days", "2", "-subj", "/CN=qorm test CA", "-addext",
                 "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  }
};

TestCa& test_ca() {
  static TestCa ca;
  return ca;
}

}  // namespace

void make_server_certificate(const std::string& dir, const std::vector<std::string>& hosts) {
  std::string names = "subjectAltName=DNS:localhost,IP:127.0.0.1";
  for (const std::string& h : hosts) names += ",DNS:" + h;
  testing_support::write_file(dir + "/ext.cnf", names + "\nextendedKeyUsage=serverAuth\n");
  run_openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
               dir + "/server.key", "-out", dir + "/server.csr", "-subj", "/CN=qorm fake service"});
  run_openssl({"x509", "-req", "-in", dir + "/server.csr", "-CA", test_ca().cert, "-CAkey", test_ca().key,
               "-CAcreateserial", "-CAserial", dir + "/ca.srl", "-out", dir + "/server.pem", "-days", "2",
               "-extfile", dir + "/ext.cnf"});
}

const std::string& test_ca_file() { return test_ca().cert; }

bool send_whole_for_range(const httplib::Request& req, httplib::Response& res, const std::string& content,
                          const std::string& type) {
  if (req.ranges.size() == 1 && req.ranges[0].first >= 0 &&
      static_cast<size_t>(req.ranges[0].first) >= content.size()) {
    return false;
  }
  res.set_content(content, type);
  return true;
}

FakeService::FakeService(std::vector<std::string> hosts, bool tls) : tls_(tls) {
  if (tls_) {
    cert_dir_ = std::make_unique<testing_support::TempDir>();
    make_server_certificate(cert_dir_->path(), hosts);
    server_ = std::make_unique<httplib::SSLServer>((*cert_dir_ / "server.pem").c_str(),
                                                   (*cert_dir_ / "server.key").c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  // Replies go out at once (headers and body are separate writes), and every client connection of a
  // busy test gets a thread of its own.
  server_->set_tcp_nodelay(true);
  server_->new_task_queue = [] { return new httplib::ThreadPool(64); };
  server_->set_keep_alive_max_count(1000000);
  // An idle client connection holds a server thread, and stopping waits for it.
  server_->set_keep_alive_timeout(1);
  server_->set_pre_routing_handler(
      [this](const httplib::Request& req, httplib::Response& res) { return apply_fault(req, res); });
  // Recorded before the reply goes out, so a client that has its reply finds its request in the log.
  server_->set_post_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    r.target = req.target;
    if (record_bodies_) r.body = req.body;
    r.headers = req.headers;
    r.remote_port = req.remote_port;
    r.status = res.status;
    std::lock_guard lock(mutex_);
    log_.push_back(std::move(r));
  });
}

FakeService::~FakeService() {
  stop();
}

void FakeService::start() {
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake service: bind failed");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void FakeService::stop() {
  if (thread_.joinable()) {
    stopping_ = true;
    server_->stop();
    thread_.join();
  }
}

std::string FakeService::url(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

std::string FakeService::connect_to(const std::string& host, int port) const {
  return host + ":" + std::to_string(port) + ":127.0.0.1:" + std::to_string(port_);
}

std::vector<RecordedRequest> FakeService::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

void FakeService::clear_requests() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

size_t FakeService::connection_count() const {
  std::lock_guard lock(mutex_);
  std::set<int> ports;
  for (const RecordedRequest& r : log_) ports.insert(r.remote_port);
  return ports.size();
}

void FakeService::add_fault(Fault fault) {
  std::lock_guard lock(mutex_);
  faults_.push_back(std::move(fault));
}

void FakeService::clear_faults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

httplib::Server::HandlerResponse FakeService::apply_fault(const httplib::Request& req, httplib::Response& res) {
  Fault fault;
  {
    std::lock_guard lock(mutex_);
    auto it = faults_.begin();
    while (it != faults_.end() && !req.path.starts_with(it->path_prefix)) ++it;
    if (it == faults_.end()) return httplib::Server::HandlerResponse::Unhandled;
    fault = *it;
    if (--it->times <= 0) faults_.erase(it);
  }
  // A request body the fault leaves unread must not be taken for the next request on the connection.
  const bool has_body = req.has_header("Transfer-Encoding") ||
                        (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0");
  if (fault.kind != Fault::slow && has_body) res.set_header("Connection", "close");
  switch (fault.kind) {
    case Fault::status:
      res.status = fault.code;
      res.set_content(fault.body.empty() ? R"({"error":"injected fault"})" : fault.body, "application/json");
      return httplib::Server::HandlerResponse::Handled;
    case Fault::non_json:
      res.status = 200;
      res.set_content("<html><body>Service Unavailable</body></html>", "text/html");
      return httplib::Server::HandlerResponse::Handled;
    case Fault::slow:
      std::this_thread::sleep_for(fault.delay);
      return httplib::Server::HandlerResponse::Unhandled;
    case Fault::endless: {
      res.status = fault.code;
      auto sent = std::make_shared<int64_t>(0);
      auto next = [this, sent, total = fault.size](httplib::DataSink& sink) {
        static const std::string block(64 << 10, 'x');
        if (stopping_ || *sent >= total) return false;
        const auto n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(block.size()), total - *sent));
        if (!sink.write(block.data(), n)) return false;
        *sent += static_cast<int64_t>(n);
        return true;
      };
      if (fault.announced >= 0) {
        res.set_content_provider(static_cast<size_t>(fault.announced), "text/plain",
                                 [next](size_t, size_t, httplib::DataSink& sink) { return next(sink); });
      } else {
        res.set_chunked_content_provider("text/plain", [next](size_t, httplib::DataSink& sink) {
          if (next(sink)) return true;
          sink.done();
          return true;
        });
      }
      return httplib::Server::HandlerResponse::Handled;
    }
    case Fault::stall: {
      res.status = fault.code;
      const auto until = std::chrono::steady_clock::now() + fault.delay;
      res.set_content_provider(fault.body.size() + 1, "text/plain",
                               [this, until, first = fault.body](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset == 0 && !first.empty()) return sink.write(first.data(), first.size());
                                 while (!stopping_ && std::chrono::steady_clock::now() < until) {
                                   std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                 }
                                 return false;
                               });
      return httplib::Server::HandlerResponse::Handled;
    }
    case Fault::cut:
      // Promises 64 KiB, sends a few bytes and drops the connection.
      res.set_content_provider(65536, "application/octet-stream", [](size_t offset, size_t, httplib::DataSink& sink) {
        if (offset == 0) sink.write("partial", 7);
        return false;
      });
      return httplib::Server::HandlerResponse::Handled;
  }
  return httplib::Server::HandlerResponse::Unhandled;
}

bool answer_scripted(std::vector<ScriptedReply>& replies, const httplib::Request& req, httplib::Response& res) {
  for (auto it = replies.begin(); it != replies.end(); ++it) {
    if (req.path.rfind(it->path, 0) != 0 || (!it->method.empty() && it->method != req.method)) continue;
    res.status = it->status;
    for (const auto& [name, value] : it->headers) res.set_header(name, value);
    res.set_content(it->body, it->content_type.c_str());
    if (--it->times <= 0) replies.erase(it);
    return true;
  }
  return false;
}

void send_json(httplib::Response& res, const nlohmann::json& body, int status) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void reply(httplib::Response& res, const nlohmann::json& body) { res.set_content(body.dump(), "application/json"); }

std::string param(const httplib::Request& req, const std::string& name) {
  return req.has_param(name) ? req.get_param_value(name) : std::string();
}

std::string sha1_hex(const std::string& data) {
  class SHA1 digest;  // the class, not OpenSSL's function of that name
  digest.add(data);
  return digest.hex_digest();
}

bool bearer_accepted(const httplib::Request& req, const std::set<std::string>& tokens) {
  const std::string auth = req.get_header_value("Authorization");
  return auth.rfind("Bearer ", 0) == 0 && tokens.contains(auth.substr(7));
}

OAuthTokens::OAuthTokens(std::string prefix)
    : prefix_(std::move(prefix)), tokens_{prefix_ + "-test-token"}, refresh_token_(prefix_ + "-refresh-token") {}

void OAuthTokens::add_token(const std::string& token) {
  std::lock_guard lock(mutex_);
  tokens_.insert(token);
}
void OAuthTokens::revoke_tokens() {
  std::lock_guard lock(mutex_);
  tokens_.clear();
}
void OAuthTokens::set_refresh_token(const std::string& token) {
  std::lock_guard lock(mutex_);
  refresh_token_ = token;
}
int OAuthTokens::token_requests() const {
  std::lock_guard lock(mutex_);
  return token_requests_;
}

void OAuthTokens::answer_refresh_grant(const httplib::Request& req, httplib::Response& res,
                                       const std::function<bool(const httplib::Request&)>& client_ok,
                                       const std::string& refusal) {
  std::lock_guard lock(mutex_);
  ++token_requests_;
  if (req.get_param_value("grant_type") != "refresh_token" ||
      req.get_param_value("refresh_token") != refresh_token_ || !client_ok(req)) {
    send_json(res, {{"error", "invalid_grant"}, {"error_description", refusal}}, 400);
    return;
  }
  const std::string access = prefix_ + "-access-" + std::to_string(token_requests_);
  tokens_.insert(access);
  refresh_token_ = prefix_ + "-refresh-" + std::to_string(token_requests_);
  send_json(res, {{"access_token", access},
                  {"expires_in", 3600},
                  {"refresh_token", refresh_token_},
                  {"token_type", "bearer"}});
}

}  // namespace fakes
