#pragma once
// A token bucket shared by the request and response bodies it paces:
// tokens are bytes, so its rate is a byte rate. acquire() never waits
// itself: it grants, or names how long the caller should wait before
// asking again, so a waiting body never holds the limiter's lock.
//
// Choices worth knowing:
// - Time is read from a monotonic clock: a wall clock set back or forward
//   would empty or overfill the bucket.
// - A rate of 0 or less (or a capacity below 1) limits nothing; the wait
//   formula never divides by it.
// - A request larger than the capacity could never be granted whole (the
//   bucket never holds more), so it is granted in capacity-sized steps: each
//   grant says how many tokens are still owed, and the caller asks again
//   for those before it passes its data on.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/runtime/async.h"
#include "platform/text/time.h"

namespace platform {

struct RateLimitDecision {
  // Tokens were taken by this call: the whole request, or one
  // capacity-sized step of a larger one.
  bool granted = false;
  // Refused: how long to wait before asking again. Zero when granted.
  std::chrono::milliseconds wait{0};
  // Granted: tokens of the request still to ask for (0 once it is whole).
  std::int64_t remaining = 0;

  friend bool operator==(const RateLimitDecision&, const RateLimitDecision&) = default;
};

// Where a limiter reads the time and where its callers wait; tests inject a
// clock that moves only when someone waits on it.
class RateLimiterClock {
 public:
  virtual ~RateLimiterClock() = default;
  virtual MonotonicTime now() = 0;
  virtual asio::awaitable<void> sleep(std::chrono::milliseconds duration) = 0;
};

// The monotonic clock and the timer of the runtime the caller runs on.
std::shared_ptr<RateLimiterClock> monotonic_rate_limiter_clock();

class RateLimiter {
 public:
  // The bucket holds at least one second of `rate` and starts empty.
  RateLimiter(std::int64_t capacity, std::int64_t rate);
  RateLimiter(std::int64_t capacity, std::int64_t rate, std::shared_ptr<RateLimiterClock> clock);

  // Asks for `tokens` (the bytes of one chunk). Fewer than 1 token is
  // granted at once and changes nothing.
  RateLimitDecision acquire(std::int64_t tokens);

  // Waits on the limiter's clock (the callers' pause after a refusal).
  asio::awaitable<void> wait(std::chrono::milliseconds duration);

  std::int64_t capacity() const noexcept { return capacity_; }
  std::int64_t rate() const noexcept { return rate_; }
  // True when acquire() grants everything at once.
  bool is_unlimited() const noexcept { return capacity_ < 1 || rate_ < 1; }

 private:
  const std::int64_t capacity_;
  const std::int64_t rate_;
  const std::shared_ptr<RateLimiterClock> clock_;
  std::mutex mutex_;
  std::int64_t tokens_ = 0;
  MonotonicTime last_refill_;
};

}  // namespace platform
