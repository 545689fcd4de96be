#pragma once
// Fast per-thread pseudo-random numbers (not for keys or secrets).
//
// Each thread owns a xoshiro256** generator seeded from the operating
// system's entropy on first use, and reseeded in a child process after
// fork() so that parent and child never share a sequence. No locks.
#include <cstdint>
#include <span>

namespace platform {

std::uint64_t random_u64() noexcept;

// Uniform in [lo, hi], both inclusive, without modulo bias. Bounds given in
// the wrong order are swapped.
std::uint64_t random_range(std::uint64_t lo, std::uint64_t hi) noexcept;

// Uniform in [0, 1), with 53 random bits.
double random_double() noexcept;

void random_fill(std::span<std::uint8_t> out) noexcept;

}  // namespace platform
