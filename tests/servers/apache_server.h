// A real Apache httpd on 127.0.0.1 for the HTTP authentication tests: Basic over plain HTTP on
// "/basic/", Digest over HTTPS (certificate from the fake services' test CA) on "/digest/", each a
// folder holding "hello.txt" ("hello from apache\n") for the one account `kUser` / `kPassword`.
// "/dav/" is a WebDAV share (mod_dav_fs, see DavServer) under Basic on the HTTP port and Digest on the
// HTTPS port.
//
// Runs `/usr/sbin/apache2 -DFOREGROUND` with its own configuration in a temporary folder (held ports,
// pid file, logs) and stops it by its pid. Its workers run as "nobody", so the folder is readable by all
// (it holds nothing but test credentials).
#pragma once

#include "servers/dav_server.h"

namespace testing_support {

class ApacheServer : public DavServer {
 public:
  static constexpr const char* kRealm = "qorm test";

  ApacheServer();
  bool digest_on_https() const override { return true; }
};

}  // namespace testing_support
