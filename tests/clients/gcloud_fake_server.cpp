// The fake Cloud Storage service as a process of its own, for clients in other languages: prints one JSON
// line {"port", "ca", "project", "refreshToken", "buckets"} and serves on 127.0.0.1 until its standard
// input closes.
#include <iostream>
#include <string>

#include "fakes/gcs_fake.h"

int main() {
  fakes::GcsFake fake;
  fake.add_bucket("media");
  const nlohmann::json hello = {{"port", fake.service().port()},
                                {"ca", fake.service().ca_file()},
                                {"project", fakes::GcsFake::kProject},
                                {"refreshToken", fakes::GcsFake::kRefreshToken},
                                {"buckets", {"media"}}};
  std::cout << hello.dump() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  fake.service().stop();
  return 0;
}
