#pragma once
// Cryptographic digests: SHA-256, HMAC-SHA256 and MD5.
//
// Backed by OpenSSL 3. SHA-256 and HMAC-SHA256 allocate nothing per call:
// request signing runs several HMACs per request. Digesting memory cannot
// fail short of a broken crypto library, so these functions return plain
// values (a broken library aborts).
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX, kept out of this header.

namespace platform {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Md5Digest = std::array<std::uint8_t, 16>;

Sha256Digest sha256(std::span<const std::uint8_t> data);
Sha256Digest sha256(std::string_view data);

// HMAC-SHA256 (RFC 2104). Keys of any length; a key longer than the 64-byte
// block is hashed first. A previous digest can key the next step directly.
Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);
Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::string_view data);
Sha256Digest hmac_sha256(std::string_view key, std::span<const std::uint8_t> data);
Sha256Digest hmac_sha256(std::string_view key, std::string_view data);

Md5Digest md5(std::span<const std::uint8_t> data);
Md5Digest md5(std::string_view data);

namespace detail {
struct EvpMdCtxDeleter {
  void operator()(evp_md_ctx_st* ctx) const noexcept;
};
using EvpMdCtxPtr = std::unique_ptr<evp_md_ctx_st, EvpMdCtxDeleter>;

// Asks OpenSSL not to free its tables from an exit handler. Runtime threads
// may still hash, sign or talk TLS while the process exits; the freed
// tables would crash them. Takes effect only before OpenSSL's first use in
// the process; later calls do nothing.
void keep_crypto_through_exit() noexcept;
}  // namespace detail

// Incremental SHA-256 for data that arrives in pieces. finish() returns the
// digest and starts over, so one object can digest several messages.
class Sha256 {
 public:
  Sha256();
  Sha256(Sha256&&) noexcept = default;
  Sha256& operator=(Sha256&&) noexcept = default;

  Sha256& update(std::span<const std::uint8_t> data);
  Sha256& update(std::string_view data);
  Sha256Digest finish();

 private:
  detail::EvpMdCtxPtr ctx_;
};

// Incremental MD5, as Sha256.
class Md5 {
 public:
  Md5();
  Md5(Md5&&) noexcept = default;
  Md5& operator=(Md5&&) noexcept = default;

  Md5& update(std::span<const std::uint8_t> data);
  Md5& update(std::string_view data);
  Md5Digest finish();

 private:
  detail::EvpMdCtxPtr ctx_;
};

}  // namespace platform
