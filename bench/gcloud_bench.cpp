// The Cloud Storage backend against the fake JSON API on loopback (TLS, production host names through
// the transport seam, the fake in this process): a 1 GiB multipart upload streamed from the cache file,
// the same file read back in ranges, and 1,000 files of 4 KiB uploaded one by one and listed.
// QORM_BENCH_GCLOUD_MB sets the large file's size in MiB (default 1024).
#include "backend_runner.h"
#include "connections/gcloud_connection.h"
#include "fakes/gcs_fake.h"

int main() {
  bench::quiet_log();
  fakes::GcsFake fake;
  fake.add_bucket("bench");
  GCloudConnection c;
  c.options = {{"type", "gcloud"}, {"host", fakes::GcsFake::kProject}};
  c.refresh_token = fakes::GcsFake::kRefreshToken;
  c.proxy_queried = 1;
  c.started = true;
  return bench::run({.title = "Cloud Storage (fake API, TLS, loopback)", .connection = &c, .folder = "/bench",
                     .mib = bench::mebibytes({"QORM_BENCH_GCLOUD_MB"}), .upload_how = "one multipart request",
                     .fake = &fake.service(), .fake_hosts = {fakes::GcsFake::kApiHost, fakes::GcsFake::kTokenHost}});
}
