#include "support/capture_stdout.h"

#include <cstdio>
#include <fcntl.h>
#include <iostream>
#include <unistd.h>

#include "support/test_env.h"

namespace testing_support {

std::string capture_stdout(const std::function<void()>& body) {
  TempDir dir;
  const std::string path = dir / "out";
  std::cout.flush();
  int saved = ::dup(1);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, 1);
  ::close(fd);
  body();
  std::cout.flush();
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  return read_file(path);
}

}  // namespace testing_support
