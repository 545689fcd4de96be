// Figures for the digest layer: ISA-L CRC-64 throughput against a plain
// slice-by-8 table in the same run, and short-message HMAC-SHA256 rate (the
// request-signing hot path).
#include <sys/mman.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "bench_support.h"
#include "platform/codec/crc.h"
#include "platform/codec/digest.h"
#include "platform/text/random.h"

namespace {

using bench::Clock;
using bench::seconds_since;

// The portable software CRC-64/XZ most code would use without SIMD.
class SliceBy8Crc64 {
 public:
  SliceBy8Crc64() {
    constexpr std::uint64_t kPoly = 0xC96C5795D7870F42ULL;
    for (int i = 0; i < 256; ++i) {
      std::uint64_t crc = static_cast<std::uint64_t>(i);
      for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ kPoly : crc >> 1;
      table_[0][i] = crc;
    }
    for (int i = 0; i < 256; ++i) {
      for (int t = 1; t < 8; ++t) {
        table_[t][i] = (table_[t - 1][i] >> 8) ^ table_[0][table_[t - 1][i] & 0xFF];
      }
    }
  }

  std::uint64_t compute(std::uint64_t seed, const std::uint8_t* data, std::size_t size) const {
    std::uint64_t crc = ~seed;
    while (size >= 8) {
      std::uint64_t word;
      std::memcpy(&word, data, 8);
      crc ^= word;
      crc = table_[7][crc & 0xFF] ^ table_[6][(crc >> 8) & 0xFF] ^ table_[5][(crc >> 16) & 0xFF] ^
            table_[4][(crc >> 24) & 0xFF] ^ table_[3][(crc >> 32) & 0xFF] ^
            table_[2][(crc >> 40) & 0xFF] ^ table_[1][(crc >> 48) & 0xFF] ^ table_[0][crc >> 56];
      data += 8;
      size -= 8;
    }
    while (size-- > 0) crc = (crc >> 8) ^ table_[0][(crc ^ *data++) & 0xFF];
    return ~crc;
  }

 private:
  std::array<std::array<std::uint64_t, 256>, 8> table_;
};

// Best throughput in GB/s (10^9 bytes) over `runs` passes.
template <class F>
double best_gbps(std::size_t bytes, int runs, F&& pass) {
  double best = 0;
  for (int run = 0; run < runs; ++run) {
    const auto start = Clock::now();
    pass();
    best = std::max(best, static_cast<double>(bytes) / seconds_since(start) / 1e9);
  }
  return best;
}

// A buffer on transparent huge pages where the kernel allows it: with 4 KiB
// pages a 256 MiB pass is bound by TLB misses, not by the CRC kernel.
std::span<std::uint8_t> huge_page_buffer(std::size_t size) {
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  void* memory = std::aligned_alloc(kHugePage, size);
  if (memory == nullptr) std::abort();
  madvise(memory, size, MADV_HUGEPAGE);
  return {static_cast<std::uint8_t*>(memory), size};
}

// HMAC-SHA256 with a 32-byte key (a derived signing key) over a 64-byte message.
double hmac_per_second() {
  std::array<std::uint8_t, 32> key;
  std::array<std::uint8_t, 64> message;
  platform::random_fill(key);
  platform::random_fill(message);
  double best = 0;
  for (int run = 0; run < 3; ++run) {
    constexpr int kOps = 500'000;
    const auto start = Clock::now();
    for (int i = 0; i < kOps; ++i) {
      const auto mac = platform::hmac_sha256(key, message);
      message[i & 63] ^= mac[0];  // keep each call dependent on the last
    }
    best = std::max(best, kOps / seconds_since(start));
  }
  return best;
}

struct CrcFigures {
  double isal_gbps = 0;
  double table_gbps = 0;
};

std::optional<CrcFigures> measure_crc64() {
  constexpr std::size_t kBufferSize = std::size_t{256} << 20;
  const std::span<std::uint8_t> buffer = huge_page_buffer(kBufferSize);
  platform::random_fill(buffer);
  CrcFigures figures;

  std::uint64_t isal_crc = 0;
  figures.isal_gbps = best_gbps(kBufferSize, 5, [&] { isal_crc = platform::crc64(0, buffer); });
  {
    const std::vector<std::uint8_t> small_pages(buffer.begin(), buffer.end());
    const double gbps = best_gbps(kBufferSize, 3, [&] { (void)platform::crc64(0, small_pages); });
    std::fprintf(stderr, "isa-l crc64 on 4 KiB pages: %.2f GB/s\n", gbps);
  }

  const SliceBy8Crc64 table;
  std::uint64_t table_crc = 0;
  figures.table_gbps = best_gbps(
      kBufferSize, 3, [&] { table_crc = table.compute(0, buffer.data(), buffer.size()); });
  std::fprintf(stderr, "slice-by-8 table: %.2f GB/s\n", figures.table_gbps);
  std::free(buffer.data());

  if (isal_crc != table_crc) {
    std::fprintf(stderr, "crc mismatch: isa-l %016llx, table %016llx\n",
                 static_cast<unsigned long long>(isal_crc),
                 static_cast<unsigned long long>(table_crc));
    return std::nullopt;
  }
  return figures;
}

}  // namespace

int main() {
  // HMAC first: right after the AVX-512 CRC passes it measured about 30% lower
  // (the core's clock recovers slowly).
  const double hmac_rate = hmac_per_second();
  const auto crc = measure_crc64();
  if (!crc) return 1;
  std::printf("crc64_gbps: %.2f GB/s\n", crc->isal_gbps);
  std::printf("crc64_vs_table: %.1f x\n", crc->isal_gbps / crc->table_gbps);
  std::printf("hmac_sign_per_s: %.0f ops/s\n", hmac_rate);
  return 0;
}
