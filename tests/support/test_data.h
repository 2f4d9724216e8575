// Contents for tests to write and read back, the lines of a text, and the digests that check them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace testing_support {

// `size` letters in a sequence that shifts every 4096 bytes and with `seed`, so that a misplaced block shows.
std::string letter_pattern(size_t size, int seed = 0);

// `size` bytes from a xorshift sequence seeded with `seed`: differing at every offset and between seeds;
// letters a-z only when `letters`.
std::string seeded_bytes(size_t size, unsigned seed, bool letters);

// The lines of `text`, without their line ends.
std::vector<std::string> lines_of(const std::string& text);

// `bytes` as lowercase hex digits.
std::string hex(const std::string& bytes);

// The SHA-256 of `data` as lowercase hex digits (OpenSSL's, apart from the code under test).
std::string sha256_hex(const std::string& data);

}  // namespace testing_support
