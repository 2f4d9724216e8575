#include "support/test_data.h"

#include <openssl/sha.h>

#include <cstdint>
#include <sstream>

namespace testing_support {

std::string letter_pattern(size_t size, int seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    s[i] = static_cast<char>('a' + (i * 7 + i / 4096 + static_cast<size_t>(seed)) % 26);
  }
  return s;
}

std::string seeded_bytes(size_t size, unsigned seed, bool letters) {
  std::string out(size, '\0');
  uint32_t x = 2463534242u ^ (seed * 2654435761u);
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = letters ? static_cast<char>('a' + x % 26) : static_cast<char>(x);
  }
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string sha256_hex(const std::string& data) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
  return hex(std::string(reinterpret_cast<char*>(out), sizeof out));
}

}  // namespace testing_support
