// The Swift backend against the local Swift proxy (the v1.0 login): a 1 GiB upload (segmented above the
// server's object limit), its download through the streaming reads, and 1,000 files of 4 KiB uploaded
// one after another and listed. QORM_BENCH_SWIFT_MB sets the large size in MiB (default 1024).
#include <cstdio>
#include <mutex>

#include "backend_runner.h"
#include "connections/swift_connection.h"
#include "servers/swift_server.h"

int main() {
  bench::quiet_log("QORM_BENCH_SWIFT_LOG");
  testing_support::SwiftServer server;
  if (!server.running()) {
    std::printf("swift_bench: the local Swift server cannot run here: %s\n", server.skip_reason().c_str());
    return 1;
  }
  SwiftConnection c;
  c.options = {{"type", "swift"}, {"host", server.auth_url()}, {"username", "test:tester"}, {"bramblesync", "1"}};
  c.finish_setup();
  c.proxy_queried = 1;
  {
    // No controlling application: the key is set directly.
    std::lock_guard lock(c.credentials_mutex);
    c.keystone_password = testing_support::SwiftServer::kS3SecretKey;
  }
  if (!c.mkdir("bench", "/", 0).ok()) {
    std::printf("swift_bench: cannot create the container\n");
    return 1;
  }
  return bench::run({.title = "Swift (local proxy, loopback)", .connection = &c, .folder = "/bench",
                     .mib = bench::mebibytes({"QORM_BENCH_SWIFT_MB"}), .upload_how = "one PUT"});
}
