// The common ground of the tests of the OAuth2 backends against their service fakes: the fake started and
// reached under the service's host names through the transport seam, an optional manual clock, a
// connection set up as if signed in, cache files to upload from, the fake's request log filtered,
// ranged reads, canned replies and cut connections.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/nativity.h"
#include "core/cache_fd.h"
#include "core/connection.h"
#include "core/repo_object.h"
#include "core/transport.h"
#include "fakes/fake_service.h"
#include "platform/clock.h"
#include "support/test_data.h"
#include "support/test_env.h"

namespace oauth_tests {

// `size` bytes that differ at every offset and between seeds.
inline std::string pattern(size_t size, unsigned seed) { return testing_support::seeded_bytes(size, seed, false); }

// A canned reply of a fake (`Scripted` is the fake's own reply type).
template <class Scripted>
Scripted scripted_reply(const std::string& path, int status, const std::string& body,
                        const std::string& content_type = "application/json", const std::string& method = "",
                        int times = 1, std::map<std::string, std::string> headers = {}) {
  Scripted r;
  r.path = path;
  r.method = method;
  r.status = status;
  r.body = body;
  r.content_type = content_type;
  r.headers = std::move(headers);
  r.times = times;
  return r;
}

// The connection to requests below `path` cut in the middle of the reply.
inline fakes::Fault cut(const std::string& path) {
  fakes::Fault f;
  f.kind = fakes::Fault::cut;
  f.path_prefix = path;
  return f;
}

// Sets `standalone_mode` for one test and puts the old value back.
struct StandaloneScope {
  explicit StandaloneScope(bool on) : old(standalone_mode) { standalone_mode = on; }
  ~StandaloneScope() { standalone_mode = old; }
  StandaloneScope(const StandaloneScope&) = delete;
  StandaloneScope& operator=(const StandaloneScope&) = delete;
  bool old;
};

// `Fake` has start() and core() (its FakeService); `Connection` is the backend under test, kept in `conn_`.
template <class Fake, class Connection>
class OAuthConnectionTest : public ::testing::Test {
 protected:
  // Starts the fake and sends `hosts` of the service to it; with `manual_clock` the connection's time is
  // `clock_` until the test ends.
  void start_fake(const std::vector<std::string>& hosts, bool manual_clock = false) {
    if (manual_clock) {
      platform::set_clock(&clock_);
      clock_set_ = true;
    }
    fake_.start();
    TransportOverrides o;
    for (const std::string& host : hosts) o.connect_to.push_back(fake_.core().connect_to(host));
    o.ca_file = fake_.core().ca_file();
    set_transport_overrides(o);
  }

  void TearDown() override {
    conn_.reset();
    set_transport_overrides(TransportOverrides{});
    if (clock_set_) platform::set_clock(nullptr);
  }

  // `c` of `type` with `options`, set up and signed in with `access_token`; with a `refresh_token` the
  // access token expires `expires_in` seconds from now.
  static std::unique_ptr<Connection> signed_in(std::unique_ptr<Connection> c, const std::string& type,
                                               const std::map<std::string, std::string>& options,
                                               const std::string& access_token,
                                               const std::string& refresh_token = "", int expires_in = 3600) {
    c->options["type"] = type;
    for (const auto& [key, value] : options) c->options[key] = value;
    c->finish_setup();
    c->access_token = access_token;
    if (!refresh_token.empty()) {
      c->refresh_token = refresh_token;
      c->token_expiry = static_cast<int32_t>(platform::unix_now() + expires_in);
    }
    c->authorized = 1;
    c->started = true;
    c->proxy_queried = 1;
    return c;
  }

  // A cache file holding `content`, ready for an upload.
  std::shared_ptr<CacheFD> cached(const std::string& content, int64_t mtime = 1600000000) {
    const std::string path = tmp_ / ("cache" + std::to_string(++files_));
    testing_support::write_file(path, content);
    auto fd = std::make_shared<CacheFD>(::open(path.c_str(), O_RDONLY | O_CLOEXEC), path);
    fd->set_bytes_present(static_cast<int64_t>(content.size()));
    fd->set_mtime(mtime);
    return fd;
  }

  // A canned reply of the fake.
  static typename Fake::Scripted reply(const std::string& path, int status, const std::string& body,
                                       const std::string& content_type = "application/json",
                                       const std::string& method = "", int times = 1,
                                       std::map<std::string, std::string> headers = {}) {
    return scripted_reply<typename Fake::Scripted>(path, status, body, content_type, method, times,
                                                   std::move(headers));
  }

  // The requests the fake received that `keep` takes, in order.
  std::vector<fakes::RecordedRequest> requests_where(const std::function<bool(const fakes::RecordedRequest&)>& keep) {
    std::vector<fakes::RecordedRequest> out;
    for (auto& r : fake_.core().requests()) {
      if (keep(r)) out.push_back(r);
    }
    return out;
  }

  // Reads `length` bytes at `offset` of `path` through `c` and closes the handle; what came, and the
  // result in `result`.
  static std::string read_range(Connection& c, const std::string& path, const std::string& id, int64_t offset,
                                int64_t length, int64_t total, ConnectionResult* result = nullptr) {
    std::string buffer(static_cast<size_t>(length), '\0');
    int64_t n = 0;
    ConnectionResult r = c.download(path, id, buffer.data(), offset, length, total, &n);
    c.close_handle(path);
    if (result != nullptr) *result = r;
    buffer.resize(static_cast<size_t>(std::max<int64_t>(n, 0)));
    return buffer;
  }

  static std::vector<std::string> names(const std::vector<RepoObject>& entries) {
    std::vector<std::string> out;
    for (const RepoObject& e : entries) out.push_back(e.name);
    return out;
  }

  platform::ManualClock clock_;
  bool clock_set_ = false;
  testing_support::TempDir tmp_;
  int files_ = 0;
  Fake fake_;
  std::unique_ptr<Connection> conn_;
};

}  // namespace oauth_tests
