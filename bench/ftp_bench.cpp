// The FTP backend against pure-ftpd on loopback, plain and with TLS on both connections:
// - a 1 GB upload (one STOR from a cache file) and its download in the 4 MiB pieces the drive reads;
// - 1,000 files of 4 KiB uploaded one after the other, then the folder listed.
// Prints a table; QORM_BENCH_FTP_MB sets the large file's size in MiB (default 1024).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "connections/ftp_connection.h"
#include "core/cache_fd.h"
#include "core/log.h"
#include "core/transport.h"
#include "fakes/scripted_parent.h"
#include "platform/clock.h"
#include "servers/ftp_servers.h"
#include "support/test_env.h"

namespace {

using Clock = std::chrono::steady_clock;
using testing_support::FtpTls;
using testing_support::PureFtpdServer;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::shared_ptr<CacheFD> cache_file(const std::string& path, int64_t size) {
  auto fd = std::make_shared<CacheFD>(::open(path.c_str(), O_RDONLY), path);
  fd->set_bytes_present(size);
  fd->set_position(0);
  return fd;
}

int run(FtpTls tls, const char* authentication, int64_t mb) {
  PureFtpdServer server(tls);
  if (!server.running()) {
    std::printf("pure-ftpd cannot run here: %s\n", server.skip_reason().c_str());
    return 1;
  }
  fakes::ScriptedParent parent([&](const std::string& line) -> std::optional<std::string> {
    if (line.starts_with("CORVALTINE_AUTH_PASSWORD:")) return server.password();
    if (line.starts_with("CORVALTINE_PROXY_URL:")) return std::string();
    return std::nullopt;
  });
  TransportOverrides o;
  o.ca_file = server.ca_file();
  set_transport_overrides(o);
  FTPConnection c;
  c.options = {{"type", "ftp"}, {"host", server.host()}, {"username", server.user()}};
  if (*authentication) c.options["authentication"] = authentication;
  c.finish_setup();
  c.ensure_authorization();
  int status = 0;
  const char* mode = *authentication ? authentication : "plain";

  // Large file.
  testing_support::TempDir dir;
  const std::string big = dir / "big";
  const int64_t size = mb << 20;
  {
    std::string block(1 << 20, 'x');
    int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (int64_t i = 0; i < mb; ++i) {
      block[0] = static_cast<char>(i);
      if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) status = 1;
    }
    ::close(fd);
  }
  auto start = Clock::now();
  if (!c.upload("/big", "", "", cache_file(big, size), nullptr).ok()) status = 1;
  const double up = seconds_since(start);
  std::vector<char> buffer(4 << 20);
  start = Clock::now();
  for (int64_t offset = 0; offset < size; offset += static_cast<int64_t>(buffer.size())) {
    int64_t count = 0;
    if (!c.download("/big", "", buffer.data(), offset, static_cast<int64_t>(buffer.size()), size, &count).ok() ||
        count <= 0) {
      status = 1;
      break;
    }
  }
  const double down = seconds_since(start);
  std::printf("%-8s upload %lld MiB      %7.2f s  %7.1f MB/s\n", mode, static_cast<long long>(mb), up,
              static_cast<double>(size) / 1e6 / up);
  std::printf("%-8s download %lld MiB    %7.2f s  %7.1f MB/s (4 MiB reads)\n", mode, static_cast<long long>(mb), down,
              static_cast<double>(size) / 1e6 / down);

  // Small files.
  const std::string small = dir / "small";
  testing_support::write_file(small, std::string(4096, 's'));
  if (!c.mkdir("many", "/", 0).ok()) status = 1;
  start = Clock::now();
  for (int i = 0; i < 1000; ++i) {
    if (!c.upload("/many/f" + std::to_string(i), "", "", cache_file(small, 4096), nullptr).ok()) status = 1;
  }
  const double files = seconds_since(start);
  start = Clock::now();
  std::vector<RepoObject> entries;
  if (!c.listdir("/many", "", entries).ok() || entries.size() != 1000) status = 1;
  const double listing = seconds_since(start);
  std::printf("%-8s 1,000 uploads of 4 KiB  %7.2f s  %7.0f files/s\n", mode, files, 1000 / files);
  std::printf("%-8s listing 1,000 files     %7.3f s\n", mode, listing);
  set_transport_overrides(TransportOverrides{});
  return status;
}

}  // namespace

int main() {
  el::Configurations quiet;
  quiet.setGlobally(el::ConfigurationType::Enabled, "false");
  el::Loggers::setDefaultConfigurations(quiet, true);
  int64_t mb = 1024;
  if (const char* v = std::getenv("QORM_BENCH_FTP_MB")) mb = std::max<int64_t>(1, std::atoll(v));
  int status = run(FtpTls::kNone, "", mb);
  status |= run(FtpTls::kRequired, "ENC_REQ", mb);
  testing_support::remove_tree(testing_support::test_root());
  return status;
}
