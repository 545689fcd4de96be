/*
 * Checks CRC-64 and CRC-32 against fixed check values and against slow computations written out
 * here. The bitwise loops serve as the reference over many lengths and seeds, and chained calls
 * and the incremental classes must then reproduce the one-pass value. The combine tests hash parts
 * separately and join the results; for lengths too long to hash they compare with a matrix method
 * or regroup the same three parts.
 */
#include "platform/codec/crc.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "platform/text/random.h"

namespace platform {
namespace {

// Both polynomials are bit-reflected, with the lowest power in the top bit, to match loops that
// shift to the right.
constexpr std::uint64_t kPoly64 = 0xC96C5795D7870F42ULL;
constexpr std::uint32_t kPoly32 = 0xEDB88320U;

// Bit-at-a-time references, independent of ISA-L and of any table.
std::uint64_t bitwise_crc64(std::uint64_t seed, std::span<const std::uint8_t> data) {
  // The inversion here and the one on return cancel between calls, so a finished CRC can be the
  // seed for the bytes that follow. They also make empty data return its seed.
  std::uint64_t crc = ~seed;
  for (const std::uint8_t byte : data) {
    crc ^= byte;
    // Takes the byte lowest bit first. A 1 shifted out at the bottom is reduced by xoring in the
    // polynomial; a 0 needs only the shift.
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ kPoly64 : crc >> 1;
  }
  return ~crc;
}

std::uint32_t bitwise_crc32(std::uint32_t seed, std::span<const std::uint8_t> data) {
  std::uint32_t crc = ~seed;
  for (const std::uint8_t byte : data) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ kPoly32 : crc >> 1;
  }
  return ~crc;
}

// Combination by squaring 64x64 GF(2) matrices (the classic zlib method), a
// different route from the library's powers of x.
using Matrix = std::array<std::uint64_t, 64>;

// Multiplies a matrix by a bit vector over GF(2). m[i] is what bit i alone maps to, so the result
// is the xor of the columns whose bits are set: v = 5 gives m[0] ^ m[2].
std::uint64_t times(const Matrix& m, std::uint64_t v) {
  std::uint64_t out = 0;
  for (int i = 0; v != 0; ++i, v >>= 1) {
    if (v & 1) out ^= m[i];
  }
  return out;
}

// Each column is sent through the matrix once more, so the result does in one step what m does in
// two. Here that doubles the number of zero bits a matrix stands for.
Matrix square(const Matrix& m) {
  Matrix out;
  for (int i = 0; i < 64; ++i) out[i] = times(m, m[i]);
  return out;
}

// Following A with len_b zero bytes is a linear map on its CRC, and xoring in crc_b then gives the
// CRC of A followed by B. The loop builds the maps for 1, 2, 4 and more bytes and applies those
// whose bit is set in len_b: a length of 5 uses the maps for 1 and 4.
std::uint64_t matrix_combine64(std::uint64_t crc_a, std::uint64_t crc_b, std::uint64_t len_b) {
  if (len_b == 0) return crc_a;
  Matrix odd;  // one zero bit
  odd[0] = kPoly64;
  // A zero bit moves bit i down to i - 1, while bit 0 falls out and leaves the polynomial, which
  // is column 0.
  for (int i = 1; i < 64; ++i) odd[i] = std::uint64_t{1} << (i - 1);
  Matrix even = square(odd);  // two zero bits
  odd = square(even);         // four zero bits
  while (true) {
    // Eight zero bits on the first pass, which is one byte and so matches the lowest bit of len_b.
    // The two matrices then take turns as source and target.
    even = square(odd);
    if (len_b & 1) crc_a = times(even, crc_a);
    len_b >>= 1;
    if (len_b == 0) break;
    odd = square(even);
    if (len_b & 1) crc_a = times(odd, crc_a);
    len_b >>= 1;
    if (len_b == 0) break;
  }
  return crc_a ^ crc_b;
}

std::vector<std::uint8_t> random_bytes(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  random_fill(bytes);
  return bytes;
}

TEST(Crc, CheckValues) {
  EXPECT_EQ(crc64(0, "123456789"), 0x995DC9BBDF1939FAULL);
  EXPECT_EQ(crc32(0, "123456789"), 0xCBF43926U);
  EXPECT_EQ(crc64(0, ""), 0u);
  EXPECT_EQ(crc32(0, ""), 0u);
  // Empty data leaves any seed as it is.
  EXPECT_EQ(crc64(0x1234, std::span<const std::uint8_t>{}), 0x1234u);
  EXPECT_EQ(crc32(0x1234, std::span<const std::uint8_t>{}), 0x1234u);
}

TEST(Crc, MatchesBitwiseReferenceAcrossLengthsAndSeeds) {
  // Lengths around the SIMD kernels' block and fold sizes, and odd tails.
  for (const std::size_t size :
       {1, 7, 8, 15, 16, 17, 31, 63, 64, 65, 127, 128, 129, 255, 256, 257, 1000, 4096, 65537}) {
    const auto data = random_bytes(size);
    for (const std::uint64_t seed : {std::uint64_t{0}, std::uint64_t{0xDEADBEEFCAFEF00D}}) {
      EXPECT_EQ(crc64(seed, data), bitwise_crc64(seed, data)) << size;
      // The cast keeps the low half, 0xCAFEF00D, so the 32-bit function also sees one zero and one
      // non-zero seed.
      const auto seed32 = static_cast<std::uint32_t>(seed);
      EXPECT_EQ(crc32(seed32, data), bitwise_crc32(seed32, data)) << size;
    }
  }
}

TEST(Crc, ChainingAndIncrementalEqualOnePass) {
  const auto data = random_bytes(100'003);
  const std::span<const std::uint8_t> all(data);
  const std::uint64_t whole64 = crc64(0, all);
  const std::uint32_t whole32 = crc32(0, all);
  // The splits at 0 and at the full length leave one side empty, which must not change the value.
  for (const std::size_t split : {0, 1, 64, 4095, 50'000, 100'002, 100'003}) {
    EXPECT_EQ(crc64(crc64(0, all.first(split)), all.subspan(split)), whole64) << split;
    EXPECT_EQ(crc32(crc32(0, all.first(split)), all.subspan(split)), whole32) << split;
  }
  Crc64 crc64_pieces;
  Crc32 crc32_pieces;
  // Pieces of 1, 2, 4 and so on lie end to end, because offset moves by the old size before it
  // doubles. After 65,535 bytes the next piece is cut from 65,536 to the 34,468 that remain.
  for (std::size_t offset = 0, piece = 1; offset < all.size(); offset += piece, piece *= 2) {
    const auto chunk = all.subspan(offset, std::min(piece, all.size() - offset));
    crc64_pieces.update(chunk);
    crc32_pieces.update(chunk);
  }
  EXPECT_EQ(crc64_pieces.value(), whole64);
  EXPECT_EQ(crc32_pieces.value(), whole32);
  EXPECT_EQ(Crc64().update("1234").update("56789").value(), 0x995DC9BBDF1939FAULL);
  EXPECT_EQ(Crc32().update("12345678").update("9").value(), 0xCBF43926U);
}

TEST(CrcCombine, SplitsAnywhereGiveTheOnePassValue) {
  const auto data = random_bytes(10'007);
  const std::span<const std::uint8_t> all(data);
  const std::uint64_t whole64 = crc64(0, all);
  const std::uint32_t whole32 = crc32(0, all);
  for (const std::size_t split : {0, 1, 2, 8, 9, 1000, 4096, 10'000, 10'006, 10'007}) {
    const auto a = all.first(split);
    const auto b = all.subspan(split);
    // Both parts are hashed from seed 0, unlike in chaining. Joining them needs the length of the
    // second part but none of its bytes.
    EXPECT_EQ(crc64_combine(crc64(0, a), crc64(0, b), b.size()), whole64) << split;
    EXPECT_EQ(Crc64Combiner(b.size())(crc64(0, a), crc64(0, b)), whole64) << split;
    EXPECT_EQ(crc32_combine(crc32(0, a), crc32(0, b), b.size()), whole32) << split;
  }
}

TEST(CrcCombine, EmptySecondRangeReturnsTheFirstCrc) {
  EXPECT_EQ(crc64_combine(0x0123456789ABCDEFULL, 0, 0), 0x0123456789ABCDEFULL);
  EXPECT_EQ(Crc64Combiner(0)(0x0123456789ABCDEFULL, 0), 0x0123456789ABCDEFULL);
  EXPECT_EQ(crc32_combine(0x89ABCDEFU, 0, 0), 0x89ABCDEFU);
  // 0 is the CRC of no data, so an empty first range must give back the second CRC unchanged.
  EXPECT_EQ(crc64_combine(0, crc64(0, "123456789"), 9), 0x995DC9BBDF1939FAULL);
}

TEST(CrcCombine, FixedSizeBlocksCombineWithOneCachedOperator) {
  constexpr std::size_t kBlock = 4099;
  const auto data = random_bytes(kBlock * 9 + 123);
  const std::span<const std::uint8_t> all(data);
  // Built once for 4,099 bytes and used for nine blocks. The tail of 123 bytes has another length,
  // so it cannot go through this operator.
  const Crc64Combiner full_block(kBlock);
  std::uint64_t combined = 0;
  for (std::size_t offset = 0; offset < all.size(); offset += kBlock) {
    const auto block = all.subspan(offset, std::min(kBlock, all.size() - offset));
    combined = block.size() == kBlock ? full_block(combined, crc64(0, block))
                                      : crc64_combine(combined, crc64(0, block), block.size());
  }
  EXPECT_EQ(combined, crc64(0, all));
}

TEST(CrcCombine, LongZeroRunsMatchChainingOverZeros) {
  // Several MiB of zeros through ISA-L, against the combined value.
  const std::vector<std::uint8_t> zeros((6 << 20) + 5, 0);
  const std::uint64_t crc_a = crc64(0, "prefix");
  const std::uint32_t crc_a32 = crc32(0, "prefix");
  // The right side feeds the zeros through the function with crc_a as the seed, which is the value
  // that combining must reach by arithmetic.
  EXPECT_EQ(crc64_combine(crc_a, crc64(0, zeros), zeros.size()), crc64(crc_a, zeros));
  EXPECT_EQ(crc32_combine(crc_a32, crc32(0, zeros), zeros.size()), crc32(crc_a32, zeros));
}

TEST(CrcCombine, HugeLengthsAgreeWithTheMatrixMethod) {
  const std::uint64_t crc_a = crc64(0, "first range");
  const std::uint64_t crc_b = crc64(0, "second range");
  // The lengths include all 64 bits set and the top bit alone, where a length narrowed or taken as
  // signed would go wrong.
  for (const std::uint64_t len_b :
       {std::uint64_t{1} << 40, (std::uint64_t{1} << 40) + 12345, std::uint64_t{5} << 50,
        std::uint64_t{0x7FFFFFFFFFFFFFFF}, ~std::uint64_t{0}, std::uint64_t{1} << 63}) {
    EXPECT_EQ(crc64_combine(crc_a, crc_b, len_b), matrix_combine64(crc_a, crc_b, len_b)) << len_b;
    EXPECT_EQ(Crc64Combiner(len_b)(crc_a, crc_b), matrix_combine64(crc_a, crc_b, len_b)) << len_b;
  }
  // The two CRCs need not come from data of these lengths, since combining is arithmetic on three
  // numbers.
  for (const std::uint64_t len_b : {std::uint64_t{1}, std::uint64_t{3}, std::uint64_t{4096}}) {
    EXPECT_EQ(crc64_combine(crc_a, crc_b, len_b), matrix_combine64(crc_a, crc_b, len_b)) << len_b;
  }
}

TEST(CrcCombine, IsAssociativeOverHugeLengths) {
  // (A B) C == A (B C) with lengths far beyond anything that could be hashed here.
  const std::uint64_t a = crc64(0, "a"), b = crc64(0, "b"), c = crc64(0, "c");
  const std::uint64_t len_b = (std::uint64_t{1} << 41) + 7, len_c = (std::uint64_t{3} << 44) + 1;
  // Grouped to the right, B and C count as one range, so the outer step must be given len_b +
  // len_c.
  EXPECT_EQ(crc64_combine(crc64_combine(a, b, len_b), c, len_c),
            crc64_combine(a, crc64_combine(b, c, len_c), len_b + len_c));
  const std::uint32_t a32 = crc32(0, "a"), b32 = crc32(0, "b"), c32 = crc32(0, "c");
  EXPECT_EQ(crc32_combine(crc32_combine(a32, b32, len_b), c32, len_c),
            crc32_combine(a32, crc32_combine(b32, c32, len_c), len_b + len_c));
}

}  // namespace
}  // namespace platform
