#include "platform/sync/rate_limiter.h"

#include <algorithm>
#include <limits>

namespace platform {

namespace {

constexpr std::int64_t kMinWaitMs = 10;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// elapsed * rate / 1000 without overflow: the bucket is capped anyway, so a
// huge refill saturates.
std::int64_t refill_tokens(std::int64_t elapsed_ms, std::int64_t rate) noexcept {
  std::int64_t product = 0;
  if (__builtin_mul_overflow(elapsed_ms, rate, &product)) {
    return elapsed_ms < 0 ? kMin / 1000 : kMax / 1000;
  }
  return product / 1000;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return b < 0 ? kMin : kMax;
  return sum;
}

class MonotonicClock final : public RateLimiterClock {
 public:
  MonotonicTime now() override { return monotonic_now(); }
  asio::awaitable<void> sleep(std::chrono::milliseconds duration) override {
    co_await platform::sleep(duration);
  }
};

}  // namespace

std::shared_ptr<RateLimiterClock> monotonic_rate_limiter_clock() {
  // Never destroyed: transfers on runtime threads may still read it at exit.
  static const auto* clock =
      new std::shared_ptr<RateLimiterClock>(std::make_shared<MonotonicClock>());
  return *clock;
}

RateLimiter::RateLimiter(std::int64_t capacity, std::int64_t rate)
    : RateLimiter(capacity, rate, monotonic_rate_limiter_clock()) {}

RateLimiter::RateLimiter(std::int64_t capacity, std::int64_t rate,
                         std::shared_ptr<RateLimiterClock> clock)
    : capacity_(std::max(capacity, rate)),
      rate_(rate),
      clock_(std::move(clock)),
      last_refill_(clock_->now()) {}

RateLimitDecision RateLimiter::acquire(std::int64_t tokens) {
  if (tokens < 1 || is_unlimited()) return {true, {}, 0};
  // The bucket never holds more than its capacity: a larger request takes
  // it in steps.
  const std::int64_t step = std::min(tokens, capacity_);
  std::lock_guard lock(mutex_);
  const MonotonicTime now = clock_->now();
  const std::int64_t elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now - last_refill_).count();
  // Every call adds one token, whatever the time passed. The part of a
  // refill that the division drops is lost, since the refill time moves on
  // every call.
  const std::int64_t available = std::min(
      saturating_add(saturating_add(tokens_, refill_tokens(elapsed_ms, rate_)), 1), capacity_);
  last_refill_ = now;
  if (available >= step) {
    tokens_ = available - step;
    return {true, {}, tokens - step};
  }
  // Refused: the refill stays in the bucket.
  tokens_ = available;
  std::int64_t shortfall = 0;
  std::int64_t shortfall_ms = 0;
  if (__builtin_sub_overflow(step, available, &shortfall) ||
      __builtin_mul_overflow(shortfall, std::int64_t{1000}, &shortfall_ms)) {
    shortfall_ms = kMax - 1;
  }
  const std::int64_t wait = std::max(shortfall_ms / rate_ + 1, kMinWaitMs);
  return {false, std::chrono::milliseconds(wait), tokens};
}

asio::awaitable<void> RateLimiter::wait(std::chrono::milliseconds duration) {
  co_await clock_->sleep(duration);
}

}  // namespace platform
