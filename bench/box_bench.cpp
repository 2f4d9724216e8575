// The Box backend against the fake Box API on loopback (TLS, the production hosts through the transport
// seam, the fake in this process): a 1 GiB form-data upload on the upload host, the same file read back
// in ranges through the content redirect, and 1,000 files of 4 KiB uploaded one by one and listed.
// QORM_BENCH_BOX_MB sets the large file's size in MiB (default 1024).
#include "backend_runner.h"
#include "connections/box_connection.h"
#include "fakes/box_fake.h"

int main() {
  bench::quiet_log();
  fakes::BoxFake fake;
  fake.start();
  const std::string folder_id = fake.put_folder("/bench");
  BoxConnection c;
  c.options["type"] = "box";
  c.finish_setup();
  bench::sign_in(c, "box-test-token", "box-refresh-token");
  return bench::run({.title = "Box (fake API, TLS, loopback)", .connection = &c, .folder = "/bench",
                     .folder_id = folder_id, .mib = bench::mebibytes({"QORM_BENCH_BOX_MB"}),
                     .upload_how = "one form-data request", .fake = &fake.core(),
                     .fake_hosts = {fakes::BoxFake::kApiHost, fakes::BoxFake::kUploadHost, fakes::BoxFake::kWebHost,
                                    fakes::BoxFake::kDownloadHost}});
}
