// The fake OneDrive API as a process of its own, for clients in other languages: prints one JSON line
// {"port", "ca", "token"} and serves on 127.0.0.1 until its standard input closes.
#include <iostream>
#include <string>

#include "fakes/onedrive_fake.h"

int main() {
  fakes::OneDriveFake fake;
  fake.start();
  const nlohmann::json hello = {{"port", fake.core().port()}, {"ca", fake.core().ca_file()}, {"token", fake.token()}};
  std::cout << hello.dump() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  fake.core().stop();
  return 0;
}
