// The Dropbox backend against the fake Dropbox API on loopback (TLS, production host names through the
// transport seam, the fake in this process): a 1 GiB upload (an upload session in 50 MB pieces), the
// same file read back in ranges, and 1,000 files of 4 KiB uploaded one by one and listed.
// QORM_BENCH_DROPBOX_MB sets the large file's size in MiB (default 1024).
#include "backend_runner.h"
#include "connections/dropbox_connection.h"
#include "fakes/dropbox_fake.h"

int main() {
  bench::quiet_log();
  fakes::DropboxFake fake;
  fake.start();
  fake.put_folder("/bench");
  DropboxConnection c;
  c.access_token = fake.token();
  c.authorized = 1;
  c.started = true;
  c.proxy_queried = 1;
  return bench::run({.title = "Dropbox (fake API, TLS, loopback)", .connection = &c, .folder = "/bench",
                     .mib = bench::mebibytes({"QORM_BENCH_DROPBOX_MB"}), .upload_how = "session, 50 MB pieces",
                     .fake = &fake.core(),
                     .fake_hosts = {fakes::DropboxFake::kApiHost, fakes::DropboxFake::kContentHost}});
}
