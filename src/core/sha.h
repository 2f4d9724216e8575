// Streaming SHA-1 and SHA-256 digests (FIPS 180-4) and HMAC over them (RFC 2104).
//
// `SHA1` and `SHA256` take bytes in pieces of any size through `add` and give the digest of everything
// added so far, as raw bytes or lower-case hexadecimal text. Taking a digest does not end the stream:
// more `add` calls may follow and a later digest covers all bytes added in total. The work is done by
// OpenSSL's EVP digests, which use the processor's SHA instructions where it has them.
//
// Thread-safety: an object is not synchronised; use one per thread or lock around it. Distinct objects
// and the free functions may be used from any number of threads at once.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;  // OpenSSL's opaque digest context

namespace sha_detail {

enum class Algorithm { sha1, sha256 };

// The state both digest classes share: one OpenSSL digest context. Copies are independent streams.
class Digest {
 public:
  void add(const void* data, size_t len);
  void add(std::string_view bytes) { add(bytes.data(), bytes.size()); }
  std::string hex_digest() const;

 protected:
  Digest(Algorithm algorithm, size_t digest_size);
  Digest(const Digest& other);
  Digest& operator=(const Digest& other);
  ~Digest();

  // Writes the digest of everything added so far to `out` (digest_size bytes); the stream goes on.
  void write_digest(unsigned char* out) const;

 private:
  struct ContextFree {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_md_ctx_st, ContextFree> ctx_;
  size_t digest_size_;
};

}  // namespace sha_detail

class SHA1 : public sha_detail::Digest {
 public:
  static constexpr size_t kDigestSize = 20;
  static constexpr size_t kBlockSize = 64;

  SHA1() : Digest(sha_detail::Algorithm::sha1, kDigestSize) {}

  // REQUIRES: `out` holds kDigestSize (20) bytes.
  void raw_digest(unsigned char* out) const { write_digest(out); }
};

class SHA256 : public sha_detail::Digest {
 public:
  static constexpr size_t kDigestSize = 32;
  static constexpr size_t kBlockSize = 64;

  SHA256() : Digest(sha_detail::Algorithm::sha256, kDigestSize) {}

  // REQUIRES: `out` holds kDigestSize (32) bytes.
  void raw_digest(unsigned char* out) const { write_digest(out); }
};

enum class HmacOutput { raw, hex };

// HMAC of RFC 2104 with a 64-byte block; a key longer than the block is first replaced by its digest.
// The result is the raw MAC (20 or 32 bytes in a string) or its lower-case hexadecimal text.
std::string hmac_sha1(std::string_view key, std::string_view data, HmacOutput output = HmacOutput::raw);
std::string hmac_sha256(std::string_view key, std::string_view data, HmacOutput output = HmacOutput::raw);
