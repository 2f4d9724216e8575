#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/sha.h"
#include "support/test_data.h"

namespace {

const std::string k448Bits = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
const std::string k896Bits =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";

template <class Hash>
std::string hex_of(const std::string& message) {
  Hash h;
  h.add(message);
  return h.hex_digest();
}

// Feeds `message` in pieces whose sizes cycle through `sizes`.
template <class Hash>
std::string hex_in_pieces(const std::string& message, const std::vector<size_t>& sizes) {
  Hash h;
  size_t at = 0;
  for (size_t i = 0; at < message.size(); ++i) {
    size_t n = std::min(sizes[i % sizes.size()], message.size() - at);
    h.add(message.data() + at, n);
    at += n;
  }
  return h.hex_digest();
}

using testing_support::hex;

// FIPS 180 examples plus messages at the padding boundaries (55 bytes fit one block with the length,
// 56 to 63 spill the length into a second block, 64 fills a block exactly).
struct DigestCase {
  std::string name;
  std::string message;
  const char* sha1;
  const char* sha256;
};

const std::vector<DigestCase>& digest_cases() {
  static const std::vector<DigestCase> cases = {
      {"empty", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"448 bits", k448Bits, "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"896 bits", k896Bits, "a49b2446a02c645bf419f995b67091253a04a259",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {"55 x a", std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a",
       "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {"56 x a", std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699",
       "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {"63 x a", std::string(63, 'a'), "03f09f5b158a7a8cdad920bddc29b81c18a551f5",
       "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {"64 x a", std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d",
       "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {"65 x a", std::string(65, 'a'), "11655326c708d70319be2610e8a57d9a5b959d3b",
       "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
      {"one million x a", std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  return cases;
}

TEST(Sha, PublishedAndBoundaryDigests) {
  for (const auto& c : digest_cases()) {
    EXPECT_EQ(hex_of<SHA1>(c.message), c.sha1) << c.name;
    EXPECT_EQ(hex_of<SHA256>(c.message), c.sha256) << c.name;
  }
}

TEST(Sha, RawDigestIsTheHexDigestsBytes) {
  SHA1 s1;
  SHA256 s256;
  s1.add("abc", 3);
  s256.add("abc", 3);
  unsigned char raw1[SHA1::kDigestSize + 1];
  unsigned char raw256[SHA256::kDigestSize + 1];
  raw1[SHA1::kDigestSize] = 0xee;  // guard: nothing is written past the digest
  raw256[SHA256::kDigestSize] = 0xee;
  s1.raw_digest(raw1);
  s256.raw_digest(raw256);
  EXPECT_EQ(hex(std::string(reinterpret_cast<char*>(raw1), SHA1::kDigestSize)), s1.hex_digest());
  EXPECT_EQ(hex(std::string(reinterpret_cast<char*>(raw256), SHA256::kDigestSize)), s256.hex_digest());
  EXPECT_EQ(raw1[0], 0xa9);  // big-endian: the first state word's high byte comes first
  EXPECT_EQ(raw256[0], 0xba);
  EXPECT_EQ(raw1[SHA1::kDigestSize], 0xee);
  EXPECT_EQ(raw256[SHA256::kDigestSize], 0xee);
}

TEST(Sha, PiecesOfAnySizeEqualOneAdd) {
  const std::vector<std::vector<size_t>> splits = {{1}, {63}, {64}, {65}, {7, 1, 130, 0, 64, 3}, {4096}};
  for (const auto& c : digest_cases()) {
    for (const auto& sizes : splits) {
      SCOPED_TRACE(c.name + ", first piece " + std::to_string(sizes.front()));
      EXPECT_EQ(hex_in_pieces<SHA1>(c.message, sizes), c.sha1);
      EXPECT_EQ(hex_in_pieces<SHA256>(c.message, sizes), c.sha256);
    }
  }
}

TEST(Sha, DigestDoesNotEndTheStream) {
  SHA256 h;
  h.add("ab", 2);
  std::string first = h.hex_digest();
  EXPECT_EQ(first, h.hex_digest());  // twice without an add: equal
  EXPECT_EQ(first, hex_of<SHA256>("ab"));
  unsigned char raw[SHA256::kDigestSize];
  h.raw_digest(raw);
  h.add("c", 1);
  EXPECT_EQ(h.hex_digest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // Digests taken at every point of a multi-block stream leave the final one unchanged.
  SHA1 s;
  for (size_t at = 0; at < k896Bits.size(); at += 5) {
    s.add(k896Bits.data() + at, std::min<size_t>(5, k896Bits.size() - at));
    EXPECT_EQ(s.hex_digest(), hex_of<SHA1>(k896Bits.substr(0, at + 5)));
  }
  EXPECT_EQ(s.hex_digest(), "a49b2446a02c645bf419f995b67091253a04a259");
}

TEST(Sha, CopiesAreIndependentStreams) {
  SHA256 a;
  a.add("ab", 2);
  SHA256 b = a;
  a.add("c", 1);
  b.add("d", 1);
  EXPECT_EQ(a.hex_digest(), hex_of<SHA256>("abc"));
  EXPECT_EQ(b.hex_digest(), hex_of<SHA256>("abd"));
  SHA256 c;
  c = b;
  c.add("e", 1);
  EXPECT_EQ(c.hex_digest(), hex_of<SHA256>("abde"));
  EXPECT_EQ(b.hex_digest(), hex_of<SHA256>("abd"));
}

// RFC 2202 (HMAC-SHA1) and RFC 4231 (HMAC-SHA256). Keys of 80 and 131 bytes exceed the block and are
// hashed first. RFC 4231 case 5 publishes only the first 128 bits.
struct HmacCase {
  std::string name;
  std::string key;
  std::string data;
  std::string expected_hex;  // compared as a prefix when shorter than the MAC
};

TEST(Hmac, Rfc2202Sha1) {
  const std::vector<HmacCase> cases = {
      {"1", std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"2", "Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {"3", std::string(20, '\xaa'), std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {"4", "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19",
       std::string(50, '\xcd'), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {"5", std::string(20, '\x0c'), "Test With Truncation", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
      {"6", std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {"7", std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
  };
  for (const auto& c : cases) {
    std::string raw = hmac_sha1(c.key, c.data, HmacOutput::raw);
    EXPECT_EQ(raw.size(), 20u) << c.name;
    EXPECT_EQ(hex(raw), c.expected_hex) << c.name;
    EXPECT_EQ(hmac_sha1(c.key, c.data, HmacOutput::hex), c.expected_hex) << c.name;
  }
}

TEST(Hmac, Rfc4231Sha256) {
  const std::vector<HmacCase> cases = {
      {"1", std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"2", "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"3", std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"4", "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19",
       std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"5", std::string(20, '\x0c'), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
      {"6", std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"7", std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    std::string raw = hmac_sha256(c.key, c.data, HmacOutput::raw);
    std::string text = hmac_sha256(c.key, c.data, HmacOutput::hex);
    EXPECT_EQ(raw.size(), 32u) << c.name;
    EXPECT_EQ(text, hex(raw)) << c.name;
    EXPECT_EQ(text.substr(0, c.expected_hex.size()), c.expected_hex) << c.name;
  }
}

TEST(Hmac, KeyLongerThanTheBlockActsAsItsDigest) {
  // Key lengths around the 64-byte block: 64 is used as it is, 65 is hashed first.
  for (size_t len : {64u, 65u, 200u}) {
    std::string key(len, 'k');
    SHA256 d256;
    d256.add(key);
    unsigned char k256[SHA256::kDigestSize];
    d256.raw_digest(k256);
    SHA1 d1;
    d1.add(key);
    unsigned char k1[SHA1::kDigestSize];
    d1.raw_digest(k1);
    bool hashed = len > 64;
    EXPECT_EQ(hmac_sha256(key, "data") == hmac_sha256(std::string(reinterpret_cast<char*>(k256), 32), "data"),
              hashed)
        << len;
    EXPECT_EQ(hmac_sha1(key, "data") == hmac_sha1(std::string(reinterpret_cast<char*>(k1), 20), "data"), hashed)
        << len;
  }
}

TEST(Hmac, ChainedRawKeysAsInRequestSigning) {
  // The key-derivation chain of AWS Signature Version 4, from AWS's published example
  // (secret wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY, 20150830, us-east-1, iam).
  std::string k = hmac_sha256("AWS4wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20150830");
  k = hmac_sha256(k, "us-east-1");
  k = hmac_sha256(k, "iam");
  k = hmac_sha256(k, "aws4_request");
  EXPECT_EQ(hex(k), "c4afb1cc5771d871763a393e44b703571b55cc28424d1a5e86da6ed3c154a4b9");
}

}  // namespace
