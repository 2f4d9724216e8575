// Streaming downloads against the TLS fake service on loopback: a sequential read of one file through
// `HTTPConnection::download` (transfer, queue, 1 MiB blocks, block cache), in 128 KiB reads as the file
// system asks, against the transport's raw download of the same URL into memory (target: at least 80%
// of the raw rate), and what the open file holds meanwhile (target: the queue limit plus a few blocks).
// Each run is repeated five times, alternating, and the best of each counts (the machine is shared).
// QORM_BENCH_STREAM_MB sets the file size in MiB (default 1024); QORM_BENCH_HTTP_LOG=1 keeps the
// transport's log lines.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/http_connection.h"
#include "core/http_download.h"
#include "core/log.h"
#include "fakes/fake_service.h"
#include "fakes/http_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

class StreamConnection : public HTTPConnection {
 public:
  StreamConnection() {
    auth_type = AUTH_NONE;
    authorized = 1;
    started = true;
    proxy_queried = 1;
  }
  ConnectionResult listdir(std::string, std::string, std::vector<RepoObject>&) override { return ConnectionResultError(); }
  ConnectionResult mkdir(std::string, std::string, int32_t) override { return ConnectionResultError(); }
  ConnectionResult upload(std::string, std::string, std::string, std::shared_ptr<CacheFD>, bool*) override {
    return ConnectionResultError();
  }
  ConnectionResult rename(std::string, std::string, std::string, std::string, std::string, bool) override {
    return ConnectionResultError();
  }
  ConnectionResult remove(std::string, std::string, bool) override { return ConnectionResultError(); }
  std::shared_ptr<HTTPDownloadHandle> handle_of(const std::string& path) {
    std::lock_guard lock(download_handles_mutex);
    auto it = download_handles.find(path);
    return it == download_handles.end() ? nullptr : it->second;
  }
};

}  // namespace

int main() {
  el::Configurations quiet;
  quiet.setGlobally(el::ConfigurationType::Enabled, "false");
  if (std::getenv("QORM_BENCH_HTTP_LOG") == nullptr) el::Loggers::setDefaultConfigurations(quiet, true);

  fakes::FakeService fake;
  http_test::add_test_routes(fake);
  fake.start();
  TransportOverrides o;
  o.ca_file = fake.ca_file();
  set_transport_overrides(o);
  StreamConnection conn;
  conn.base_url = fake.url("");
  int status = 0;

  const char* mb_env = std::getenv("QORM_BENCH_STREAM_MB");
  const long long mb = mb_env ? std::atoll(mb_env) : 1024;
  const long long bytes = mb * 1024 * 1024;
  const std::string path = "/big/" + std::to_string(bytes);
  constexpr int64_t kRead = 128 * 1024;
  std::vector<char> buffer(kRead);

  double raw_best = 1e9, stream_best = 1e9;
  uint64_t peak_queued = 0;
  size_t peak_blocks = 0;
  for (int run = 0; run < 5; ++run) {
    auto start = Clock::now();
    HTTPConnectionResponse r = conn._perform(HTTPConnectionRequest(fake.url(path)));
    raw_best = std::min(raw_best, seconds_since(start));
    if (r.code != 200 || static_cast<long long>(r.body.size()) != bytes) status = 1;
    r = HTTPConnectionResponse{};

    std::atomic<bool> reading{true};
    std::thread sampler([&] {
      while (reading.load()) {
        if (auto h = conn.handle_of(path)) {
          peak_queued = std::max(peak_queued, h->queue.count());
          peak_blocks = std::max(peak_blocks, h->block_cache->size());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    start = Clock::now();
    for (int64_t at = 0; at < bytes; at += kRead) {
      int64_t got = 0;
      const int64_t want = std::min<int64_t>(kRead, bytes - at);
      if (conn.download(path, "", buffer.data(), at, want, bytes, &got).code != RESULT_SUCCESS || got != want) {
        std::fprintf(stderr, "streaming read failed at %lld\n", static_cast<long long>(at));
        status = 1;
        break;
      }
    }
    stream_best = std::min(stream_best, seconds_since(start));
    reading = false;
    sampler.join();
  }
  const double raw_rate = static_cast<double>(bytes) / raw_best / 1e6;
  const double stream_rate = static_cast<double>(bytes) / stream_best / 1e6;
  const double ratio = stream_rate / raw_rate;
  const double held_mb = static_cast<double>(peak_queued) / 1e6 + static_cast<double>(peak_blocks) * 1.048576;

  std::printf("%-44s %14s %14s\n", "Streaming download (TLS, loopback fake)", "result", "target");
  std::printf("%-44s %9.0f MB/s %14s\n", ("raw download " + std::to_string(mb) + " MiB").c_str(), raw_rate, "");
  std::printf("%-44s %9.0f MB/s %14s\n", "sequential read via block cache (128 KiB)", stream_rate, "");
  std::printf("%-44s %13.0f%% %14s\n", "  block cache / raw", ratio * 100, ">= 80%");
  std::printf("%-44s %11.1f MB %14s\n", "  most held by the open file", held_mb, "<= 37 MB");
  std::printf("%-44s %14zu %14s\n", "  most blocks cached", peak_blocks, "<= 6");
  if (ratio < 0.8 || peak_blocks > kDownloadCacheBlocks || held_mb > 37) status = 1;
  set_transport_overrides(TransportOverrides{});
  return status;
}
