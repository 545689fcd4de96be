#pragma once
// A token bucket shared by the body readers of a client: tokens are bytes,
// so its rate is a byte rate. acquire() never waits itself: it grants, or
// names how long the caller should wait before asking again, so a waiting
// body never holds the limiter's lock.
#include <chrono>
#include <cstdint>
#include <mutex>

#include "platform/time.h"

namespace yorv_sdk {

struct RateLimitDecision {
  bool granted = false;
  // How long to wait before asking again; zero when granted.
  std::chrono::milliseconds wait{0};

  friend bool operator==(const RateLimitDecision&, const RateLimitDecision&) = default;
};

class RateLimiter {
 public:
  // The bucket holds at least one second of `rate`. A capacity below 1, or
  // a rate below 1, limits nothing.
  RateLimiter(std::int64_t capacity, std::int64_t rate);
  // As above, with the bucket's first refill time given (for tests).
  RateLimiter(std::int64_t capacity, std::int64_t rate, platform::SystemTime created);

  RateLimitDecision acquire(std::int64_t tokens);
  // acquire() at a given wall-clock time (for tests).
  RateLimitDecision acquire_at(std::int64_t tokens, platform::SystemTime now);

  std::int64_t capacity() const noexcept { return capacity_; }
  std::int64_t rate() const noexcept { return rate_; }

 private:
  const std::int64_t capacity_;
  const std::int64_t rate_;
  std::mutex mutex_;
  std::int64_t tokens_ = 0;
  platform::SystemTime last_refill_;
};

}  // namespace yorv_sdk
