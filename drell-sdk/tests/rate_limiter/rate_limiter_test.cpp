// The token bucket's grants and waits on a clock that moves only when a test
// moves it, and the stream that cuts and paces a body.
#include "drell_sdk/rate_limiter/rate_limiter.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "support/drell_test_support.h"

namespace drell_sdk::rate_limiter {
namespace {

using namespace std::chrono_literals;
using Wait = std::optional<std::chrono::milliseconds>;

// Time stands still until advanced; a wait advances it by its length.
class ManualClock final : public platform::Clock {
 public:
  platform::MonotonicTime now() override { return now_; }
  asio::awaitable<void> sleep(std::chrono::milliseconds duration) override {
    waits.push_back(duration);
    now_ += duration;
    co_return;
  }
  void advance(std::chrono::milliseconds by) { now_ += by; }
  std::vector<std::chrono::milliseconds> waits;

 private:
  platform::MonotonicTime now_{std::chrono::hours(1)};
};

TEST(RateLimiter, CapacityIsAtLeastTheRateAndZeroLimitsNothing) {
  EXPECT_EQ(RateLimiter(-1, 100).capacity(), 100u);
  EXPECT_EQ(RateLimiter(50, 100).capacity(), 100u);
  EXPECT_EQ(RateLimiter(500, 100).capacity(), 500u);
  RateLimiter none(0, 0);
  EXPECT_EQ(none.max_chunk_size(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(none.acquire(1 << 30), Wait());
  EXPECT_EQ(RateLimiter(100, 0).acquire(1000), Wait());
}

TEST(RateLimiter, GrantsAndWaitsByTheTokensTimeEarned) {
  auto clock = std::make_shared<ManualClock>();
  RateLimiter limiter(100, 100, clock);
  // Fresh bucket: the one-token bonus only; 99 bytes missing at 100/s.
  EXPECT_EQ(limiter.acquire(100), Wait(990ms));
  EXPECT_EQ(limiter.acquire(0), Wait());  // nothing asked, nothing changed
  EXPECT_EQ(limiter.acquire(1), Wait());  // every call earns one token: 1 + 1 - 1 left
  clock->advance(500ms);                  // 1 + 50 + 1 = 52 for 60: 8 missing
  EXPECT_EQ(limiter.acquire(60), Wait(80ms));
  clock->advance(80ms);  // 52 + 8 + 1
  EXPECT_EQ(limiter.acquire(60), Wait());
  // Above the capacity: served as a full bucket.
  clock->advance(2000ms);
  EXPECT_EQ(limiter.acquire(10000), Wait());
  // A wait shorter than 10 ms is answered as 10 ms.
  RateLimiter fast(1000000, 1000000, clock);
  EXPECT_EQ(fast.acquire(2000), Wait(10ms));
}

asio::awaitable<std::vector<std::string>> drain(RateLimitedStream& stream) {
  std::vector<std::string> out;
  for (;;) {
    auto item = co_await stream.next();
    if (!item) {
      out.push_back("error: " + item.error().message);
      break;
    }
    if (!*item) break;
    out.emplace_back((*item)->view());
  }
  co_return out;
}

TEST(RateLimitedStream, CutsChunksToTheCapacityAndWaitsForEachPiece) {
  auto clock = std::make_shared<ManualClock>();
  auto limiter = std::make_shared<RateLimiter>(100, 100, clock);
  RateLimitedStream stream(std::make_shared<testing::ChunkSource>(
                               std::vector<std::string>{std::string(250, 'x'), "", "ERROR"}),
                           limiter);
  const auto pieces = testing::run(drain(stream));
  ASSERT_EQ(pieces.size(), 4u);
  EXPECT_EQ(pieces[0].size(), 100u);
  EXPECT_EQ(pieces[1].size(), 100u);
  EXPECT_EQ(pieces[2].size(), 50u);
  EXPECT_EQ(pieces[3], "error: Recv failure");  // the empty chunk never shows
  // 990 ms for the first 99 missing bytes, then a second per full piece,
  // then half a second for the last 50 (less the bonus byte each time).
  EXPECT_EQ(clock->waits, (std::vector<std::chrono::milliseconds>{990ms, 990ms, 490ms}));
}

TEST(RateLimitedStream, WithoutALimiterChunksPassWhole) {
  RateLimitedStream stream(
      std::make_shared<testing::ChunkSource>(std::vector<std::string>{std::string(250, 'x'), "yz"}),
      nullptr);
  EXPECT_EQ(testing::run(drain(stream)), (std::vector<std::string>{std::string(250, 'x'), "yz"}));
}

}  // namespace
}  // namespace drell_sdk::rate_limiter
