#include "servers/swift_server.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <csignal>
#include <curl/curl.h>
#include <fcntl.h>
#include <httplib.h>
#include <memory>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "servers/sshd_server.h"
#include "support/spawn.h"

namespace testing_support {

namespace {

constexpr const char* kBin = "/usr/bin/";
// Stands for memcached's port in the proxy's configuration until memcached listens.
constexpr std::string_view kMemcachedPort = "@memcached_port@";

bool exited(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Percent-escapes all but unreserved characters and "/".
std::string escape_path(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Splits "http://127.0.0.1:P/v1/AUTH_x" into the path part.
std::string url_path(const std::string& url) {
  auto scheme = url.find("://");
  auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return slash == std::string::npos ? "/" : url.substr(slash);
}

// The proxy's fault filter, ahead of s3api: copies of either API (S3's x-amz-copy-source, Swift's
// X-Copy-From or COPY) answered as `fault_copies` last said, read from the file named by `control`; and
// container listings of either API answered as they stood `list_late` seconds before (file `control` +
// "-listing"), as a cluster whose container updates lag its objects answers them.
constexpr const char* kFaultFilter = R"(import os
import time


class CopyFaults(object):
    def __init__(self, app, control):
        self.app = app
        self.control = control
        self.listings = {}  # path and query: [(when, status, headers, body)], oldest first

    def late_by(self):
        try:
            with open(self.control + '-listing') as f:
                return float(f.read().strip() or 0)
        except (OSError, ValueError):
            return 0

    def is_listing(self, env):
        if env.get('REQUEST_METHOD') != 'GET':
            return False
        parts = env.get('PATH_INFO', '').strip('/').split('/')
        if parts[0] == 'v1':
            return len(parts) == 3 and parts[2] != ''
        return len(parts) == 1 and parts[0] not in ('', 'auth', 'healthcheck', 'info')

    def late_listing(self, env, start_response, late):
        got = {}

        def keep(status, headers, exc_info=None):
            got['status'], got['headers'] = status, headers
            return lambda data: None

        body = b''.join(self.app(env, keep))
        now = time.time()
        key = env.get('PATH_INFO', '') + '?' + env.get('QUERY_STRING', '')
        history = self.listings.setdefault(key, [])
        history.append((now, got['status'], got['headers'], body))
        # The newest answer at least `late` seconds old, else the oldest kept: what the store listed then.
        old = [i for i, h in enumerate(history) if h[0] <= now - late]
        pick = old[-1] if old else 0
        del history[:pick]
        _, status, headers, body = history[0]
        start_response(status, headers)
        return [body]

    def __call__(self, env, start_response):
        if self.is_listing(env):
            late = self.late_by()
            if late > 0:
                return self.late_listing(env, start_response, late)
            self.listings.clear()
        method = env.get('REQUEST_METHOD')
        s3 = env.get('HTTP_X_AMZ_COPY_SOURCE')
        source = s3 or env.get('HTTP_X_COPY_FROM')
        if method == 'COPY':
            source = env.get('PATH_INFO', '')
        if source is None or method not in ('PUT', 'COPY'):
            return self.app(env, start_response)
        try:
            with open(self.control) as f:
                how = f.read().strip()
        except OSError:
            how = ''
        status = None
        if how == 'keeps-escapes':
            lowered = source.lower()
            if '%23' in lowered or '%26' in lowered:
                status, code = 404, 'NoSuchKey'
        elif how.isdigit():
            status = int(how)
            code = {403: 'AccessDenied', 404: 'NoSuchKey'}.get(status, 'InternalError')
        if status is None:
            return self.app(env, start_response)
        if s3 is not None:
            body = ('<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>%s</Code>'
                    '<Message>copy refused</Message></Error>' % code).encode()
            kind = 'application/xml'
        else:
            body, kind = b'copy refused', 'text/plain'
        start_response('%d Refused' % status,
                       [('Content-Type', kind), ('Content-Length', str(len(body)))])
        return [body]


def filter_factory(global_conf, **local_conf):
    control = local_conf['control']
    return lambda app: CopyFaults(app, control)
)";

}  // namespace

SwiftServer& SwiftServer::shared() {
  static SwiftServer server;
  return server;
}

SwiftServer::SwiftServer(int64_t max_file_size) : max_file_size_(max_file_size) {
  for (const char* tool : {"swift-proxy-server", "swift-account-server", "swift-container-server",
                           "swift-object-server", "swift-ring-builder", "memcached"}) {
    if (::access((std::string(kBin) + tool).c_str(), X_OK) != 0) {
      skip_reason_ = std::string(tool) + " is not installed (scripts/setup installs it)";
      return;
    }
  }
  const std::string d = dir_.path();
  ::mkdir((d + "/srv").c_str(), 0755);
  ::mkdir((d + "/srv/node").c_str(), 0755);
  ::mkdir((d + "/srv/node/d1").c_str(), 0755);

  // The servers' syslog lines go to a UDP port held here and never read, not to the host's syslog.
  log_sink_fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sink{};
  sink.sin_family = AF_INET;
  sink.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t sink_len = sizeof sink;
  if (log_sink_fd_ < 0 || ::bind(log_sink_fd_, reinterpret_cast<sockaddr*>(&sink), sizeof sink) != 0 ||
      ::getsockname(log_sink_fd_, reinterpret_cast<sockaddr*>(&sink), &sink_len) != 0) {
    skip_reason_ = std::string("no UDP port for the servers' logs: ") + std::strerror(errno);
    return;
  }
  const int log_port = ntohs(sink.sin_port);

  write_file(dir_ / "swift.conf",
             "[swift-hash]\nswift_hash_path_suffix = qorm-suffix\nswift_hash_path_prefix = qorm-prefix\n"
             "[storage-policy:0]\nname = Policy-0\ndefault = yes\n");
  for (auto [ring, port] : {std::pair{"account", account_port_}, std::pair{"container", container_port_},
                            std::pair{"object", object_port_}}) {
    const std::string builder = dir_ / (std::string(ring) + ".builder");
    const std::string ringlog = dir_ / "rings.log";
    if (run_command({std::string(kBin) + "swift-ring-builder", builder, "create", "8", "1", "1"}, "", ringlog) != 0 ||
        run_command({std::string(kBin) + "swift-ring-builder", builder, "add",
                     "r1z1-127.0.0.1:" + std::to_string(port) + "/d1", "1"},
                    "", ringlog) != 0 ||
        run_command({std::string(kBin) + "swift-ring-builder", builder, "rebalance"}, "", ringlog) != 0) {
      skip_reason_ = "swift-ring-builder failed: " + read_file(ringlog);
      return;
    }
  }

  const std::string user = ::geteuid() == 0 ? "root" : (std::getenv("USER") ? std::getenv("USER") : "root");
  auto common = [&](int port) {
    std::ostringstream c;
    c << "[DEFAULT]\n"
      << "devices = " << d << "/srv/node\n"
      << "mount_check = false\n"
      << "bind_ip = 127.0.0.1\n"
      << "bind_port = " << port << "\n"
      << "workers = 0\n"
      << "user = " << user << "\n"
      << "swift_dir = " << d << "\n"
      << "log_udp_host = 127.0.0.1\n"
      << "log_udp_port = " << log_port << "\n";
    return c.str();
  };
  write_file(dir_ / "account.conf", common(account_port_) +
                                        "[pipeline:main]\npipeline = account-server\n"
                                        "[app:account-server]\nuse = egg:swift#account\n");
  write_file(dir_ / "container.conf", common(container_port_) +
                                          "[pipeline:main]\npipeline = container-server\n"
                                          "[app:container-server]\nuse = egg:swift#container\n"
                                          "allow_versions = true\n");
  write_file(dir_ / "object.conf", common(object_port_) +
                                       "[pipeline:main]\npipeline = object-server\n"
                                       "[app:object-server]\nuse = egg:swift#object\n"
                                       // An object's change answers once its container lists it: the
                                       // default gives up waiting after a second on a loaded machine,
                                       // and the store's own listings (the tests' checks) lag behind.
                                       "conn_timeout = 10\nnode_timeout = 60\ncontainer_update_timeout = 60\n");
  std::ostringstream proxy;
  proxy << common(proxy_port_)
        << "[pipeline:main]\n"
           "pipeline = catch_errors gatekeeper healthcheck proxy-logging cache listing_formats bulk copy_faults s3api "
           "tempauth copy slo dlo versioned_writes symlink proxy-logging proxy-server\n"
           "[app:proxy-server]\nuse = egg:swift#proxy\naccount_autocreate = true\n"
           // A loaded machine slows the storage servers: the defaults (half a second to connect, and a node
           // shut out for a minute after ten errors) then fail requests that would have been served.
           "conn_timeout = 10\nnode_timeout = 60\nerror_suppression_limit = 1000\n"
           "[filter:catch_errors]\nuse = egg:swift#catch_errors\n"
           "[filter:gatekeeper]\nuse = egg:swift#gatekeeper\n"
           "[filter:healthcheck]\nuse = egg:swift#healthcheck\n"
           "[filter:proxy-logging]\nuse = egg:swift#proxy_logging\n"
           "[filter:cache]\nuse = egg:swift#memcache\nmemcache_servers = 127.0.0.1:"
        << kMemcachedPort
        << "\n"
           "[filter:listing_formats]\nuse = egg:swift#listing_formats\n"
           "[filter:bulk]\nuse = egg:swift#bulk\n"
           "[filter:copy_faults]\npaste.filter_factory = qorm_copy_faults:filter_factory\ncontrol = "
        << d << "/copy-fault\n"
           "[filter:s3api]\nuse = egg:swift#s3api\nlocation = "
        << kRegion
        << "\n"
           "[filter:tempauth]\nuse = egg:swift#tempauth\n"
           "user_test_tester = testing .admin\n"
           "user_other_reader = reading\n"
           "[filter:copy]\nuse = egg:swift#copy\n"
           "[filter:slo]\nuse = egg:swift#slo\n"
           "[filter:dlo]\nuse = egg:swift#dlo\n"
           "[filter:versioned_writes]\nuse = egg:swift#versioned_writes\n"
           "allow_versioned_writes = true\nallow_object_versioning = true\n"
           "[filter:symlink]\nuse = egg:swift#symlink\n";
  proxy_conf_ = proxy.str();
  write_file(dir_ / "qorm_copy_faults.py", kFaultFilter);

  if (!start()) skip_reason_ = "Swift did not start: " + log();
}

SwiftServer::~SwiftServer() {
  stop();
  if (log_sink_fd_ >= 0) ::close(log_sink_fd_);
}

pid_t SwiftServer::start_process(const std::vector<std::string>& argv, const std::string& log,
                                 const std::vector<std::string>& env) {
  SpawnArgs args(argv, env);
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  pid_t pid = in >= 0 && out >= 0 ? spawn_owned(args, in, out, out) : -1;
  if (in >= 0) ::close(in);
  if (out >= 0) ::close(out);
  if (pid > 0) pids_.push_back(pid);
  return pid;
}

// memcached cannot listen on a port held for it: it binds one found free a moment before, and when another
// process took that port first it exits at once and starts again on another.
bool SwiftServer::start_memcached() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (memcached_port_ == 0) memcached_port_ = free_port();
    std::vector<std::string> memcached{std::string(kBin) + "memcached", "-l", "127.0.0.1", "-p",
                                       std::to_string(memcached_port_), "-U", "0"};
    if (::geteuid() == 0) {
      memcached.push_back("-u");
      memcached.push_back("nobody");
    }
    const pid_t pid = start_process(memcached, dir_ / "memcached.log");
    if (pid <= 0) return false;
    for (int i = 0; i < 3000; ++i) {
      if (exited(pid)) {
        pids_.erase(std::find(pids_.begin(), pids_.end(), pid));
        memcached_port_ = 0;
        break;
      }
      if (port_accepts(memcached_port_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (memcached_port_ != 0) return false;  // neither listening nor gone within the bound
  }
  return false;
}

bool SwiftServer::start() {
  if (!start_memcached()) return false;
  std::string conf = proxy_conf_;
  conf.replace(conf.find(kMemcachedPort), kMemcachedPort.size(), std::to_string(memcached_port_));
  write_file(dir_ / "proxy.conf", conf);
  for (const char* server : {"account", "container", "object"}) {
    if (start_process({std::string(kBin) + "swift-" + server + "-server", dir_ / (std::string(server) + ".conf"), "-v"},
                      dir_ / (std::string(server) + ".log")) <= 0) {
      return false;
    }
  }
  std::vector<std::string> proxy = {std::string(kBin) + "swift-proxy-server", dir_ / "proxy.conf", "-v"};
  if (max_file_size_ > 0) {
    // The constraint is read from the host's /etc/swift/swift.conf only: set in the proxy's own process
    // before it loads (one process, workers = 0), as the packaged launcher would start it otherwise.
    const std::string n = std::to_string(max_file_size_);
    proxy = {"/usr/bin/python3", "-c",
             "import sys\n"
             "import swift.common.constraints as c\n"
             "c.MAX_FILE_SIZE = " + n + "\n"
             "c.EFFECTIVE_CONSTRAINTS['max_file_size'] = " + n + "\n"
             "from swift.common.utils import parse_options\n"
             "from swift.common.wsgi import run_wsgi\n"
             "conf_file, options = parse_options()\n"
             "sys.exit(run_wsgi(conf_file, 'proxy-server', **options))\n",
             dir_ / "proxy.conf", "-v"};
  }
  proxy_pid_ = start_process(proxy, dir_ / "proxy.log", {"PYTHONPATH=" + dir_.path()});
  if (proxy_pid_ <= 0) return false;

  // Readiness bound, not a speed check: the Python servers take a few seconds to load.
  for (int i = 0; i < 6000; ++i) {
    for (pid_t pid : pids_) {
      if (exited(pid)) {
        pids_.erase(std::find(pids_.begin(), pids_.end(), pid));
        stop();
        return false;
      }
    }
    if (port_accepts(account_port_) && port_accepts(container_port_) && port_accepts(object_port_) &&
        port_accepts(proxy_port_)) {
      httplib::Client client("127.0.0.1", proxy_port_);
      auto res = client.Get("/healthcheck");
      if (res && res->status == 200) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop();
  return false;
}

void SwiftServer::stop() {
  // A Swift server finishes its open requests first; a bounded wait, then a kill.
  for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) stop_pid(*it, std::chrono::seconds(5));
  pids_.clear();
  proxy_pid_ = -1;
}

bool SwiftServer::restart() {
  stop();
  token_.clear();  // tempauth's tokens lived in the stopped memcached
  return start();
}

std::string SwiftServer::endpoint() const { return "http://127.0.0.1:" + std::to_string(proxy_port_) + "/"; }

std::string SwiftServer::auth_url() const { return endpoint() + "auth/v1.0"; }

std::string SwiftServer::device_dir() const { return dir_ / "srv/node/d1"; }

std::string SwiftServer::log() const {
  std::string all;
  for (const char* name : {"proxy", "account", "container", "object", "memcached"}) {
    all += std::string("---- ") + name + "\n" + read_file(dir_ / (std::string(name) + ".log"));
  }
  return all;
}

std::pair<std::string, std::string> SwiftServer::login(const std::string& user, const std::string& key) const {
  httplib::Client client("127.0.0.1", proxy_port_);
  auto res = client.Get("/auth/v1.0", httplib::Headers{{"X-Auth-User", user}, {"X-Auth-Key", key}});
  if (!res || res->status / 100 != 2) return {};
  return {res->get_header_value("X-Storage-Url"), res->get_header_value("X-Auth-Token")};
}

SwiftServer::Reply SwiftServer::swift(const std::string& method, const std::string& path, const std::string& body,
                                      const std::map<std::string, std::string>& headers) {
  Reply reply;
  if (token_.empty()) std::tie(storage_url_, token_) = login(kS3AccessKey, kS3SecretKey);
  if (token_.empty()) return reply;
  // libcurl, not a client that writes the whole body before it reads: the proxy may answer a body it
  // refuses (413) before it has read it and close, and that answer is the one to see.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
  if (!handle) return reply;
  CURL* h = handle.get();
  const std::string url = "http://127.0.0.1:" + std::to_string(proxy_port_) + url_path(storage_url_) + path;
  curl_slist* list = curl_slist_append(nullptr, ("X-Auth-Token: " + token_).c_str());
  bool typed = false;
  for (const auto& [name, value] : headers) {
    list = curl_slist_append(list, (name + ": " + value).c_str());
    typed = typed || lower(name) == "content-type";
  }
  if (!typed) list = curl_slist_append(list, "Content-Type:");  // none of libcurl's own for a body
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list_guard(list, &curl_slist_free_all);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  if (method == "PUT" || method == "POST" || !body.empty()) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Generous bounds: a loaded machine slows the Python servers down.
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 120L);
  using Sink = size_t (*)(char*, size_t, size_t, void*);
  Sink to_body = [](char* data, size_t size, size_t n, void* out) {
    static_cast<Reply*>(out)->body.append(data, size * n);
    return size * n;
  };
  Sink to_headers = [](char* data, size_t size, size_t n, void* out) {
    auto* r = static_cast<Reply*>(out);
    const std::string line(data, size * n);
    if (line.starts_with("HTTP/")) r->headers.clear();  // a final answer after a "100 Continue"
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      value.erase(value.find_last_not_of(" \t\r\n") + 1);
      r->headers.emplace(lower(line.substr(0, colon)), value);
    }
    return size * n;
  };
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, to_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, to_headers);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &reply);
  if (curl_easy_perform(h) != CURLE_OK) return Reply{};
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  reply.status = static_cast<int>(status);
  return reply;
}

void SwiftServer::fault_copies(const std::string& how) { write_file(dir_ / "copy-fault", how); }
void SwiftServer::list_late(int seconds) { write_file(dir_ / "copy-fault-listing", std::to_string(seconds)); }

bool SwiftServer::object(const std::string& bucket, const std::string& key, std::string* content) {
  Reply r = swift("GET", "/" + bucket + "/" + escape_path(key));
  if (r.status != 200) {
    if (content) content->clear();
    return false;
  }
  if (content) *content = std::move(r.body);
  return true;
}

std::vector<std::string> SwiftServer::object_names(const std::string& bucket) {
  std::vector<std::string> names;
  std::string marker;
  for (;;) {
    Reply r = swift("GET", "/" + bucket + "?format=json&marker=" + escape_path(marker));
    if (r.status == 204 || r.status == 404) break;
    if (r.status != 200) break;
    auto page = nlohmann::json::parse(r.body, nullptr, false);
    if (!page.is_array() || page.empty()) break;
    for (const auto& entry : page) names.push_back(entry.value("name", ""));
    marker = names.back();
  }
  return names;
}

}  // namespace testing_support
