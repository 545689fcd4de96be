#include "platform/codec/crc.h"

#include <isa-l/crc.h>
#include <isa-l/crc64.h>

#include <array>

namespace platform {
namespace {

// Arithmetic on polynomials over GF(2) modulo a reflected CRC polynomial:
// the highest bit of a word is x^0, the lowest is x^(width-1).
//
// For CRCs with all-ones initial value and final XOR, as these two,
//   crc(A + B) = crc(A) * x^(8 * len(B)) mod P  xor  crc(B),
// so combining needs x^(8n) mod P, built from a table of x^(2^k) mod P in
// O(log n) multiplications.
template <class Word, Word Poly>
struct Gf2Crc {
  static constexpr int kWidth = sizeof(Word) * 8;
  static constexpr Word kOne = Word{1} << (kWidth - 1);  // x^0

  static constexpr Word multiply(Word a, Word b) noexcept {
    Word product = 0;
    for (Word m = kOne; m != 0; m >>= 1) {
      if (a & m) {
        product ^= b;
        if ((a & (m - 1)) == 0) break;
      }
      b = (b & 1) ? (b >> 1) ^ Poly : b >> 1;  // b *= x
    }
    return product;
  }

  // x^(2^k) mod P for k up to 66: enough for x^(8n) with any 64-bit n.
  static constexpr std::size_t kPowers = 67;
  static constexpr std::array<Word, kPowers> make_powers() {
    std::array<Word, kPowers> powers{};
    powers[0] = kOne >> 1;  // x^1
    for (std::size_t k = 1; k < kPowers; ++k) powers[k] = multiply(powers[k - 1], powers[k - 1]);
    return powers;
  }
  static constexpr std::array<Word, kPowers> kPowersOfX = make_powers();

  // x^(8 * len) mod P.
  static constexpr Word shift_for_bytes(std::uint64_t len) noexcept {
    Word result = kOne;
    for (std::size_t k = 3; len != 0; len >>= 1, ++k) {
      if (len & 1) result = multiply(kPowersOfX[k], result);
    }
    return result;
  }

  static constexpr Word combine(Word crc_a, Word crc_b, std::uint64_t len_b) noexcept {
    if (len_b == 0) return crc_a;
    return multiply(shift_for_bytes(len_b), crc_a) ^ crc_b;
  }
};

using Gf2Crc64 = Gf2Crc<std::uint64_t, 0xC96C5795D7870F42ULL>;
using Gf2Crc32 = Gf2Crc<std::uint32_t, 0xEDB88320U>;

const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

}  // namespace

std::uint64_t crc64(std::uint64_t seed, std::span<const std::uint8_t> data) noexcept {
  if (data.empty()) return seed;
  return crc64_ecma_refl(seed, data.data(), data.size());
}

std::uint64_t crc64(std::uint64_t seed, std::string_view data) noexcept {
  if (data.empty()) return seed;
  return crc64_ecma_refl(seed, bytes_of(data), data.size());
}

std::uint64_t crc64_combine(std::uint64_t crc_a, std::uint64_t crc_b,
                            std::uint64_t len_b) noexcept {
  return Gf2Crc64::combine(crc_a, crc_b, len_b);
}

Crc64Combiner::Crc64Combiner(std::uint64_t len_b) noexcept
    : len_b_(len_b), shift_(Gf2Crc64::shift_for_bytes(len_b)) {}

std::uint64_t Crc64Combiner::operator()(std::uint64_t crc_a, std::uint64_t crc_b) const noexcept {
  if (len_b_ == 0) return crc_a;
  return Gf2Crc64::multiply(shift_, crc_a) ^ crc_b;
}

Crc64& Crc64::update(std::span<const std::uint8_t> data) noexcept {
  crc_ = crc64(crc_, data);
  return *this;
}

Crc64& Crc64::update(std::string_view data) noexcept {
  crc_ = crc64(crc_, data);
  return *this;
}

std::uint32_t crc32(std::uint32_t seed, std::span<const std::uint8_t> data) noexcept {
  if (data.empty()) return seed;
  return crc32_gzip_refl(seed, data.data(), data.size());
}

std::uint32_t crc32(std::uint32_t seed, std::string_view data) noexcept {
  if (data.empty()) return seed;
  return crc32_gzip_refl(seed, bytes_of(data), data.size());
}

std::uint32_t crc32_combine(std::uint32_t crc_a, std::uint32_t crc_b,
                            std::uint64_t len_b) noexcept {
  return Gf2Crc32::combine(crc_a, crc_b, len_b);
}

Crc32& Crc32::update(std::span<const std::uint8_t> data) noexcept {
  crc_ = crc32(crc_, data);
  return *this;
}

Crc32& Crc32::update(std::string_view data) noexcept {
  crc_ = crc32(crc_, data);
  return *this;
}

}  // namespace platform
