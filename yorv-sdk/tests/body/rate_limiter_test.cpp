#include "yorv_sdk/body/rate_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "body/test_support.h"

namespace yorv_sdk {
namespace {

using body_testing::ManualClock;
using std::chrono::milliseconds;

RateLimitDecision granted(std::int64_t remaining = 0) {
  return {true, milliseconds(0), remaining};
}
RateLimitDecision refused(std::int64_t wait_ms, std::int64_t tokens) {
  return {false, milliseconds(wait_ms), tokens};
}

TEST(RateLimiterTest, HoldsAtLeastOneSecondOfItsRate) {
  struct Case {
    std::int64_t capacity, rate, expected_capacity;
  };
  for (const Case& c : {Case{5, 100, 100}, Case{100, 5, 100}, Case{0, 0, 0}, Case{1000, 0, 1000}}) {
    RateLimiter limiter(c.capacity, c.rate, std::make_shared<ManualClock>());
    EXPECT_EQ(limiter.capacity(), c.expected_capacity);
    EXPECT_EQ(limiter.rate(), c.rate);
  }
}

// A script of calls on one limiter: move the clock on, ask, compare.
struct Step {
  std::int64_t advance_ms;
  std::int64_t tokens;
  RateLimitDecision expected;
};

struct ScriptCase {
  std::string_view name;
  std::int64_t capacity;
  std::int64_t rate;
  std::vector<Step> steps;
};

TEST(RateLimiterTest, Decisions) {
  const ScriptCase cases[] = {
      {"no capacity and no rate limit nothing", 0, 0, {{0, 1 << 30, granted()}}},
      // A rate of 0 would never refill the bucket and divide by zero.
      {"a rate of 0 limits nothing", 1000, 0, {{0, 1 << 30, granted()}, {0, 5, granted()}}},
      {"a negative rate limits nothing", 1000, -5, {{0, 5000, granted()}}},
      {"nothing wanted is granted and changes nothing",
       1000,
       1000,
       {{0, 0, granted()}, {0, -5, granted()}, {0, 1, granted()}, {0, 2, refused(10, 2)}}},
      {"a fresh bucket gives one free token per call", 1000, 1000, {{0, 1, granted()}}},
      {"a refusal keeps the tokens and the next call adds one",
       1000,
       1000,
       // 0 tokens + 0 refill + 1 free: 499 short.
       {{0, 500, refused(500, 500)},
        {0, 2, granted()},
        // 0.3 s later: 300 refilled plus 1.
        {300, 301, granted()}}},
      {"the refill counts from the last call, granted or not",
       1000,
       1000,
       // 0 tokens: 100 + 1 after 100 ms keeps 101, 99 short of 200.
       {{100, 200, refused(100, 200)},
        // 10 ms later: 101 + 10 + 1 = 112, 88 short.
        {10, 200, refused(89, 200)},
        // 88 ms later: 112 + 88 + 1 = 201.
        {88, 200, granted()}}},
      {"a tiny shortfall at a high rate waits the minimum",
       1000000,
       1000000,
       {{0, 101, refused(10, 101)}}},
      {"the bucket never holds more than its capacity",
       1000,
       1000,
       {{600000, 1000, granted()}, {0, 2, refused(10, 2)}}},
      {"a request beyond the capacity is granted in capacity-sized steps",
       1000,
       1000,
       {{0, 2500, refused(1000, 2500)},
        {1000, 2500, granted(1500)},
        {0, 1500, refused(1000, 1500)},
        {1000, 1500, granted(500)},
        {500, 500, granted()}}},
  };
  for (const ScriptCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<ManualClock>();
    RateLimiter limiter(c.capacity, c.rate, clock);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      clock->advance(milliseconds(c.steps[i].advance_ms));
      const RateLimitDecision decision = limiter.acquire(c.steps[i].tokens);
      EXPECT_EQ(decision.granted, c.steps[i].expected.granted);
      EXPECT_EQ(decision.wait, c.steps[i].expected.wait);
      EXPECT_EQ(decision.remaining, c.steps[i].expected.remaining);
    }
  }
}

TEST(RateLimiterTest, ClockSetBackRefusesWithoutOverflow) {
  // Only an injected clock can go back; the arithmetic must stay defined
  // even at rates where elapsed time times rate leaves the 64-bit range.
  for (std::int64_t rate : {std::int64_t{1000}, std::int64_t{1000000000000000}}) {
    SCOPED_TRACE(rate);
    auto clock = std::make_shared<ManualClock>();
    RateLimiter limiter(rate, rate, clock);
    clock->advance(-milliseconds(std::int64_t{200} * 24 * 3600 * 1000));
    const RateLimitDecision decision = limiter.acquire(10);
    EXPECT_FALSE(decision.granted);
    EXPECT_GE(decision.wait, milliseconds(10));
  }
}

TEST(RateLimiterTest, WaitsOnItsClock) {
  auto clock = std::make_shared<ManualClock>();
  RateLimiter limiter(1000, 1000, clock);
  body_testing::run([&]() -> asio::awaitable<int> {
    co_await limiter.wait(milliseconds(250));
    co_return 0;
  }());
  EXPECT_EQ(clock->waits(), (std::vector<milliseconds>{milliseconds(250)}));
  EXPECT_EQ(clock->elapsed(), milliseconds(250));
}

TEST(RateLimiterTest, ConcurrentCallersNeverGetMoreThanTheBucketHolds) {
  // Time stands still: all that can be granted is the free token of each
  // call. 4 threads ask 1000 times each for 2 tokens.
  auto clock = std::make_shared<ManualClock>(0);
  RateLimiter limiter(1000, 1000, clock);
  std::atomic<std::int64_t> granted_tokens = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        if (limiter.acquire(2).granted) granted_tokens += 2;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Whatever the interleaving, the calls alternate between keeping their
  // free token and spending it with the previous one: every free token is
  // granted once, none twice.
  EXPECT_EQ(granted_tokens.load(), 4000);
}

}  // namespace
}  // namespace yorv_sdk
