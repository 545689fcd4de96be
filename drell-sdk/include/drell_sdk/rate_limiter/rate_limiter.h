#pragma once
// Pacing of transfer bodies: a token bucket of bytes shared by every
// transfer given it, and the stream that hands a body out in pieces no
// larger than the bucket, each only after the bucket granted its bytes.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/base/bytes.h"
#include "platform/http/request.h"
#include "platform/runtime/clock.h"

namespace drell_sdk::rate_limiter {

class RateLimiter {
 public:
  // A negative argument counts as 0; the capacity is at least the rate.
  // Capacity or rate 0: everything passes at once, uncut. The bucket
  // starts empty.
  RateLimiter(std::int64_t capacity, std::int64_t rate);
  RateLimiter(std::int64_t capacity, std::int64_t rate, std::shared_ptr<platform::Clock> clock);

  std::uint64_t capacity() const noexcept { return capacity_; }
  std::uint64_t rate() const noexcept { return rate_; }
  // The largest piece a stream hands out: the capacity, or no bound.
  std::uint64_t max_chunk_size() const noexcept;
  // Takes min(n, capacity) bytes from the bucket, or says how long to wait
  // (at least 10 ms) before asking again; every call adds one byte more
  // than the time passed earned.
  std::optional<std::chrono::milliseconds> acquire(std::uint64_t n);
  // The limiter's timer (the clock's).
  asio::awaitable<void> wait(std::chrono::milliseconds duration) { return clock_->sleep(duration); }

 private:
  const std::uint64_t capacity_;
  const std::uint64_t rate_;
  const std::shared_ptr<platform::Clock> clock_;
  std::mutex mutex_;
  std::uint64_t level_ = 0;
  platform::MonotonicTime last_refill_;
};

// Pieces of the inner stream's chunks (sharing their storage), each granted
// by the limiter first; without a limiter the chunks pass unchanged. Empty
// chunks are dropped, errors passed on as they are.
class RateLimitedStream final : public platform::http::BodySource {
 public:
  RateLimitedStream(std::shared_ptr<platform::http::BodySource> inner,
                    std::shared_ptr<RateLimiter> limiter)
      : inner_(std::move(inner)), limiter_(std::move(limiter)) {}

  asio::awaitable<platform::Result<std::optional<platform::Bytes>>> next() override;
  bool watch_sent() override { return inner_->watch_sent(); }
  void sent(std::span<const std::uint8_t> bytes) override { inner_->sent(bytes); }

 private:
  std::shared_ptr<platform::http::BodySource> inner_;
  std::shared_ptr<RateLimiter> limiter_;
  std::optional<platform::Bytes> pending_;
};

}  // namespace drell_sdk::rate_limiter
