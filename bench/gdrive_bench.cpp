// The Google Drive backend against the fake Drive API on loopback (TLS, the production host through the
// transport seam, the fake in this process): a 1 GiB multipart upload, the same file read back in
// ranges, and 1,000 files of 4 KiB uploaded one by one and listed. The fake keeps trashed files, so
// each round's large file stays in memory. QORM_BENCH_GDRIVE_MB sets its size in MiB (default 1024).
#include <filesystem>

#include "backend_runner.h"
#include "connections/gdrive_connection.h"
#include "fakes/gdrive_fake.h"
#include "fs/files_db.h"
#include "support/test_env.h"

int main() {
  bench::quiet_log();
  fakes::GDriveFake fake;
  fake.start();
  const std::string folder_id = fake.add_folder("", "bench");
  testing_support::TempDir tmp;
  std::filesystem::create_directories(tmp / "drive");
  FilesDB db(tmp / "drive", tmp / "drive/", "/mnt", nullptr, FilesDB::Options{});
  GDriveConnection c(&db);
  c.options["type"] = "gdrive";
  c.finish_setup();
  bench::sign_in(c, fake.token(), fakes::GDriveFake::kRefreshToken);
  return bench::run({.title = "Google Drive (fake API, TLS, loopback)", .connection = &c, .folder = "/bench",
                     .folder_id = folder_id, .mib = bench::mebibytes({"QORM_BENCH_GDRIVE_MB"}),
                     .upload_how = "one multipart request", .fake = &fake.core(),
                     .fake_hosts = {fakes::GDriveFake::kHost}});
}
