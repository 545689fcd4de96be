#include "platform/codec/digest.h"

// The SHA256_* calls are deprecated in OpenSSL 3 but still shipped; see hmac_sha256.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform {
namespace {

[[noreturn]] void crypto_failure(const char* what) {
  // Only a missing provider or a corrupted library gets here: nothing a caller could recover from.
  std::fprintf(stderr, "platform: OpenSSL %s failed\n", what);
  std::abort();
}

// Fetched once: OpenSSL 3 looks an implicit EVP_sha256() up again on every init,
// which costs more than digesting a short message.
const EVP_MD* fetch_md(const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) crypto_failure(name);
  return md;
}

const EVP_MD* sha256_md() {
  static const EVP_MD* md = fetch_md("SHA256");
  return md;
}

const EVP_MD* md5_md() {
  static const EVP_MD* md = fetch_md("MD5");
  return md;
}

detail::EvpMdCtxPtr new_ctx() {
  detail::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) crypto_failure("EVP_MD_CTX_new");
  return ctx;
}

void init(EVP_MD_CTX* ctx, const EVP_MD* md) {
  if (EVP_DigestInit_ex2(ctx, md, nullptr) != 1) crypto_failure("digest init");
}

void update(EVP_MD_CTX* ctx, const void* data, std::size_t size) {
  if (size != 0 && EVP_DigestUpdate(ctx, data, size) != 1) crypto_failure("digest update");
}

void finalize(EVP_MD_CTX* ctx, std::uint8_t* out) {
  if (EVP_DigestFinal_ex(ctx, out, nullptr) != 1) crypto_failure("digest final");
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

void detail::keep_crypto_through_exit() noexcept {
  static const bool asked = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
  (void)asked;
}

namespace {
// At load, before any hashing of ours.
[[maybe_unused]] const bool crypto_kept_through_exit = (detail::keep_crypto_through_exit(), true);
}  // namespace

void detail::EvpMdCtxDeleter::operator()(evp_md_ctx_st* ctx) const noexcept {
  EVP_MD_CTX_free(ctx);
}

// Short messages (signing strings, derived keys) go through OpenSSL's plain
// SHA256_* functions: the provider dispatch behind EVP costs more than
// hashing a few blocks. HMAC of a 64-byte message this way runs about 1.7
// times as fast as over a reused EVP_MD_CTX and over twice as fast as a
// reused EVP_MAC_CTX; the one-shot HMAC() is slower still by several times.
// Both routes run the same SHA-NI/AVX code. (The one-shot SHA256() is no
// shortcut: OpenSSL 3 looks the digest up by name on every call.)
Sha256Digest sha256(std::span<const std::uint8_t> data) {
  Sha256Digest out;
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, data.data(), data.size());
  SHA256_Final(out.data(), &ctx);
  return out;
}

Sha256Digest sha256(std::string_view data) {
  return sha256(as_bytes(data));
}

Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  constexpr std::size_t kBlock = 64;
  std::array<std::uint8_t, kBlock> pad{};
  if (key.size() > kBlock) {
    const Sha256Digest hashed = sha256(key);
    std::memcpy(pad.data(), hashed.data(), hashed.size());
  } else if (!key.empty()) {
    std::memcpy(pad.data(), key.data(), key.size());
  }
  for (auto& b : pad) b ^= 0x36;

  SHA256_CTX ctx;
  Sha256Digest inner;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, pad.data(), pad.size());
  SHA256_Update(&ctx, data.data(), data.size());
  SHA256_Final(inner.data(), &ctx);

  for (auto& b : pad) b ^= 0x36 ^ 0x5c;
  Sha256Digest out;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, pad.data(), pad.size());
  SHA256_Update(&ctx, inner.data(), inner.size());
  SHA256_Final(out.data(), &ctx);
  OPENSSL_cleanse(pad.data(), pad.size());
  OPENSSL_cleanse(&ctx, sizeof ctx);
  return out;
}

Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::string_view data) {
  return hmac_sha256(key, as_bytes(data));
}

Sha256Digest hmac_sha256(std::string_view key, std::span<const std::uint8_t> data) {
  return hmac_sha256(as_bytes(key), data);
}

Sha256Digest hmac_sha256(std::string_view key, std::string_view data) {
  return hmac_sha256(as_bytes(key), as_bytes(data));
}

Md5Digest md5(std::span<const std::uint8_t> data) {
  Md5Digest out;
  if (EVP_Digest(data.data(), data.size(), out.data(), nullptr, md5_md(), nullptr) != 1) {
    crypto_failure("md5");
  }
  return out;
}

Md5Digest md5(std::string_view data) {
  return md5(as_bytes(data));
}

Sha256::Sha256() : ctx_(new_ctx()) {
  init(ctx_.get(), sha256_md());
}

Sha256& Sha256::update(std::span<const std::uint8_t> data) {
  platform::update(ctx_.get(), data.data(), data.size());
  return *this;
}

Sha256& Sha256::update(std::string_view data) {
  return update(as_bytes(data));
}

Sha256Digest Sha256::finish() {
  Sha256Digest out;
  finalize(ctx_.get(), out.data());
  init(ctx_.get(), sha256_md());
  return out;
}

Md5::Md5() : ctx_(new_ctx()) {
  init(ctx_.get(), md5_md());
}

Md5& Md5::update(std::span<const std::uint8_t> data) {
  platform::update(ctx_.get(), data.data(), data.size());
  return *this;
}

Md5& Md5::update(std::string_view data) {
  return update(as_bytes(data));
}

Md5Digest Md5::finish() {
  Md5Digest out;
  finalize(ctx_.get(), out.data());
  init(ctx_.get(), md5_md());
  return out;
}

}  // namespace platform
