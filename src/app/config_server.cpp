#include "app/config_server.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <httplib.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include "app/config_page.h"
#include "app/config_server_connections.h"
#include "app/drive_api.h"
#include "app/drive_service.h"
#include "app/oauth_exchange.h"
#include "app/socket_owner.h"
#include "app/tray.h"
#include "app/util.h"
#include "core/log.h"
#include "platform/browser.h"
#include "platform/machine.h"
#include "platform/random.h"
#include "platform/termination.h"

namespace app {
namespace {

constexpr const char* kListenAddress = "127.0.0.1";
constexpr const char* kAllowedMethods = "GET,POST,PATCH,DELETE,PUT";
constexpr const char* kLandingText = "All set, please return to Corvaltine.";
constexpr const char* kTokenPlaceholder = "{{API_TOKEN}}";
constexpr const char* kSignInPlaceholder = "{{SIGN_IN_SERVICES}}";
// The drive entries the page sends are small; anything larger is refused before it is read whole.
constexpr size_t kMaxBody = 1 << 20;
// A body sent in chunks may take this much more on the wire for its chunk lines.
constexpr size_t kChunkFraming = 64 << 10;
constexpr const char* kTooLarge = "The request is larger than this server takes";

void send_error(httplib::Response& res, int status, const std::string& message) {
  res.status = status;
  res.set_content(nlohmann::json{{"error", message}}.dump(), "application/json");
}

// An answer after which the connection ends: the request's body, if any, stays unread.
void send_final_error(httplib::Response& res, int status, const std::string& message) {
  send_error(res, status, message);
  res.set_header("Connection", "close");
  if (ConnectionState* c = current_connection()) c->close_after = true;
}

bool has_body(const httplib::Request& req) {
  return req.has_header("Transfer-Encoding") ||
         (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0");
}

bool same_secret(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string new_token() {
  unsigned char bytes[16];
  if (!platform::secure_random_bytes(bytes, sizeof bytes)) return "";
  static const char* digits = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += digits[b >> 4];
    token += digits[b & 15];
  }
  return token;
}

void replace_every(std::string& text, const std::string& placeholder, const std::string& value) {
  for (size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
}

// The page as served: with the token of this start and the sign-in table of the services.
std::string page_for(const std::string& token, int port) {
  std::string page(config_page_html());
  // The table goes inside a script element: no "<" may end it early.
  std::string sign_in = oauth_sign_in_table(port).dump();
  replace_every(sign_in, "<", "\\u003c");
  replace_every(page, kSignInPlaceholder, sign_in);
  replace_every(page, kTokenPlaceholder, token);
  return page;
}

enum class ServerOwner { this_account, other_account, unknown };

// Whose is the configuration server that holds `marker` and serves `port`? Both the marker and the port's
// listeners must be this account's (or root's) before the page is opened: any account may bind the
// marker's name and serve a look-alike page that would take the passwords typed into it. A server that
// has only just started may not listen yet, so it is looked for a few times.
ServerOwner owner_of_running_server(const std::string& marker, int port) {
  for (int attempt = 0;; ++attempt) {
    const long holder = platform::single_instance_holder(marker);
    const std::vector<long> listeners = tcp_listener_uids(port);
    if (holder >= 0 && !same_account(holder)) return ServerOwner::other_account;
    for (long uid : listeners) {
      if (!same_account(uid)) return ServerOwner::other_account;
    }
    if (holder >= 0 && !listeners.empty()) return ServerOwner::this_account;
    if (attempt == 30) return ServerOwner::unknown;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

int config_port() {
  const char* v = std::getenv("CORVALTINE_CONFIG_PORT");
  if (v == nullptr || *v == '\0') return kDefaultConfigPort;
  char* end = nullptr;
  const long port = std::strtol(v, &end, 10);
  if (*end != '\0' || port < 1 || port > 65535) {
    CLOG(INFO, "http") << "CORVALTINE_CONFIG_PORT is no port number; serving on " << kDefaultConfigPort;
    return kDefaultConfigPort;
  }
  return static_cast<int>(port);
}

struct ConfigServer::Impl {
  Impl(int port, std::string token, std::string drive_list, uid_t served)
      : port(port),
        token(std::move(token)),
        page(page_for(this->token, port)),
        services(platform::ServiceManager(), "", served),
        drives(std::move(drive_list), &services),
        server(served) {
    const std::string p = std::to_string(port);
    allowed_hosts = {std::string(kListenAddress) + ":" + p, "localhost:" + p};
    if (port == 80) allowed_hosts.insert(allowed_hosts.end(), {kListenAddress, "localhost"});
    routes();
  }

  void routes();
  httplib::Server::HandlerResponse admit(const httplib::Request& req, httplib::Response& res) const;
  bool refused(const httplib::Request& req, httplib::Response& res) const;
  // `handler` behind the checks every route makes once the request has been read whole.
  httplib::Server::Handler guarded(httplib::Server::Handler handler) const;

  const int port;
  const std::string token;
  const std::string page;
  std::vector<std::string> allowed_hosts;
  DriveServiceSet services;
  DriveApi drives;
  GuardedServer server;

  enum class State { idle, listening, done };
  std::mutex mu;
  std::condition_variable cv;
  State state = State::idle;   // guarded by mu
  bool stop_requested = false;  // guarded by mu
};

// Runs once the request's headers are read, before its body.
httplib::Server::HandlerResponse ConfigServer::Impl::admit(const httplib::Request& req,
                                                          httplib::Response& res) const {
  using httplib::Server;
  // The drive list holds every password and the services mount drives: another user's connection learns
  // nothing, not even the page with its token.
  const ConnectionState* connection = current_connection();
  if (connection == nullptr || !connection->admitted) {
    send_final_error(res, 403, "This server serves only the user who started it");
    return Server::HandlerResponse::Handled;
  }
  // Two lengths that differ leave where the body ends open: read by one, the rest of the body would be
  // taken for a request of its own.
  const size_t lengths = req.get_header_value_count("Content-Length");
  for (size_t i = 1; i < lengths; ++i) {
    if (req.get_header_value("Content-Length", i) != req.get_header_value("Content-Length")) {
      send_final_error(res, 400, "The request gives two different lengths");
      return Server::HandlerResponse::Handled;
    }
  }
  // Bodies are held to one limit whatever the route, before anything else is looked at.
  if (const std::string length = req.get_header_value("Content-Length"); !length.empty()) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long n = std::strtoull(length.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || n > kMaxBody) {
      send_final_error(res, 413, kTooLarge);
      return Server::HandlerResponse::Handled;
    }
  }
  // Only the routes that take a body read one; any other is left unread, and so the connection ends
  // with this answer (the rest is dropped, not read as the next request).
  if (has_body(req) && req.method != "POST" && req.method != "PUT" && req.method != "PATCH") {
    res.set_header("Connection", "close");
    if (ConnectionState* c = current_connection()) c->close_after = true;
  }
  start_body(kMaxBody + kChunkFraming);
  return Server::HandlerResponse::Unhandled;
}

// Runs once the request has been read whole; true when it has been answered.
bool ConfigServer::Impl::refused(const httplib::Request& req, httplib::Response& res) const {
  // A body sent in chunks is only known to be too large once read.
  if (req.body.size() > kMaxBody) {
    send_final_error(res, 413, kTooLarge);
    return true;
  }
  // A page of another site that got its own host name pointed at 127.0.0.1 (DNS rebinding) still sends
  // that name: only requests addressed to this server itself are served.
  const std::string host = req.get_header_value("Host");
  if (std::find(allowed_hosts.begin(), allowed_hosts.end(), host) == allowed_hosts.end()) {
    send_error(res, 403, "This server answers only requests addressed to " + allowed_hosts.front());
    return true;
  }
  // The code exchanges hand out tokens: they are as private as the drive list.
  const bool private_route = req.path.starts_with("/api/drives") || req.path.starts_with("/oauth/authorize/");
  if (private_route && req.method != "OPTIONS" &&
      !same_secret(req.get_header_value(kTokenHeader), token)) {
    send_error(res, 401, std::string(req.path.starts_with("/api/drives") ? "The drive routes" : "The sign-in routes") +
                             " need this server's token; reload the page");
    return true;
  }
  return false;
}

httplib::Server::Handler ConfigServer::Impl::guarded(httplib::Server::Handler handler) const {
  return [this, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    if (!refused(req, res)) handler(req, res);
  };
}

void ConfigServer::Impl::routes() {
  using httplib::Request;
  using httplib::Response;
  server.set_payload_max_length(kMaxBody);
  // Only SO_REUSEADDR: the library's default SO_REUSEPORT would let a second server share the port.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  server.set_pre_routing_handler([this](const Request& req, Response& res) { return admit(req, res); });
  // A request that could not be read whole says why.
  server.set_error_handler(httplib::Server::HandlerWithResponse([](const Request&, Response& res) {
    const ConnectionState* c = current_connection();
    if (c == nullptr || c->refusal == Refusal::none) return httplib::Server::HandlerResponse::Unhandled;
    if (c->refusal == Refusal::too_slow) {
      send_final_error(res, 408, "The request did not arrive in time");
    } else {
      send_final_error(res, c->refusal == Refusal::headers_too_large ? 431 : 413, kTooLarge);
    }
    return httplib::Server::HandlerResponse::Handled;
  }));

  server.Get("/oauth", guarded([](const Request& req, Response& res) {
    // The service sends the browser back with "error" when the user denied access or it refused.
    if (!req.has_param("error")) return res.set_content(kLandingText, "text/plain");
    std::string why =
        req.get_param_value(req.has_param("error_description") ? "error_description" : "error").substr(0, 300);
    std::replace(why.begin(), why.end(), '+', ' ');
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content("The sign-in did not succeed (" + why + "); please return to Corvaltine.", "text/plain");
  }));
  // The exchanges answer tokens: like the drive routes, no cross-origin answer, the page needs none.
  for (const std::string& service : oauth_service_keys()) {
    const std::string path = "/oauth/authorize/" + service;
    server.Options(path, guarded([](const Request&, Response& res) {
      res.set_header("Access-Control-Allow-Methods", kAllowedMethods);
    }));
    server.Post(path, guarded([service](const Request& req, Response& res) {
      const DriveReply reply = oauth_exchange(service, req.body);
      res.status = reply.status;
      res.set_content(reply.body, "application/json");
    }));
  }

  auto page_route = [this](const Request&, Response& res) {
    res.set_header("Cache-Control", "no-store");
    // The page carries the token: no other site may frame it and act through it.
    res.set_header("Content-Security-Policy", "frame-ancestors 'none'");
    res.set_content(page, "text/html");
  };
  server.Get("/", guarded(page_route));
  server.Get("/drives", guarded(page_route));

  // No cross-origin answer for the drive routes: the page is served from here and needs none.
  server.Options("/api/drives(.*)", guarded([](const Request&, Response& res) {
    res.set_header("Access-Control-Allow-Methods", kAllowedMethods);
  }));
  // No route answers other sites: another page could read the host name and version otherwise.
  server.Options("/api/settings", guarded([](const Request&, Response& res) {
    res.set_header("Access-Control-Allow-Methods", kAllowedMethods);
  }));
  server.Get("/api/settings", guarded([](const Request&, Response& res) {
    const nlohmann::json settings = {{"hostname", platform::host_name()}, {"version", kProgramVersion}};
    res.set_content(settings.dump(2), "application/json");
  }));

  auto answer = [](Response& res, const DriveReply& reply) {
    res.status = reply.status;
    res.set_content(reply.body, "application/json");
  };
  server.Get("/api/drives", guarded([this, answer](const Request&, Response& res) { answer(res, drives.list()); }));
  server.Post("/api/drives",
              guarded([this, answer](const Request& req, Response& res) { answer(res, drives.add(req.body)); }));
  server.Patch("/api/drives/(.+)", guarded([this, answer](const Request& req, Response& res) {
    answer(res, drives.replace(req.matches[1], req.body));
  }));
  server.Delete("/api/drives/(.+)", guarded([this, answer](const Request& req, Response& res) {
    answer(res, drives.remove(req.matches[1]));
  }));
  server.Put("/api/drives/(.+)", guarded([this, answer](const Request& req, Response& res) {
    answer(res, drives.service_action(req.matches[1], req.body));
  }));
  server.Get("/api/drives/(.+)", guarded([this, answer](const Request& req, Response& res) {
    answer(res, drives.get(req.matches[1]));
  }));
}

ConfigServer::ConfigServer(int port, std::string token, std::string drive_list, uid_t served)
    : impl_(std::make_unique<Impl>(port, std::move(token), std::move(drive_list), served)) {}

ConfigServer::~ConfigServer() { stop(); }

bool ConfigServer::bind(std::string& error) {
  if (impl_->server.bind_to_port(kListenAddress, impl_->port)) {
    impl_->server.widen_backlog();
    return true;
  }
  error = std::string("cannot listen on ") + kListenAddress + ":" + std::to_string(impl_->port) +
          " (is the port taken?)";
  return false;
}

void ConfigServer::listen() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stop_requested) return;
    impl_->state = Impl::State::listening;
  }
  impl_->server.listen_after_bind();
  std::lock_guard lock(impl_->mu);
  impl_->state = Impl::State::done;
  impl_->cv.notify_all();
}

void ConfigServer::stop() {
  std::unique_lock lock(impl_->mu);
  impl_->stop_requested = true;
  // A stop that comes while `listen` is only about to accept finds nothing to stop yet: try again.
  while (impl_->state == Impl::State::listening) {
    lock.unlock();
    impl_->server.stop();
    lock.lock();
    impl_->cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return impl_->state != Impl::State::listening; });
  }
}

