// The B2 backend against the fake B2 API on loopback (TLS, the production login host through the
// transport seam, the fake in this process): a 1 GiB upload through the large-file calls (parts sent
// side by side, each with its SHA-1), the same file read back in ranges, and 1,000 files of 4 KiB
// uploaded one by one and listed. QORM_BENCH_B2_MB sets the large file's size in MiB (default 1024).
#include "backend_runner.h"
#include "connections/b2_connection.h"
#include "fakes/b2_fake.h"

int main() {
  bench::quiet_log();
  fakes::B2Fake fake;
  fake.add_bucket("bench");
  B2Connection c;
  c.options = {{"type", "b2"}, {"username", fakes::B2Fake::kAccountId}};
  c.user = fakes::B2Fake::kAccountId;
  c.password = fakes::B2Fake::kApplicationKey;
  c.proxy_queried = 1;
  c.started = true;
  return bench::run({.title = "B2 (fake API, TLS, loopback)", .connection = &c, .folder = "/bench",
                     .mib = bench::mebibytes({"QORM_BENCH_B2_MB"}), .upload_how = "large file, 4 parts at once",
                     .fake = &fake.service(), .fake_hosts = {fakes::B2Fake::kAuthHost}});
}
