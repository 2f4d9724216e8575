// The fake Box API as a process of its own, for clients in other languages: prints one JSON line
// {"port", "ca", "token"} and serves on 127.0.0.1 until its standard input closes.
#include <iostream>
#include <string>

#include "fakes/box_fake.h"

int main() {
  fakes::BoxFake fake;
  fake.start();
  // The client reaches the fake by its loopback name only, the download too.
  fake.set_download_base(fake.core().url(""));
  fake.set_location_header("location");
  // Chunked upload sessions for small files, in parts of 1 MiB.
  fake.set_upload_limits(50'000'000, 1 << 20, 1'000'000);
  const nlohmann::json hello = {{"port", fake.core().port()}, {"ca", fake.core().ca_file()}, {"token", "box-test-token"}};
  std::cout << hello.dump() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  fake.core().stop();
  return 0;
}
