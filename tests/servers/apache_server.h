// A real Apache httpd on 127.0.0.1 for the HTTP authentication tests: Basic over plain HTTP on
// "/basic/", Digest over HTTPS (certificate from the fake services' test CA) on "/digest/", each a
// folder holding "hello.txt" ("hello from apache\n") for the one account `kUser` / `kPassword`.
// "/dav/" is a WebDAV share (mod_dav_fs) of one folder, `dav_dir()`, under Basic on the HTTP port and
// Digest on the HTTPS port; "/dav/forbidden/" in it answers 403 to everyone. Files the server makes
// there belong to "nobody".
//
// Runs `/usr/sbin/apache2 -DFOREGROUND` with its own configuration in a temporary folder (free ports,
// pid file, logs) and stops it by its pid. Its workers run as "nobody", so the folder is readable by all
// (it holds nothing but test credentials). Not thread-safe: one test thread drives a server.
#pragma once

#include <string>
#include <sys/types.h>

#include "support/test_env.h"

namespace testing_support {

class ApacheServer {
 public:
  static constexpr const char* kUser = "webuser";
  static constexpr const char* kPassword = "Web pass 9";
  static constexpr const char* kRealm = "qorm test";

  ApacheServer();
  ~ApacheServer();
  ApacheServer(const ApacheServer&) = delete;
  ApacheServer& operator=(const ApacheServer&) = delete;

  // False (with `skip_reason`) when httpd cannot run here.
  bool running() const { return pid_ > 0; }
  const std::string& skip_reason() const { return skip_reason_; }
  // "http://127.0.0.1:PORT" and "https://127.0.0.1:PORT".
  std::string http_url() const;
  std::string https_url() const;
  std::string log() const;
  // The server's folder behind "/dav/".
  std::string dav_dir() const;

 private:
  std::string dir_;
  std::string skip_reason_;
  HeldPort http_hold_, https_hold_;  // held for the server's life
  const int http_port_ = http_hold_.port();
  const int https_port_ = https_hold_.port();
  pid_t pid_ = -1;
};

}  // namespace testing_support
