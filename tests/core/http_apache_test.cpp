// libcurl's Basic and Digest schemes through the transport against a real Apache httpd: Basic over
// HTTP, Digest over HTTPS with verification on, each named directly or learnt from the first reply.
#include <gtest/gtest.h>

#include "core/http_connection.h"
#include "fakes/fake_service.h"
#include "fakes/http_fixture.h"
#include "servers/apache_server.h"

namespace {

using http_test::TestConnection;
using testing_support::ApacheServer;

TEST(HttpApache, BasicAndDigest) {
  ApacheServer apache;
  if (!apache.running()) FAIL() << apache.skip_reason();
  TransportOverrides o;
  o.ca_file = fakes::test_ca_file();
  set_transport_overrides(o);
  struct Case {
    const char* name;
    int32_t kind;
    std::string url;
    const char* password;
    int status;
    int32_t kind_after;
  };
  const std::vector<Case> cases = {
      {"basic", AUTH_BASIC, apache.http_url() + "/basic/hello.txt", ApacheServer::kPassword, 200, AUTH_BASIC},
      {"any learns basic", AUTH_ANY, apache.http_url() + "/basic/hello.txt", ApacheServer::kPassword, 200, AUTH_BASIC},
      {"basic, wrong password", AUTH_BASIC, apache.http_url() + "/basic/hello.txt", "wrong", 401, AUTH_BASIC},
      {"digest over https", AUTH_DIGEST, apache.https_url() + "/digest/hello.txt", ApacheServer::kPassword, 200,
       AUTH_DIGEST},
      {"any learns digest", AUTH_ANY, apache.https_url() + "/digest/hello.txt", ApacheServer::kPassword, 200,
       AUTH_DIGEST},
      {"digest, wrong password", AUTH_DIGEST, apache.https_url() + "/digest/hello.txt", "wrong", 401, AUTH_DIGEST},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestConnection conn(c.kind);
    conn.user = ApacheServer::kUser;
    conn.password = c.password;
    HTTPConnectionResponse r = conn._perform(HTTPConnectionRequest(c.url));
    EXPECT_EQ(r.code, c.status) << apache.log();
    EXPECT_EQ(conn.auth_type.load(), c.kind_after);
    if (c.status == 200) {
      EXPECT_EQ(r.body, "hello from apache\n");
    }
  }
  set_transport_overrides(TransportOverrides{});
}

}  // namespace
