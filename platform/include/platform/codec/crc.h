#pragma once
// CRC-64/XZ and CRC-32 (the zlib/gzip one), with combination of adjacent ranges.
//
// CRC-64/XZ: ECMA-182 polynomial, reflected (0xC96C5795D7870F42), initial
// value and final XOR all ones; "123456789" gives 0x995DC9BBDF1939FA.
// CRC-32/ISO-HDLC: reflected 0xEDB88320, "123456789" gives 0xCBF43926.
//
// Both are computed by ISA-L's dispatched SIMD kernels. The seed is the CRC of
// everything before `data` (0 for a fresh start), so ranges chain:
// crc64(crc64(0, a), b) == crc64(0, a + b).
#include <cstdint>
#include <span>
#include <string_view>

namespace platform {

std::uint64_t crc64(std::uint64_t seed, std::span<const std::uint8_t> data) noexcept;
std::uint64_t crc64(std::uint64_t seed, std::string_view data) noexcept;

// CRC-64 of A followed by B from crc64(0, A), crc64(0, B) and B's length.
// O(log len_b), no allocation; len_b == 0 returns crc_a.
std::uint64_t crc64_combine(std::uint64_t crc_a, std::uint64_t crc_b, std::uint64_t len_b) noexcept;

// crc64_combine for a length fixed in advance (a block size, say): the shift
// operator is computed once, after which each combination is one GF(2)
// multiplication.
class Crc64Combiner {
 public:
  explicit Crc64Combiner(std::uint64_t len_b) noexcept;
  std::uint64_t operator()(std::uint64_t crc_a, std::uint64_t crc_b) const noexcept;
  std::uint64_t length() const noexcept { return len_b_; }

 private:
  std::uint64_t len_b_;
  std::uint64_t shift_;  // x^(8 * len_b) mod P
};

class Crc64 {
 public:
  explicit Crc64(std::uint64_t seed = 0) noexcept : crc_(seed) {}
  Crc64& update(std::span<const std::uint8_t> data) noexcept;
  Crc64& update(std::string_view data) noexcept;
  std::uint64_t value() const noexcept { return crc_; }

 private:
  std::uint64_t crc_;
};

std::uint32_t crc32(std::uint32_t seed, std::span<const std::uint8_t> data) noexcept;
std::uint32_t crc32(std::uint32_t seed, std::string_view data) noexcept;
std::uint32_t crc32_combine(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t len_b) noexcept;

class Crc32 {
 public:
  explicit Crc32(std::uint32_t seed = 0) noexcept : crc_(seed) {}
  Crc32& update(std::span<const std::uint8_t> data) noexcept;
  Crc32& update(std::string_view data) noexcept;
  std::uint32_t value() const noexcept { return crc_; }

 private:
  std::uint32_t crc_;
};

}  // namespace platform
