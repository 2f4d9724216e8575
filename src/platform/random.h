// The process's one random engine, seeded once from the operating system's random source.
//
// Thread-safe: every draw takes the engine's mutex. Use it for jitter, tokens, cache-file names and
// temporary ids. Secrets that must not be guessable (the shell-integration token) use
// `secure_random_bytes`, which reads the operating system's source directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>

namespace platform {

// Draws one 32-bit value from the shared MT19937 engine.
uint32_t random_u32();
// Uniform integer in [lo, hi] (inclusive) from the shared engine.
int64_t random_between(int64_t lo, int64_t hi);
// Restarts the shared engine from `seed`: tests that replay a random sequence draw the same names.
void reseed_random(uint32_t seed);
// Fills `out` from getrandom(2); false if the source failed.
bool secure_random_bytes(void* out, size_t len);

}  // namespace platform
