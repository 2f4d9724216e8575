// The OneDrive backend against the fake Graph drive API on loopback (TLS, the production hosts through
// the transport seam, the fake in this process): a 1 GiB upload session in 7,864,320-byte pieces, the
// same file read back in ranges through the content redirect, and 1,000 files of 4 KiB uploaded one by
// one (one PUT each) and listed. QORM_BENCH_ONEDRIVE_MB sets the large file's size in MiB (default 1024).
#include "backend_runner.h"
#include "connections/onedrive_connection.h"
#include "fakes/onedrive_fake.h"

int main() {
  bench::quiet_log();
  fakes::OneDriveFake fake;
  fake.start();
  const std::string folder_id = fake.put_folder("bench");
  OneDriveConnection c;
  c.options = {{"type", "onedrive"}, {"username", "me@example.com"}};
  c.finish_setup();
  bench::sign_in(c, fake.token(), fake.refresh_token());
  return bench::run({.title = "OneDrive (fake API, TLS, loopback)", .connection = &c, .folder = "/bench",
                     .folder_id = folder_id + "|" + fakes::OneDriveFake::kPersonalDrive,
                     .mib = bench::mebibytes({"QORM_BENCH_ONEDRIVE_MB"}), .upload_how = "session, 7.5 MiB pieces",
                     .fake = &fake.core(),
                     .fake_hosts = {fakes::OneDriveFake::kPersonalHost, fakes::OneDriveFake::kLiveLogin}});
}
