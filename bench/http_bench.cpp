// The HTTP transport against the TLS fake service on loopback:
// - connection reuse: many small requests in a row, one after the other and from 8 threads, and how
//   many TLS connections the fake saw for them (target: one for the sequential run);
// - a 1 GB download through `_perform` against the `curl` program on the same fake and the same URL
//   (target: at least 80% of curl's rate).
// Each download runs five times, alternating, and the best of each counts (the machine is shared).
// QORM_BENCH_HTTP_MB sets the download size in MiB (default 1024); QORM_BENCH_HTTP_LOG=1 keeps the
// transport's log lines.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/http_connection.h"
#include "core/log.h"
#include "fakes/fake_service.h"
#include "fakes/http_fixture.h"
#include "support/run_process.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  // Log records would drown the table: the transport logs one line per request.
  el::Configurations quiet;
  quiet.setGlobally(el::ConfigurationType::Enabled, "false");
  if (std::getenv("QORM_BENCH_HTTP_LOG") == nullptr) el::Loggers::setDefaultConfigurations(quiet, true);

  fakes::FakeService fake;
  http_test::add_test_routes(fake);
  fake.start();
  TransportOverrides o;
  o.ca_file = fake.ca_file();
  set_transport_overrides(o);
  http_test::TestConnection conn;
  int status = 0;

  // Connection reuse.
  constexpr int kSmall = 2000;
  auto start = Clock::now();
  for (int i = 0; i < kSmall; ++i) {
    if (conn._perform(HTTPConnectionRequest(fake.url("/status/200"))).code != 200) status = 1;
  }
  const double sequential = seconds_since(start);
  const size_t sequential_connections = fake.connection_count();
  fake.clear_requests();
  start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kSmall / 8; ++i) conn._perform(HTTPConnectionRequest(fake.url("/status/200")));
    });
  }
  for (auto& th : threads) th.join();
  const double parallel = seconds_since(start);
  const size_t parallel_connections = fake.connection_count();

  // 1 GB download.
  const char* mb_env = std::getenv("QORM_BENCH_HTTP_MB");
  const long long mb = mb_env ? std::atoll(mb_env) : 1024;
  const long long bytes = mb * 1024 * 1024;
  const std::string url = fake.url("/big/" + std::to_string(bytes));
  double transport_best = 1e9, curl_best = 1e9;
  for (int run = 0; run < 5; ++run) {
    start = Clock::now();
    HTTPConnectionResponse r = conn._perform(HTTPConnectionRequest(url));
    const double t = seconds_since(start);
    if (r.code != 200 || static_cast<long long>(r.body.size()) != bytes) {
      std::fprintf(stderr, "transport download failed: %d, %zu bytes\n", r.code, r.body.size());
      status = 1;
    }
    transport_best = std::min(transport_best, t);

    start = Clock::now();
    testing_support::ProcessResult c = testing_support::run_process(
        {"/usr/bin/curl", "-s", "-o", "/dev/null", "--cacert", fake.ca_file(), "-w", "%{size_download}", url});
    const double tc = seconds_since(start);
    if (c.exit_code != 0 || c.out != std::to_string(bytes)) status = 1;
    curl_best = std::min(curl_best, tc);
  }
  const double transport_rate = static_cast<double>(bytes) / transport_best / 1e6;
  const double curl_rate = static_cast<double>(bytes) / curl_best / 1e6;
  const double ratio = transport_rate / curl_rate;

  std::printf("%-44s %14s %14s\n", "HTTP transport (TLS, loopback fake)", "result", "target");
  std::printf("%-44s %11.1f us %14s\n", "small GET, sequential (per request)", sequential / kSmall * 1e6, "");
  std::printf("%-44s %14zu %14s\n", "  TLS connections for 2000 requests", sequential_connections, "1");
  std::printf("%-44s %11.1f us %14s\n", "small GET, 8 threads (per request)", parallel / kSmall * 1e6, "");
  std::printf("%-44s %14zu %14s\n", "  TLS connections for 2000 requests", parallel_connections, "<= 16");
  std::printf("%-44s %9.0f MB/s %14s\n", ("download " + std::to_string(mb) + " MiB, transport").c_str(),
              transport_rate, "");
  std::printf("%-44s %9.0f MB/s %14s\n", ("download " + std::to_string(mb) + " MiB, curl").c_str(), curl_rate, "");
  std::printf("%-44s %13.0f%% %14s\n", "  transport / curl", ratio * 100, ">= 80%");
  if (sequential_connections != 1 || ratio < 0.8) status = 1;
  set_transport_overrides(TransportOverrides{});
  return status;
}
