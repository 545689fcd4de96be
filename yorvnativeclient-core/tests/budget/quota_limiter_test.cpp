// The byte quota: classes and limits, waiting and waking, extra
// notifications, and the release that never goes below zero.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "support/core_test_support.h"
#include "platform/log/test_capture.h"
#include "yorvnativeclient_core/budget/quota_limiter.h"
#include "yorvnativeclient_core/budget/quota_reservation.h"

namespace yorvnativeclient_core {
namespace {

using testing::eventually;
using testing::test_runtime;

// Exercises the byte quota with immediate reservations, with coroutines parked until a release or
// a notification, and through the guard object that gives its bytes back. A flag holding false
// marks a secondary caller, held to half the capacity; a flag holding true or no flag at all may
// use the whole of it. The tests that park a single waiter follow one order: fill the quota, spawn
// the waiter, poll until wait_count() is 1, and only then release or notify, so that the wake-up
// cannot come before the waiter is parked.
PrimaryFlag flag(bool value) {
  return std::make_shared<std::atomic<bool>>(value);
}

TEST(QuotaLimiter, CapacityZeroCountsNothing) {
  auto runtime = test_runtime(2);
  QuotaLimiter quota(0);
  EXPECT_TRUE(quota.try_reserve_with_primary(1ull << 40, flag(false)));
  EXPECT_TRUE(runtime->block_on(quota.must_reserve(1ull << 40, std::nullopt)).value());
  // Nothing was counted, so nothing can be released too much: the over-release check tested
  // further down does not apply at capacity zero.
  quota.release(12345);
  EXPECT_EQ(quota.used(), 0u);
  // With 0 used of 0, a plain "used has reached capacity" test would call this quota full and
  // block its users.
  EXPECT_FALSE(quota.is_full());
}

TEST(QuotaLimiter, ClassLimits) {
  struct Case {
    std::uint64_t capacity;
    std::uint64_t used;
    std::uint64_t size;
    std::optional<bool> primary;  // nullopt: no flag
    bool fits;
  };
  const Case cases[] = {
      {10, 0, 6, false, false},  // secondary limit 5
      {10, 0, 5, false, true},   // reaching the limit exactly fits
      {10, 0, 6, true, true},
      {10, 0, 6, std::nullopt, true},
      {11, 0, 6, false, false},  // half of 11 is 5
      {10, 6, 4, std::nullopt, true},
      {10, 6, 5, std::nullopt, false},
      {10, 0, ~0ull, std::nullopt, false},  // no wrap-around
  };
  for (const Case& c : cases) {
    QuotaLimiter quota(c.capacity);
    // The bytes in use beforehand are taken without a flag, since 6 of 10 is already more than a
    // secondary caller could get.
    if (c.used) {
      ASSERT_TRUE(quota.try_reserve_with_primary(c.used, nullptr));
    }
    const bool reserved =
        quota.try_reserve_with_primary(c.size, c.primary ? flag(*c.primary) : nullptr);
    EXPECT_EQ(reserved, c.fits) << c.capacity << " " << c.used << " " << c.size;
    // A refused reservation must leave the count alone: with 6 of 10 used, asking for 5 would make
    // 11, so the count stays at 6.
    EXPECT_EQ(quota.used(), c.used + (reserved ? c.size : 0));
  }
}

TEST(QuotaLimiter, IsFullOnceCapacityIsReached) {
  QuotaLimiter quota(10);
  ASSERT_TRUE(quota.try_reserve_with_primary(9, nullptr));
  EXPECT_FALSE(quota.is_full());
  ASSERT_TRUE(quota.try_reserve_with_primary(1, nullptr));
  EXPECT_TRUE(quota.is_full());
}

TEST(QuotaLimiter, PrimaryFlagHolderPassesWithoutWaiting) {
  auto runtime = test_runtime(2);
  QuotaLimiter quota(10);
  ASSERT_TRUE(quota.try_reserve_with_primary(8, nullptr));
  // 8 + 5 = 13 does not fit, yet the primary caller is let through instead of parked. Passed means
  // that no bytes were counted for it, so such a caller has nothing to release later.
  const auto outcome =
      runtime->block_on(quota.must_reserve_with_primary(5, std::nullopt, flag(true)));
  EXPECT_EQ(outcome.value(), ReserveOutcome::Passed);
  EXPECT_EQ(quota.used(), 8u);
  EXPECT_EQ(quota.wait_count(), 0);
}

TEST(QuotaLimiter, WaitingReservationProceedsAfterARelease) {
  auto runtime = test_runtime(2);
  auto quota = QuotaLimiter::create(10);
  ASSERT_TRUE(quota->try_reserve_with_primary(8, nullptr));
  auto waiter = runtime->spawn(quota->must_reserve(5, std::nullopt));
  ASSERT_TRUE(eventually([&] { return quota->wait_count() == 1; }));
  EXPECT_FALSE(waiter.is_finished());
  // 8 - 3 = 5 bytes stay in use, and the waiter's 5 bring the count to exactly 10: the smallest
  // release that lets it proceed.
  quota->release(3);
  EXPECT_TRUE(waiter.join_blocking().value());
  EXPECT_EQ(quota->used(), 10u);
  EXPECT_EQ(quota->wait_count(), 0);
}

TEST(QuotaLimiter, SecondaryWaiterWakesOnlyBelowHalf) {
  auto runtime = test_runtime(2);
  auto quota = QuotaLimiter::create(10);
  ASSERT_TRUE(quota->try_reserve_with_primary(9, nullptr));
  auto waiter = runtime->spawn(quota->must_reserve_with_primary(2, std::nullopt, flag(false)));
  ASSERT_TRUE(eventually([&] { return quota->wait_count() == 1; }));
  quota->release(3);  // 6 left: not below half
  // The release sent no secondary wake-up, so the waiter is still parked.
  EXPECT_EQ(quota->wait_count(), 1);
  EXPECT_FALSE(waiter.is_finished());
  quota->release(3);  // 3 left
  // 3 in use plus the 2 asked for make 5, exactly the secondary limit of a quota of 10, so the
  // reservation goes through.
  EXPECT_EQ(waiter.join_blocking().value(), ReserveOutcome::Reserved);
  EXPECT_EQ(quota->used(), 5u);
}

TEST(QuotaLimiter, FlagTurningPrimaryWhileWaitingEndsInPassed) {
  auto runtime = test_runtime(2);
  auto quota = QuotaLimiter::create(10);
  ASSERT_TRUE(quota->try_reserve_with_primary(9, nullptr));
  auto current = flag(false);
  auto waiter = runtime->spawn(quota->must_reserve_with_primary(4, std::nullopt, current));
  ASSERT_TRUE(eventually([&] { return quota->wait_count() == 1; }));
  // The flag has to change before the waiter is woken. Woken first, it could still read false,
  // find no room and park again with no further wake-up to come.
  current->store(true);
  quota->release(1);  // 8 used: still no room for 4 even as primary, and 8 is not below half
  quota->secondary_notify().notify_waiters();
  // 8 + 4 = 12 exceeds even the full capacity, so the wait can only end by passing, and the count
  // stays at the 8 left by the release.
  EXPECT_EQ(waiter.join_blocking().value(), ReserveOutcome::Passed);
  EXPECT_EQ(quota->used(), 8u);
  EXPECT_EQ(quota->wait_count(), 0);
}

TEST(QuotaLimiter, GiveUpTestRefusesBeforeWaiting) {
  auto runtime = test_runtime(2);
  QuotaLimiter quota(10);
  ASSERT_TRUE(quota.try_reserve_with_primary(10, nullptr));
  auto abort = std::make_shared<platform::Notify>();
  const bool reserved =
      runtime->block_on(quota.must_reserve(1, ExtraNotifications{{abort}, [] { return true; }}))
          .value();
  EXPECT_FALSE(reserved);
  EXPECT_EQ(quota.used(), 10u);
  EXPECT_EQ(quota.wait_count(), 0);
}

TEST(QuotaLimiter, ExtraNotificationEndsTheWaitUnreserved) {
  auto runtime = test_runtime(2);
  auto quota = QuotaLimiter::create(10);
  ASSERT_TRUE(quota->try_reserve_with_primary(10, nullptr));
  auto first = std::make_shared<platform::Notify>();
  auto second = std::make_shared<platform::Notify>();
  auto waiter = runtime->spawn(
      quota->must_reserve(1, ExtraNotifications{{first, second}, [] { return false; }}));
  ASSERT_TRUE(eventually([&] { return quota->wait_count() == 1; }));
  // The predicate stays false and nothing is released, so only this notification can end the wait.
  // Using the second of the two shows that not just the first one is listened to.
  second->notify_waiters();
  EXPECT_FALSE(waiter.join_blocking().value());
  EXPECT_EQ(quota->used(), 10u);
  EXPECT_EQ(quota->wait_count(), 0);
}

TEST(QuotaLimiter, ManyWaitersAllGetTheirBytesInTheEnd) {
  auto runtime = test_runtime(4);
  auto quota = QuotaLimiter::create(4);
  std::atomic<int> peak{0};
  std::atomic<int> held{0};
  std::vector<platform::JoinHandle<void>> tasks;
  for (int t = 0; t < 8; ++t) {
    // The lambda captures nothing, because a coroutine frame keeps its parameters but not the
    // captures of a temporary lambda. The two atomics are references into the test's stack, so the
    // tasks must be joined before the test returns.
    tasks.push_back(runtime->spawn([](std::shared_ptr<QuotaLimiter> q, std::atomic<int>& h,
                                      std::atomic<int>& p) -> asio::awaitable<void> {
      for (int i = 0; i < 50; ++i) {
        EXPECT_TRUE(co_await q->must_reserve(1, std::nullopt));
        const int now = ++h;
        int seen = p.load();
        // Raises the peak without a lock: a failed exchange reloads `seen`, and the loop ends when
        // this value is stored or another task has stored one at least as high.
        while (now > seen && !p.compare_exchange_weak(seen, now)) {
        }
        // Yields while the byte is held, to let the other tasks run and compete for the quota.
        co_await platform::yield_now();
        // Counted down before the release. The other way round, a woken task could count itself
        // first and show a peak of 5 although the quota never went above 4.
        --h;
        q->release(1);
      }
    }(quota, held, peak)));
  }
  for (auto& task : tasks) ASSERT_TRUE(task.join_blocking());
  EXPECT_LE(peak.load(), 4);
  EXPECT_EQ(quota->used(), 0u);
  EXPECT_EQ(quota->wait_count(), 0);
}

#ifdef NDEBUG
TEST(QuotaLimiter, ReleasingMoreThanReservedStopsAtZeroAndLogs) {
  platform::log::LogCapture capture("common=error");
  auto runtime = test_runtime(2);
  auto quota = QuotaLimiter::create(10);
  ASSERT_TRUE(quota->try_reserve_with_primary(3, nullptr));
  // An unsigned 3 - 5 would wrap round to a huge number and leave the quota full from then on; the
  // count is held at zero instead.
  quota->release(5);
  EXPECT_EQ(quota->used(), 0u);
  EXPECT_TRUE(capture.contains("[quota_limiter] released 5 bytes while 3 were reserved"));
  // The count is still right afterwards: the full capacity can be reserved.
  EXPECT_TRUE(quota->try_reserve_with_primary(10, nullptr));
  // Refusing one more byte shows that the 2 surplus bytes did not turn into extra capacity.
  EXPECT_FALSE(quota->try_reserve_with_primary(1, nullptr));
}
#else
TEST(QuotaLimiterDeathTest, ReleasingMoreThanReservedAsserts) {
  QuotaLimiter quota(10);
  ASSERT_TRUE(quota.try_reserve_with_primary(3, nullptr));
  // The statement runs in a child process, which the assertion ends, so the quota in this process
  // still has its 3 bytes reserved.
  EXPECT_DEATH(quota.release(5), "quota released more bytes than were reserved");
}
#endif

TEST(QuotaReservation, ReleasesExactlyOnceWhateverPath) {
  auto quota = QuotaLimiter::create(100);
  ASSERT_TRUE(quota->try_reserve_with_primary(30, nullptr));
  ASSERT_TRUE(quota->try_reserve_with_primary(20, nullptr));
  {
    // A guard takes over bytes that are already reserved and counts nothing itself, so the total
    // is still 50 once both are made.
    QuotaReservation first(quota, 30);
    QuotaReservation second(quota, 20);
    EXPECT_EQ(quota->used(), 50u);
    first.release();
    first.release();  // no second release
    EXPECT_EQ(quota->used(), 20u);
    QuotaReservation moved = std::move(second);
    // Reads the moved-from guard on purpose: if it still held its 20 bytes, its destructor would
    // release them a second time.
    EXPECT_FALSE(second.holds());
    EXPECT_EQ(moved.size(), 20u);
    QuotaReservation target;
    target = std::move(moved);
    EXPECT_EQ(quota->used(), 20u);
  }  // `target` released here, the moved-from ones release nothing
  EXPECT_EQ(quota->used(), 0u);
}

TEST(QuotaReservation, AssigningOverAHeldReservationReleasesTheOldOne) {
  auto quota = QuotaLimiter::create(100);
  ASSERT_TRUE(quota->try_reserve_with_primary(10, nullptr));
  ASSERT_TRUE(quota->try_reserve_with_primary(5, nullptr));
  QuotaReservation held(quota, 10);
  // 15 bytes are reserved at this point. The assignment has to give back the old 10 before it
  // takes over the 5, or those 10 would stay counted with no guard left to release them.
  held = QuotaReservation(quota, 5);
  EXPECT_EQ(quota->used(), 5u);
  held = QuotaReservation();
  EXPECT_EQ(quota->used(), 0u);
}

TEST(QuotaLimiterYieldTest, AYieldingReservationHandsOverInsteadOfWaiting) {
  auto runtime = test_runtime(2);
  auto quota = QuotaLimiter::create(10);
  auto notify = std::make_shared<platform::Notify>();
  // Room: reserved as usual.
  EXPECT_TRUE(testing::run(*runtime, quota->must_reserve_with_notify_yieldable(6, notify, std::nullopt, nullptr)));
  // No room, no wait: refused at once and one waiter (here the next one)
  // is let through.
  EXPECT_FALSE(testing::run(*runtime, quota->must_reserve_with_notify_yieldable(6, notify, 0, nullptr)));
  // This registration is made after the refusal and is notified already, so the wake-up was stored
  // although nobody was waiting at the time.
  auto handed_over = notify->notified();
  EXPECT_TRUE(handed_over.is_notified());
  // Uses up the stored wake-up. Left in place, it would make the check after the next refusal
  // fail.
  testing::run(*runtime, handed_over.wait());
  // The yield test ends it without waking anybody.
  EXPECT_FALSE(testing::run(*runtime, quota->must_reserve_with_notify_yieldable(
                                          6, notify, 1, [] { return true; })));
  EXPECT_FALSE(notify->notified().is_notified());
  EXPECT_EQ(quota->used(), 6u);
  EXPECT_EQ(quota->wait_count(), 0);
}

}  // namespace
}  // namespace yorvnativeclient_core
