// A real WebDAV server on 127.0.0.1 for the WebDAV tests, whichever program serves it: "/dav/" on an HTTP
// and an HTTPS port (certificate from the fake services' test CA) shares one folder, `dav_dir()`, for the
// one account `kUser` / `kPassword`; any folder named "forbidden" in it answers 403 to everyone. Files the
// server makes there belong to "nobody".
//
// The server runs in the foreground with its own configuration in a temporary folder directly under /tmp
// (its workers, "nobody", cannot pass the test root's private folders) and is stopped by its pid. Not
// thread-safe: one test thread drives a server.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "support/test_env.h"

namespace testing_support {

class DavServer {
 public:
  static constexpr const char* kUser = "webuser";
  static constexpr const char* kPassword = "Web pass 9";

  virtual ~DavServer();
  DavServer(const DavServer&) = delete;
  DavServer& operator=(const DavServer&) = delete;

  // False (with `skip_reason`) when the server cannot run here.
  bool running() const { return pid_ > 0; }
  const std::string& skip_reason() const { return skip_reason_; }
  // "http://127.0.0.1:PORT" and "https://127.0.0.1:PORT".
  std::string http_url() const;
  std::string https_url() const;
  // The server's folder behind "/dav/".
  std::string dav_dir() const;
  std::string log() const;
  // Whether HTTPS logins use Digest (else Basic).
  virtual bool digest_on_https() const = 0;

 protected:
  DavServer() = default;
  // Makes the temporary folder with "www/dav" (writable by "nobody"), the certificate ("server.pem",
  // "server.key") and "htpasswd"; false (with the reason set) when `program` cannot run here.
  bool prepare(const std::string& program);
  // Starts `argv` with its output in "stdout.log" and waits until both ports accept connections.
  void start(const std::vector<std::string>& argv, const std::string& what);

  std::string dir_;
  std::string skip_reason_;
  // Held for the server's life: the server binds them too (share_held_ports_env).
  HeldPort http_hold_, https_hold_;
  const int http_port_ = http_hold_.port();
  const int https_port_ = https_hold_.port();
  pid_t pid_ = -1;
};

}  // namespace testing_support
