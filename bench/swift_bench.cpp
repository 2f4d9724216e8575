// The Swift backend against the local Swift proxy (the v1.0 login):
// - a 1 GB upload (one PUT) and its download through the streaming reads, 8 MiB at a time;
// - 1,000 small files (4 KiB) uploaded one after another, as the queue sends them.
// Each figure is the best of three runs (the machine is shared). QORM_BENCH_SWIFT_MB sets the large size
// in MiB (default 1024); QORM_BENCH_SWIFT_LOG=1 keeps the transport's log lines.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "connections/swift_connection.h"
#include "core/cache_fd.h"
#include "core/log.h"
#include "servers/swift_server.h"
#include "support/test_env.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::shared_ptr<CacheFD> cache_file(const std::string& path, int64_t size) {
  auto fd = std::make_shared<CacheFD>(::open(path.c_str(), O_RDWR | O_CLOEXEC), path);
  fd->set_bytes_present(size);
  return fd;
}

}  // namespace

int main() {
  el::Configurations quiet;
  quiet.setGlobally(el::ConfigurationType::Enabled, "false");
  if (std::getenv("QORM_BENCH_SWIFT_LOG") == nullptr) el::Loggers::setDefaultConfigurations(quiet, true);

  testing_support::SwiftServer server;
  if (!server.running()) {
    std::printf("swift_bench: the local Swift server cannot run here: %s\n", server.skip_reason().c_str());
    return 1;
  }
  const char* mb_text = std::getenv("QORM_BENCH_SWIFT_MB");
  const int64_t mb = mb_text ? std::max(1L, std::strtol(mb_text, nullptr, 10)) : 1024;
  const int64_t size = mb << 20;
  testing_support::TempDir dir;

  SwiftConnection c;
  c.options = {{"type", "swift"}, {"host", server.auth_url()}, {"username", "test:tester"}, {"bramblesync", "1"}};
  c.finish_setup();
  {
    // No controlling application: the key is set directly.
    std::lock_guard lock(c.credentials_mutex);
    c.keystone_password = testing_support::SwiftServer::kS3SecretKey;
  }
  if (!c.mkdir("bench", "/", 0).ok()) {
    std::printf("swift_bench: cannot create the container\n");
    return 1;
  }

  const std::string big = dir / "big";
  {
    std::string block(1 << 20, 'x');
    int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    for (int64_t i = 0; i < mb; ++i) {
      for (size_t k = 0; k < block.size(); k += 4096) block[k] = static_cast<char>(i + static_cast<int64_t>(k));
      if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) return 1;
    }
    ::close(fd);
  }
  double best_up = 1e9, best_down = 1e9, best_small = 1e9;
  std::vector<char> buffer(8 << 20);
  for (int run = 0; run < 3; ++run) {
    auto start = Clock::now();
    if (!c.upload("/bench/big.bin", "", "", cache_file(big, size), nullptr).ok()) {
      std::printf("swift_bench: the upload failed\n");
      return 1;
    }
    best_up = std::min(best_up, seconds_since(start));

    start = Clock::now();
    for (int64_t at = 0; at < size;) {
      int64_t got = 0;
      const int64_t want = std::min<int64_t>(static_cast<int64_t>(buffer.size()), size - at);
      if (!c.download("/bench/big.bin", "", buffer.data(), at, want, size, &got).ok() || got <= 0) {
        std::printf("swift_bench: the download failed at %lld\n", static_cast<long long>(at));
        return 1;
      }
      at += got;
    }
    c.close_handle("/bench/big.bin");
    best_down = std::min(best_down, seconds_since(start));

    const std::string small = dir / "small";
    testing_support::write_file(small, std::string(4096, 's'));
    start = Clock::now();
    for (int i = 0; i < 1000; ++i) {
      if (!c.upload("/bench/small/f" + std::to_string(run) + "-" + std::to_string(i), "", "", cache_file(small, 4096),
                    nullptr)
               .ok()) {
        std::printf("swift_bench: a small upload failed\n");
        return 1;
      }
    }
    best_small = std::min(best_small, seconds_since(start));
  }
  std::printf("%-44s %10s\n", "Swift against the local server (best of 3)", "figure");
  std::printf("%-44s %7.1f MB/s (%.1f s)\n", ("upload of " + std::to_string(mb) + " MiB, one PUT").c_str(),
              static_cast<double>(size) / 1e6 / best_up, best_up);
  std::printf("%-44s %7.1f MB/s (%.1f s)\n", ("download of " + std::to_string(mb) + " MiB, streamed").c_str(),
              static_cast<double>(size) / 1e6 / best_down, best_down);
  std::printf("%-44s %7.0f files/s (%.1f s)\n", "1,000 files of 4 KiB, one after another", 1000.0 / best_small,
              best_small);
  return 0;
}
