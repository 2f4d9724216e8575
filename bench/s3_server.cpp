// The S3 server of the tests (OpenStack Swift with s3api on loopback, tests/servers/swift_server.h) for
// scripts/bench_peers: prints one JSON line {"endpoint", "port", "access_key", "secret_key", "region",
// "auth_url"} and serves until its standard input closes, then stops the servers and removes their folder.
// The folder is made under $TMPDIR (else /tmp).
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "servers/swift_server.h"
#include "support/test_env.h"

int main() {
  int status = 0;
  {
    testing_support::SwiftServer server;
    if (!server.running()) {
      std::cout << nlohmann::json{{"error", server.skip_reason()}}.dump() << std::endl;
      status = 1;
    } else {
      using S = testing_support::SwiftServer;
      std::cout << nlohmann::json{{"endpoint", server.endpoint()}, {"port", server.port()},
                                  {"access_key", S::kS3AccessKey}, {"secret_key", S::kS3SecretKey},
                                  {"region", S::kRegion}, {"auth_url", server.auth_url()}}
                       .dump()
                << std::endl;
      std::string line;
      while (std::getline(std::cin, line)) {
      }
    }
  }
  testing_support::remove_tree(testing_support::test_root());
  return status;
}
