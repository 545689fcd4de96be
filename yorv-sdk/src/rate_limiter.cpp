#include "yorv_sdk/rate_limiter.h"

#include <algorithm>
#include <limits>

namespace yorv_sdk {

namespace {

constexpr std::int64_t kMinWaitMs = 10;

// a * b / 1000 without overflow: the bucket is capped anyway, so a huge
// refill saturates.
std::int64_t refill_tokens(std::int64_t elapsed_ms, std::int64_t rate) noexcept {
  std::int64_t product = 0;
  if (__builtin_mul_overflow(elapsed_ms, rate, &product)) {
    return elapsed_ms < 0 ? std::numeric_limits<std::int64_t>::min() / 1000
                          : std::numeric_limits<std::int64_t>::max() / 1000;
  }
  return product / 1000;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::min()
                 : std::numeric_limits<std::int64_t>::max();
  }
  return sum;
}

}  // namespace

RateLimiter::RateLimiter(std::int64_t capacity, std::int64_t rate)
    : RateLimiter(capacity, rate, platform::now_utc()) {}

RateLimiter::RateLimiter(std::int64_t capacity, std::int64_t rate, platform::SystemTime created)
    : capacity_(std::max(capacity, rate)), rate_(rate), last_refill_(created) {}

RateLimitDecision RateLimiter::acquire(std::int64_t tokens) {
  if (tokens < 1 || capacity_ < 1 || rate_ < 1) return {true, {}};
  return acquire_at(tokens, platform::now_utc());
}

RateLimitDecision RateLimiter::acquire_at(std::int64_t tokens, platform::SystemTime now) {
  // A rate below 1 would never refill (and divide by zero below): no limit.
  if (tokens < 1 || capacity_ < 1 || rate_ < 1) return {true, {}};
  std::lock_guard lock(mutex_);
  const std::int64_t elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now - last_refill_).count();
  // Every call adds one token, whatever the time passed.
  const std::int64_t available = std::min(
      saturating_add(saturating_add(tokens_, refill_tokens(elapsed_ms, rate_)), 1), capacity_);
  last_refill_ = now;
  if (available >= tokens) {
    tokens_ = available - tokens;
    return {true, {}};
  }
  tokens_ = available;
  // A clock set back can leave the bucket far below zero: saturate.
  std::int64_t shortfall = 0;
  std::int64_t shortfall_ms = 0;
  if (__builtin_sub_overflow(tokens, available, &shortfall) ||
      __builtin_mul_overflow(shortfall, std::int64_t{1000}, &shortfall_ms)) {
    shortfall_ms = std::numeric_limits<std::int64_t>::max() - 1;
  }
  const std::int64_t wait = std::max(shortfall_ms / rate_ + 1, kMinWaitMs);
  return {false, std::chrono::milliseconds(wait)};
}

}  // namespace yorv_sdk
