// The cloud-drive backend against the fake cloud-drive API on loopback (TLS, the production hosts through
// the transport seam, the fake in this process): a 1 GiB multipart upload in one request, the same file
// read back in ranges, and 1,000 files of 4 KiB uploaded one by one and listed.
// QORM_BENCH_CLOUDDRIVE_MB sets the large file's size in MiB (default 1024).
#include "backend_runner.h"
#include "connections/clouddrive_connection.h"
#include "fakes/clouddrive_fake.h"

int main() {
  bench::quiet_log();
  fakes::CloudDriveFake fake;
  fake.start();
  const std::string folder_id = fake.put_folder("/bench");
  CloudDriveConnection c;
  c.options["type"] = "clouddrive";
  c.finish_setup();
  bench::sign_in(c, "cd-test-token", "cd-refresh-token");
  return bench::run({.title = "Cloud drive (fake API, TLS, loopback)", .connection = &c, .folder = "/bench",
                     .folder_id = folder_id, .mib = bench::mebibytes({"QORM_BENCH_CLOUDDRIVE_MB"}),
                     .upload_how = "one multipart request", .fake = &fake.core(),
                     .fake_hosts = {fakes::CloudDriveFake::kOAuthHost, fakes::CloudDriveFake::kDiscoveryHost,
                                    fakes::CloudDriveFake::kMetadataHost, fakes::CloudDriveFake::kContentHost}});
}
