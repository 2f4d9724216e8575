// The measurements every backend benchmark makes, through the backend's Connection class as the
// operation queue drives it: a large file uploaded, the same file read back in ranges, 1,000 files of
// 4 KiB uploaded one after another into a new folder, and that folder listed. Each round removes the
// large file again; the table gives the best round and the range over all rounds.
//
// Environment: QORM_BENCH_ROUNDS (rounds, default 3), QORM_BENCH_LOG=1 keeps the log lines.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

class Connection;
class HTTPConnection;
namespace fakes {
class FakeService;
}

namespace bench {

// Silences the log unless QORM_BENCH_LOG (or `keep_env`) is set.
void quiet_log(const char* keep_env = nullptr);

// The large file's size in MiB: the first of `envs` that is set (at least 1), else `fallback`.
int64_t mebibytes(std::initializer_list<const char*> envs, int64_t fallback = 1024);

struct BackendRun {
  std::string title{};  // the table's heading, e.g. "Box (fake API, TLS, loopback)"
  Connection* connection = nullptr;
  // An existing folder that receives the files, and its id for backends that address items by id.
  std::string folder{};
  std::string folder_id{};
  int64_t mib = 1024;
  std::string upload_how{};  // e.g. "upload session, 50 MB pieces"
  int64_t read_size = 8 << 20;
  // A fake service in this process that stands in for `fake_hosts` (port 443) for the run. Its log
  // keeps no bodies and is dropped after each step, so that only its store holds the data.
  fakes::FakeService* fake = nullptr;
  std::vector<std::string> fake_hosts{};
};

// Marks an OAuth2 drive as signed in with `access` (valid for an hour) and `refresh`, past its start.
void sign_in(HTTPConnection& c, const std::string& access, const std::string& refresh);

// Prints the table; 0 when every step of every round succeeded, else 1 (after saying which failed).
int run(const BackendRun& run);

}  // namespace bench
