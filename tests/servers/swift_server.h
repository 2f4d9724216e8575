// A real OpenStack Swift cluster of one device on 127.0.0.1, with the s3api middleware in front: the S3
// server of the S3 tests and the Swift server of the Swift tests.
//
// `SwiftServer` writes swift.conf, the three rings and the server configurations into a temporary folder,
// then runs memcached (tempauth keeps its tokens there) and the account, container, object and proxy
// servers (Debian's packaged Swift) as children on free ports, stopped by pid. Logins:
//   - S3 (V2 and V4 signatures, checked strictly): access key `kS3AccessKey`, secret `kS3SecretKey`;
//   - Swift v1.0 (tempauth): `auth_url()` with `X-Auth-User`/`X-Auth-Key`, the same pair;
//   - a second account without admin rights on its own storage account: `kOtherUser` / `kOtherKey`.
// `shared()` is one server per test program, started on first use from the calling (main) thread and
// stopped when the program exits. Not thread-safe: one test thread drives a server.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

#include "support/test_env.h"

namespace testing_support {

class SwiftServer {
 public:
  static constexpr const char* kS3AccessKey = "test:tester";
  static constexpr const char* kS3SecretKey = "testing";
  static constexpr const char* kOtherUser = "other:reader";
  static constexpr const char* kOtherKey = "reading";
  static constexpr const char* kRegion = "us-east-1";

  // `max_file_size` above 0: the proxy's largest single object instead of Swift's own (5 GiB), so that
  // tests can cross it with small files.
  explicit SwiftServer(int64_t max_file_size = 0);
  ~SwiftServer();
  SwiftServer(const SwiftServer&) = delete;
  SwiftServer& operator=(const SwiftServer&) = delete;

  static SwiftServer& shared();

  // False (with `skip_reason`) when Swift cannot run here; tests then fail with it.
  bool running() const { return proxy_pid_ > 0; }
  const std::string& skip_reason() const { return skip_reason_; }

  int port() const { return proxy_port_; }
  // "http://127.0.0.1:<port>/": the S3 endpoint (path-style buckets).
  std::string endpoint() const;
  // "http://127.0.0.1:<port>/auth/v1.0".
  std::string auth_url() const;
  // The folder holding the object server's device (objects/<partition>/.../<timestamp>.data).
  std::string device_dir() const;
  // The proxy's log and the other servers' logs, for failure messages.
  std::string log() const;

  // A request to the native Swift API as `kS3AccessKey` (a v1.0 token, fetched once), on a path below the
  // account ("/bucket/key"; "" for the account). Answers the status (0 when the server was not reached).
  struct Reply {
    int status = 0;
    std::string body;
    std::map<std::string, std::string> headers;  // lower-cased names
  };
  Reply swift(const std::string& method, const std::string& path, const std::string& body = std::string(),
              const std::map<std::string, std::string>& headers = {});
  // The storage URL and token of a v1.0 login; empty when refused.
  std::pair<std::string, std::string> login(const std::string& user, const std::string& key) const;

  // Object content straight from the native API ("" and false when missing).
  bool object(const std::string& bucket, const std::string& key, std::string* content);
  // Names of the objects of `bucket` (every page), as Swift stores them.
  std::vector<std::string> object_names(const std::string& bucket);

  // Copies of either API answered as some servers answer them, from the next request on ("" lifts it):
  // "keeps-escapes": a copy whose source holds "%23" or "%26" is not found (404 NoSuchKey), as on a
  // server that leaves those escapes in the name it looks for; a status ("403", "500"): every copy is
  // refused with it.
  void fault_copies(const std::string& how);
  // Container listings of either API answered, from the next request on, as they stood `seconds` before
  // (as far as the proxy saw them then), as a cluster whose container updates lag answers them; 0 lifts it.
  void list_late(int seconds);

  void stop();
  // Starts the stopped servers again on the same ports with the same store.
  bool restart();

 private:
  bool start();
  bool start_memcached();
  pid_t start_process(const std::vector<std::string>& argv, const std::string& log,
                      const std::vector<std::string>& env = {});

  TempDir dir_;
  int64_t max_file_size_ = 0;
  std::string skip_reason_;
  // The proxy's and the storage servers' ports, held for the cluster's life (restarts keep them).
  HeldPort proxy_hold_, account_hold_, container_hold_, object_hold_;
  const int proxy_port_ = proxy_hold_.port();
  const int account_port_ = account_hold_.port();
  const int container_port_ = container_hold_.port();
  const int object_port_ = object_hold_.port();
  int memcached_port_ = 0;
  int log_sink_fd_ = -1;
  std::string proxy_conf_;  // memcached's port still to be filled in
  pid_t proxy_pid_ = -1;
  std::vector<pid_t> pids_;
  std::string storage_url_;
  std::string token_;
};

}  // namespace testing_support
