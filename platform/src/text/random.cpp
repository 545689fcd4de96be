#include "platform/text/random.h"

#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <utility>

namespace platform {
namespace {

// Bumped in the child of every fork(): a thread whose state was copied from
// the parent notices and reseeds before drawing again.
std::atomic<std::uint64_t> fork_generation{1};

void on_fork_child() {
  fork_generation.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t splitmix64(std::uint64_t& x) noexcept {
  std::uint64_t z = (x += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

struct Xoshiro256 {
  std::uint64_t s[4];
  std::uint64_t generation = 0;  // 0: not seeded yet

  std::uint64_t next() noexcept {
    const std::uint64_t result = std::rotl(s[1] * 5, 7) * 9;
    const std::uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = std::rotl(s[3], 45);
    return result;
  }

  void seed() noexcept {
    std::uint64_t entropy[4] = {};
    // getrandom rather than std::random_device, which may throw.
    if (getrandom(entropy, sizeof entropy, 0) != static_cast<ssize_t>(sizeof entropy)) {
      // No kernel entropy: mix what still differs between threads, processes and runs.
      entropy[0] = static_cast<std::uint64_t>(
          std::chrono::high_resolution_clock::now().time_since_epoch().count());
      entropy[1] = static_cast<std::uint64_t>(getpid());
      entropy[2] = std::hash<std::thread::id>{}(std::this_thread::get_id());
      entropy[3] = reinterpret_cast<std::uintptr_t>(this);
    }
    // Spread through splitmix64: never all zero, which xoshiro cannot leave.
    std::uint64_t mix = entropy[0] ^ std::rotl(entropy[1], 16) ^ std::rotl(entropy[2], 32) ^
                        std::rotl(entropy[3], 48);
    for (int i = 0; i < 4; ++i) s[i] = splitmix64(mix) ^ entropy[i];
    if ((s[0] | s[1] | s[2] | s[3]) == 0) s[0] = 1;
  }
};

thread_local Xoshiro256 generator;

Xoshiro256& thread_generator() noexcept {
  static const bool fork_hook = [] {
    return pthread_atfork(nullptr, nullptr, on_fork_child) == 0;
  }();
  (void)fork_hook;
  const std::uint64_t current = fork_generation.load(std::memory_order_relaxed);
  if (generator.generation != current) [[unlikely]] {
    generator.seed();
    generator.generation = current;
  }
  return generator;
}

}  // namespace

std::uint64_t random_u64() noexcept {
  return thread_generator().next();
}

// Lemire's multiply-and-reject: a 128-bit product maps the draw onto the
// range; the rare draws that would bias the low end are redrawn.
std::uint64_t random_range(std::uint64_t lo, std::uint64_t hi) noexcept {
  if (hi < lo) std::swap(lo, hi);
  const std::uint64_t span = hi - lo + 1;
  Xoshiro256& gen = thread_generator();
  if (span == 0) return gen.next();  // the whole 64-bit range
  unsigned __int128 product = static_cast<unsigned __int128>(gen.next()) * span;
  auto low = static_cast<std::uint64_t>(product);
  if (low < span) {
    const std::uint64_t threshold = (0 - span) % span;
    while (low < threshold) {
      product = static_cast<unsigned __int128>(gen.next()) * span;
      low = static_cast<std::uint64_t>(product);
    }
  }
  return lo + static_cast<std::uint64_t>(product >> 64);
}

double random_double() noexcept {
  return static_cast<double>(thread_generator().next() >> 11) * 0x1.0p-53;
}

void random_fill(std::span<std::uint8_t> out) noexcept {
  Xoshiro256& gen = thread_generator();
  std::size_t i = 0;
  for (; i + 8 <= out.size(); i += 8) {
    const std::uint64_t word = gen.next();
    std::memcpy(out.data() + i, &word, 8);
  }
  if (i < out.size()) {
    const std::uint64_t word = gen.next();
    std::memcpy(out.data() + i, &word, out.size() - i);
  }
}

}  // namespace platform
