#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "app/qorm_main.h"

int main(int argc, char** argv) {
  // Two heaps for all threads. By default each thread may get a heap of its own (up to eight per core),
  // and each keeps the largest transient memory it ever held (a folder's listing, a request buffer):
  // with the file system's dozens of request threads that is tens of MiB held for nothing, about a
  // tenth of what a drive that knows 100,000 entries holds. Small blocks come from per-thread caches
  // still, so the threads hardly wait for each other. MALLOC_ARENA_MAX set in the environment wins.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, 2);
  const int rc = app::qorm_main(argc, argv);
  // The drive's background threads (queue worker, listing loops, keep-alive) may still run: static
  // destructors must not run under them. Every change is already in the database file.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(rc);
}
