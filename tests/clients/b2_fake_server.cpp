// The fake B2 service as a process of its own, for clients in other languages: prints one JSON line
// {"port", "ca", "accountId", "applicationKey"} and serves on 127.0.0.1 until its standard input closes.
#include <iostream>
#include <string>

#include "fakes/b2_fake.h"

int main() {
  fakes::B2Fake fake;
  const nlohmann::json hello = {{"port", fake.service().port()},
                                {"ca", fake.service().ca_file()},
                                {"accountId", fakes::B2Fake::kAccountId},
                                {"applicationKey", fakes::B2Fake::kApplicationKey}};
  std::cout << hello.dump() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  fake.service().stop();
  return 0;
}
