#include "backend_runner.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "core/cache_fd.h"
#include "core/connection.h"
#include "core/http_connection.h"
#include "core/log.h"
#include "core/transport.h"
#include "fakes/fake_service.h"
#include "platform/clock.h"
#include "support/test_env.h"

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Incompressible bytes, the same on every run.
bool write_noise(const std::string& path, int64_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::vector<uint64_t> block((1 << 20) / sizeof(uint64_t));
  uint64_t x = 88172645463325252ull;
  bool ok = true;
  for (int64_t done = 0; ok && done < size;) {
    for (uint64_t& w : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    const size_t n = static_cast<size_t>(std::min<int64_t>(1 << 20, size - done));
    ok = ::write(fd, block.data(), n) == static_cast<ssize_t>(n);
    done += static_cast<int64_t>(n);
  }
  return ::close(fd) == 0 && ok;
}

std::shared_ptr<CacheFD> cache_file(const std::string& path, int64_t size) {
  auto fd = std::make_shared<CacheFD>(::open(path.c_str(), O_RDONLY | O_CLOEXEC), path);
  fd->set_bytes_present(size);
  fd->set_mtime(1600000000);
  return fd;
}

struct Figures {
  std::vector<double> seconds;
  double best() const { return *std::min_element(seconds.begin(), seconds.end()); }
  double worst() const { return *std::max_element(seconds.begin(), seconds.end()); }
};

void print_rate(const std::string& what, const Figures& f, double amount, const char* unit, double scale) {
  std::printf("%-48s %9.1f %-8s (%.1f to %.1f; %.2f s best)\n", what.c_str(), amount / scale / f.best(), unit,
              amount / scale / f.worst(), amount / scale / f.best(), f.best());
}

}  // namespace

void quiet_log(const char* keep_env) {
  if (std::getenv("QORM_BENCH_LOG") != nullptr || (keep_env != nullptr && std::getenv(keep_env) != nullptr)) return;
  el::Configurations quiet;
  quiet.setGlobally(el::ConfigurationType::Enabled, "false");
  el::Loggers::setDefaultConfigurations(quiet, true);
}

int64_t mebibytes(std::initializer_list<const char*> envs, int64_t fallback) {
  for (const char* name : envs) {
    if (const char* text = std::getenv(name)) return std::max(1L, std::strtol(text, nullptr, 10));
  }
  return fallback;
}

void sign_in(HTTPConnection& c, const std::string& access, const std::string& refresh) {
  c.access_token = access;
  c.refresh_token = refresh;
  c.token_expiry = static_cast<int32_t>(platform::unix_now() + 3600);
  c.authorized = 1;
  c.started = true;
  c.proxy_queried = 1;
}

namespace {

int measure(const BackendRun& b) {
  Connection& c = *b.connection;
  const char* rounds_text = std::getenv("QORM_BENCH_ROUNDS");
  const int rounds = rounds_text ? std::max(1, std::atoi(rounds_text)) : 3;
  const int64_t size = b.mib << 20;
  const auto fail = [&](const std::string& what) {
    std::printf("%s: %s\n", b.title.c_str(), what.c_str());
    return 1;
  };
  const auto step_done = [&] {
    if (b.fake != nullptr) b.fake->clear_requests();
  };
  testing_support::TempDir dir;
  const std::string big = dir / "big", small = dir / "small";
  if (!write_noise(big, size) || !write_noise(small, 4096)) return fail("cannot write the source files");
  const std::string parent = c.uses_root_path ? b.folder_id : b.folder;
  const std::string big_path = b.folder + "/big.bin";

  // The first login (and the pause the drive makes after it) stays out of the figures.
  try {
    c.ensure_authorization();
  } catch (...) {
    return fail("the login failed");
  }
  Figures up, down, small_up, list;
  std::vector<char> buffer(static_cast<size_t>(b.read_size));
  std::vector<char> expected(buffer.size());
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    const ConnectionResult stored = c.upload(big_path, "", b.folder_id, cache_file(big, size), nullptr);
    if (!stored.ok()) return fail("the large upload failed (code " + std::to_string(stored.code) + ")");
    up.seconds.push_back(seconds_since(start));
    step_done();

    const std::string id = stored.object.id;
    start = Clock::now();
    int64_t last = 0, got = 0;
    for (int64_t at = 0; at < size; at += got) {
      got = 0;
      const int64_t want = std::min<int64_t>(b.read_size, size - at);
      if (!c.download(big_path, id, buffer.data(), at, want, size, &got).ok() || got <= 0) {
        return fail("the download failed at " + std::to_string(at));
      }
      last = at;
    }
    c.close_handle(big_path);
    down.seconds.push_back(seconds_since(start));
    step_done();
    // The last piece read is compared with the source: a read at the wrong place does not pass.
    const int fd = ::open(big.c_str(), O_RDONLY | O_CLOEXEC);
    const int64_t tail = std::min<int64_t>(b.read_size, size - last);
    const bool same = ::pread(fd, expected.data(), static_cast<size_t>(tail), last) == tail &&
                      std::memcmp(expected.data(), buffer.data(), static_cast<size_t>(tail)) == 0;
    ::close(fd);
    if (!same) return fail("the bytes read back differ from the upload");
    if (!c.remove(big_path, id, false).ok()) return fail("cannot remove the large file");

    const std::string name = "small" + std::to_string(round);
    const ConnectionResult folder = c.mkdir(name, parent, 1600000000);
    if (!folder.ok()) return fail("cannot create the folder " + name);
    const std::string folder_path = b.folder + "/" + name;
    start = Clock::now();
    for (int i = 0; i < 1000; ++i) {
      if (!c.upload(folder_path + "/f" + std::to_string(i), "", folder.object.id, cache_file(small, 4096), nullptr)
               .ok()) {
        return fail("a small upload failed");
      }
    }
    small_up.seconds.push_back(seconds_since(start));
    step_done();

    start = Clock::now();
    std::vector<RepoObject> entries;
    if (!c.listdir(folder_path, folder.object.id, entries).ok()) return fail("the listing failed");
    list.seconds.push_back(seconds_since(start));
    step_done();
    if (entries.size() != 1000) return fail("the listing has " + std::to_string(entries.size()) + " entries");
  }

  std::printf("%-48s %18s\n", (b.title + ", " + std::to_string(rounds) + " rounds").c_str(), "best (range)");
  const std::string mib = std::to_string(b.mib) + " MiB";
  print_rate(mib + " upload (" + b.upload_how + ")", up, static_cast<double>(size), "MB/s", 1e6);
  print_rate(mib + " download (" + std::to_string(b.read_size >> 20) + " MiB reads)", down, static_cast<double>(size),
             "MB/s", 1e6);
  print_rate("1,000 files of 4 KiB uploaded one by one", small_up, 1000, "files/s", 1);
  std::printf("%-48s %9.3f s        (%.3f to %.3f)\n", "listing of the 1,000 files", list.best(), list.best(),
              list.worst());
  return 0;
}

}  // namespace

int run(const BackendRun& b) {
  if (b.fake == nullptr) return measure(b);
  b.fake->set_record_bodies(false);
  TransportOverrides o;
  for (const std::string& host : b.fake_hosts) o.connect_to.push_back(b.fake->connect_to(host));
  o.ca_file = b.fake->ca_file();
  set_transport_overrides(o);
  const int status = measure(b);
  set_transport_overrides(TransportOverrides{});
  return status;
}

}  // namespace bench