bool ConfigServer::running() const { return impl_->server.is_running(); }

const std::string& ConfigServer::token() const { return impl_->token; }

void ConfigServer::set_request_time_limit(std::chrono::milliseconds limit) {
  impl_->server.set_request_time(limit);
}

int config_server() {
  const int port = config_port();
  const std::string url = std::string("http://") + kListenAddress + ":" + std::to_string(port) + "/";
  // One server per machine and port; a second start only shows the first one's page.
  const std::string marker =
      port == kDefaultConfigPort ? "CorvaltinePro" : "CorvaltinePro:" + std::to_string(port);
  std::string error;
  switch (platform::claim_single_instance(marker, error)) {
    case platform::InstanceClaim::held_elsewhere:
      switch (owner_of_running_server(marker, port)) {
        case ServerOwner::this_account:
          CLOG(INFO, "http") << "The configuration server runs already; opening " << url;
          platform::open_in_browser(url);
          return 0;
        case ServerOwner::other_account:
          CLOG(INFO, "http") << "Another account holds the address of the configuration server (" << url
                             << "); not opening it";
          return 1;
        case ServerOwner::unknown:
          CLOG(INFO, "http") << "The configuration server runs already, but who serves " << url
                             << " cannot be told; not opening it";
          return 1;
      }
      return 1;
    case platform::InstanceClaim::failed:
      CLOG(INFO, "http") << "The configuration server cannot start: " << error;
      return 1;
    case platform::InstanceClaim::claimed:
      break;
  }
  const std::string token = new_token();
  if (token.empty()) {
    CLOG(INFO, "http") << "The configuration server cannot start: no random source for its token";
    return 1;
  }
  const uid_t served = served_uid();
  // Lives until the process ends: the termination thread may still reach it.
  auto* server = new ConfigServer(port, token, drive_list_path(), served);
  platform::on_termination_request([server] { server->stop(); });
  start_tray(url, [server] { server->stop(); });
  if (!server->bind(error)) {
    CLOG(INFO, "http") << "The configuration server cannot start: " << error;
    return 1;
  }
  CLOG(INFO, "http") << "Configuration server on " << url << " for the user " << served;
  platform::open_in_browser(url);
  server->listen();
  return 0;
}

}  // namespace app
