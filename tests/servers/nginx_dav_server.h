// A real nginx on 127.0.0.1 serving "/dav/" with its dav module and the dav_ext module (PROPFIND, OPTIONS,
// LOCK, UNLOCK), Basic logins on both ports (see DavServer). Unlike Apache it insists on the trailing
// "/" of a collection's URL: MKCOL, DELETE and MOVE of a folder without it answer 409.
//
// Runs `/usr/sbin/nginx` in the foreground (master as root, one worker as "nobody") with its own
// configuration, logs and temporary folders; its ports are held for its life (it listens with
// SO_REUSEPORT on them), and it is stopped by its pid.
#pragma once

#include "servers/dav_server.h"
#include "support/test_env.h"

namespace testing_support {

class NginxDavServer : public DavServer {
 public:
  NginxDavServer();
  bool digest_on_https() const override { return false; }
};

}  // namespace testing_support
