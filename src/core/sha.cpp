#include "core/sha.h"

#include <openssl/evp.h>

#include <new>
#include <stdexcept>

namespace sha_detail {
namespace {

struct MdFree {
  void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};

// Fetched once: initialising a context from EVP_sha1()/EVP_sha256() would look the algorithm up in the
// provider store on every call, which costs more than hashing a short HMAC message.
const EVP_MD* fetch(Algorithm algorithm) {
  static const std::unique_ptr<EVP_MD, MdFree> sha1(EVP_MD_fetch(nullptr, "SHA1", nullptr));
  static const std::unique_ptr<EVP_MD, MdFree> sha256(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  const EVP_MD* md = algorithm == Algorithm::sha1 ? sha1.get() : sha256.get();
  if (md == nullptr) throw std::runtime_error("OpenSSL offers no SHA digest");
  return md;
}

EVP_MD_CTX* new_context() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) throw std::bad_alloc();
  return ctx;
}

std::string lower_hex(const unsigned char* bytes, size_t len) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(len * 2, '\0');
  for (size_t i = 0; i < len; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

}  // namespace

void Digest::ContextFree::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

Digest::Digest(Algorithm algorithm, size_t digest_size) : ctx_(new_context()), digest_size_(digest_size) {
  if (EVP_DigestInit_ex(ctx_.get(), fetch(algorithm), nullptr) != 1)
    throw std::runtime_error("cannot start a SHA digest");
}

Digest::Digest(const Digest& other) : ctx_(new_context()), digest_size_(other.digest_size_) {
  if (EVP_MD_CTX_copy_ex(ctx_.get(), other.ctx_.get()) != 1) throw std::runtime_error("cannot copy a SHA digest");
}

Digest& Digest::operator=(const Digest& other) {
  if (this != &other) {
    if (EVP_MD_CTX_copy_ex(ctx_.get(), other.ctx_.get()) != 1)
      throw std::runtime_error("cannot copy a SHA digest");
    digest_size_ = other.digest_size_;
  }
  return *this;
}

Digest::~Digest() = default;

void Digest::add(const void* data, size_t len) {
  if (len == 0) return;
  if (EVP_DigestUpdate(ctx_.get(), data, len) != 1) throw std::runtime_error("SHA digest update failed");
}

void Digest::write_digest(unsigned char* out) const {
  // Finishing pads and ends a context, so finish a copy and keep the stream open.
  std::unique_ptr<EVP_MD_CTX, ContextFree> copy(new_context());
  unsigned int len = 0;
  if (EVP_MD_CTX_copy_ex(copy.get(), ctx_.get()) != 1 || EVP_DigestFinal_ex(copy.get(), out, &len) != 1 ||
      len != digest_size_)
    throw std::runtime_error("SHA digest failed");
}

std::string Digest::hex_digest() const {
  unsigned char raw[EVP_MAX_MD_SIZE];
  write_digest(raw);
  return lower_hex(raw, digest_size_);
}

}  // namespace sha_detail

namespace {

template <class Hash>
std::string hmac(std::string_view key, std::string_view data, HmacOutput output) {
  unsigned char block[Hash::kBlockSize] = {};
  if (key.size() > Hash::kBlockSize) {
    Hash k;
    k.add(key);
    k.raw_digest(block);
  } else {
    for (size_t i = 0; i < key.size(); ++i) block[i] = static_cast<unsigned char>(key[i]);
  }

  unsigned char pad[Hash::kBlockSize];
  for (size_t i = 0; i < Hash::kBlockSize; ++i) pad[i] = block[i] ^ 0x36;
  Hash inner;
  inner.add(pad, sizeof pad);
  inner.add(data);
  unsigned char inner_digest[Hash::kDigestSize];
  inner.raw_digest(inner_digest);

  for (size_t i = 0; i < Hash::kBlockSize; ++i) pad[i] = block[i] ^ 0x5c;
  Hash outer;
  outer.add(pad, sizeof pad);
  outer.add(inner_digest, sizeof inner_digest);
  if (output == HmacOutput::hex) return outer.hex_digest();
  unsigned char mac[Hash::kDigestSize];
  outer.raw_digest(mac);
  return std::string(reinterpret_cast<const char*>(mac), sizeof mac);
}

}  // namespace

std::string hmac_sha1(std::string_view key, std::string_view data, HmacOutput output) {
  return hmac<SHA1>(key, data, output);
}

std::string hmac_sha256(std::string_view key, std::string_view data, HmacOutput output) {
  return hmac<SHA256>(key, data, output);
}
