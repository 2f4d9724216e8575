// The Bramblecove backend against the fake service on loopback (TLS, the server's name through the
// transport seam): a 1 GB upload (one chunked form-data request), the same file read back in ranges
// through `download`, and 1,000 small files uploaded one by one and listed.
// QORM_BENCH_BRAMBLECOVE_MB sets the large file's size in MiB (default 1024).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "connections/bramblecove_connection.h"
#include "core/cache_fd.h"
#include "core/log.h"
#include "core/transport.h"
#include "fakes/bramblecove_fake.h"
#include "support/test_env.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::shared_ptr<CacheFD> cache_file(const std::string& path, size_t size) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::string block(1 << 20, '\0');
  uint64_t x = 88172645463325252ull;
  for (size_t done = 0; done < size;) {
    for (char& c : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x);
    }
    const size_t n = std::min(block.size(), size - done);
    if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) std::abort();
    done += n;
  }
  auto cfd = std::make_shared<CacheFD>(fd, path);
  cfd->set_bytes_present(static_cast<int64_t>(size));
  cfd->set_mtime(1600000000);
  return cfd;
}

}  // namespace

int main() {
  el::Configurations quiet;
  quiet.setGlobally(el::ConfigurationType::Enabled, "false");
  el::Loggers::setDefaultConfigurations(quiet, true);

  const char* mb_env = std::getenv("QORM_BENCH_BRAMBLECOVE_MB");
  const size_t mb = mb_env ? static_cast<size_t>(std::strtoul(mb_env, nullptr, 10)) : 1024;
  fakes::BramblecoveFake fake;
  fake.start();
  fake.put_folder("/small");
  TransportOverrides o;
  o.connect_to = {fake.connect_to()};
  o.ca_file = fake.core().ca_file();
  set_transport_overrides(o);
  BramblecoveConnection conn;
  conn.options["host"] = fakes::BramblecoveFake::kHost;
  conn.finish_setup();
  conn.access_token = "bramblecove-test-token";
  conn.token_expiry = INT32_MAX;
  conn.authorized = 1;
  conn.started = true;
  conn.proxy_queried = 1;
  testing_support::TempDir tmp;
  int status = 0;

  const size_t size = mb << 20;
  auto big = cache_file(tmp / "big", size);
  auto start = Clock::now();
  if (!conn.upload("/big.bin", "", "", big, nullptr).ok()) status = 1;
  const double up = seconds_since(start);

  std::vector<char> buffer(64 << 20);
  start = Clock::now();
  for (size_t at = 0; at < size; at += buffer.size()) {
    int64_t n = 0;
    const int64_t want = static_cast<int64_t>(std::min(buffer.size(), size - at));
    if (!conn.download("/big.bin", "", buffer.data(), static_cast<int64_t>(at), want, static_cast<int64_t>(size), &n).ok() ||
        n != want) {
      status = 1;
    }
  }
  const double down = seconds_since(start);

  auto small = cache_file(tmp / "small", 4096);
  start = Clock::now();
  for (int i = 0; i < 1000; ++i) {
    small->set_position(0);
    if (!conn.upload("/small/f" + std::to_string(i), "", "", small, nullptr).ok()) status = 1;
  }
  const double small_up = seconds_since(start);
  start = Clock::now();
  std::vector<RepoObject> entries;
  if (!conn.listdir("/small", "", entries).ok() || entries.size() != 1000) status = 1;
  const double list = seconds_since(start);

  std::printf("%-44s %10s %12s\n", "Bramblecove backend (fake API, TLS, loopback)", "seconds", "rate");
  std::printf("%-44s %10.2f %9.0f MB/s\n", (std::to_string(mb) + " MiB upload (chunked form-data)").c_str(), up,
              static_cast<double>(size) / 1e6 / up);
  std::printf("%-44s %10.2f %9.0f MB/s\n", (std::to_string(mb) + " MiB download (streamed, 64 MiB reads)").c_str(), down,
              static_cast<double>(size) / 1e6 / down);
  std::printf("%-44s %10.2f %9.0f files/s\n", "1,000 files of 4 KiB uploaded", small_up, 1000 / small_up);
  std::printf("%-44s %10.2f\n", "listing of the 1,000 files", list);
  set_transport_overrides(TransportOverrides{});
  return status;
}
