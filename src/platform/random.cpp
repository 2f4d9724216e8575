#include "platform/random.h"

#include <mutex>
#include <sys/random.h>

namespace platform {
namespace {

std::mutex& engine_mutex() {
  static std::mutex m;
  return m;
}

std::mt19937& engine() {
  static std::mt19937 e = [] {
    uint32_t seed[8] = {};
    if (!secure_random_bytes(seed, sizeof seed)) {
      std::random_device rd;
      for (auto& s : seed) s = rd();
    }
    std::seed_seq seq(std::begin(seed), std::end(seed));
    return std::mt19937(seq);
  }();
  return e;
}

}  // namespace

void reseed_random(uint32_t seed) {
  std::lock_guard lock(engine_mutex());
  engine().seed(seed);
}

uint32_t random_u32() {
  std::lock_guard lock(engine_mutex());
  return static_cast<uint32_t>(engine()());
}

int64_t random_between(int64_t lo, int64_t hi) {
  if (hi <= lo) return lo;
  std::lock_guard lock(engine_mutex());
  std::uniform_int_distribution<int64_t> dist(lo, hi);
  return dist(engine());
}

bool secure_random_bytes(void* out, size_t len) {
  auto* p = static_cast<unsigned char*>(out);
  while (len > 0) {
    ssize_t n = getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace platform
