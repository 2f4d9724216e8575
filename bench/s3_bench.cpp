// The S3 backend against the local S3 server (Swift's s3api on loopback), Signature Version 4: a 1 GiB
// upload (multipart, parts sent side by side), its download in ranged reads, and 1,000 files of 4 KiB
// uploaded one after another and listed. QORM_BENCH_S3_MB sets the large size in MiB (default 1024).
#include <cstdio>
#include <mutex>

#include "backend_runner.h"
#include "connections/s3_connection.h"
#include "servers/swift_server.h"

int main() {
  bench::quiet_log("QORM_BENCH_S3_LOG");
  testing_support::SwiftServer server;
  if (!server.running()) {
    std::printf("s3_bench: the local S3 server cannot run here: %s\n", server.skip_reason().c_str());
    return 1;
  }
  S3Connection c;
  c.options = {{"type", "s3"}, {"host", server.endpoint()}, {"username", "test:tester"}, {"bramblesync", "1"}};
  c.finish_setup();
  c.proxy_queried = 1;
  {
    // No controlling application: the secret is set directly.
    std::lock_guard lock(c.credentials_mutex);
    c.aws_secret_key = testing_support::SwiftServer::kS3SecretKey;
  }
  c.auth_type = AUTH_AWS_V4;
  if (!c.mkdir("bench", "/", 0).ok()) {
    std::printf("s3_bench: cannot create the bucket\n");
    return 1;
  }
  return bench::run({.title = "S3 (local s3api server, loopback)", .connection = &c, .folder = "/bench",
                     .mib = bench::mebibytes({"QORM_BENCH_S3_MB"}), .upload_how = "multipart, 4 parts at once"});
}
