#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "app/qorm_main.h"

int main(int argc, char** argv) {
  const int rc = app::qorm_main(argc, argv);
  // The drive's background threads (queue worker, listing loops, keep-alive) may still run: static
  // destructors must not run under them. Every change is already in the database file.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(rc);
}
