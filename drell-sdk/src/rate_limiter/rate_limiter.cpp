/*
 * Paces a byte stream with a token bucket. The stream keeps one chunk of its inner source in
 * pending_, asks the limiter for as many tokens as one grant can cover, then hands out that piece
 * or waits and asks again. The bucket's level and refill time change together under the mutex, so
 * several streams can draw on one limiter.
 */
#include "drell_sdk/rate_limiter/rate_limiter.h"

#include <algorithm>
#include <limits>

namespace drell_sdk::rate_limiter {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kMinWaitMs = 10;

std::uint64_t non_negative(std::int64_t value) {
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? kMax : product;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? kMax : sum;
}

}  // namespace

RateLimiter::RateLimiter(std::int64_t capacity, std::int64_t rate)
    : RateLimiter(capacity, rate, platform::monotonic_clock()) {}

// Negative arguments count as 0, and the capacity is raised to the rate when smaller: capacity 100
// with rate 500 gives a bucket of 500.
RateLimiter::RateLimiter(std::int64_t capacity, std::int64_t rate,
                         std::shared_ptr<platform::Clock> clock)
    : capacity_(std::max(non_negative(capacity), non_negative(rate))),
      rate_(non_negative(rate)),
      clock_(std::move(clock)),
      last_refill_(clock_->now()) {}

std::uint64_t RateLimiter::max_chunk_size() const noexcept {
  return capacity_ != 0 && rate_ != 0 ? capacity_ : kMax;
}

std::optional<std::chrono::milliseconds> RateLimiter::acquire(std::uint64_t n) {
  if (capacity_ == 0 || rate_ == 0 || n == 0) return std::nullopt;
  // More than a full bucket could never be available, so a larger request is charged as one full
  // bucket.
  const std::uint64_t need = std::min(n, capacity_);
  std::lock_guard lock(mutex_);
  const platform::MonotonicTime now = clock_->now();
  // A clock reading earlier than the last refill counts as no time passed; a negative count would
  // turn huge when cast to unsigned.
  const auto elapsed = std::max(now - last_refill_, platform::MonotonicTime::duration(0));
  const auto elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  // The division drops fractions and the 1 is added on every call: 15 ms at rate 100 gives 1500 /
  // 1000 = 1, plus 1, so 2 tokens.
  const std::uint64_t refill = saturating_add(saturating_mul(elapsed_ms, rate_) / 1000, 1);
  const std::uint64_t available = std::min(capacity_, saturating_add(level_, refill));
  last_refill_ = now;
  if (available >= need) {
    level_ = available - need;
    return std::nullopt;
  }
  // A refused request takes no tokens and reserves none, so the caller must acquire again after
  // its wait.
  level_ = available;
  const std::uint64_t shortfall_ms = saturating_mul(need - available, 1000);
  // Rounds up: 50 tokens short at rate 300 gives (50000 + 299) / 300 = 167 ms. The early return
  // has ruled out a rate of 0, which would wrap rate_ - 1 and divide by zero.
  const std::uint64_t wait = saturating_add(shortfall_ms, rate_ - 1) / rate_;
  return std::chrono::milliseconds(std::max(wait, kMinWaitMs));
}

asio::awaitable<platform::Result<std::optional<platform::Bytes>>> RateLimitedStream::next() {
  for (;;) {
    if (pending_) {
      if (!limiter_) {
        platform::Bytes whole = std::move(*pending_);
        pending_.reset();
        co_return std::optional<platform::Bytes>(std::move(whole));
      }
      const std::uint64_t n = std::min<std::uint64_t>(limiter_->max_chunk_size(), pending_->size());
      if (auto wait = limiter_->acquire(n)) {
        co_await limiter_->wait(*wait);
        continue;
      }
      if (n < pending_->size()) {
        // The rest stays in pending_ and is charged by later calls.
        co_return std::optional<platform::Bytes>(pending_->split_to(static_cast<std::size_t>(n)));
      }
      platform::Bytes whole = std::move(*pending_);
      pending_.reset();
      co_return std::optional<platform::Bytes>(std::move(whole));
    }
    auto item = co_await inner_->next();
    if (!item || !*item) co_return item;
    if ((*item)->empty()) continue;
    pending_ = std::move(**item);
  }
}

}  // namespace drell_sdk::rate_limiter
