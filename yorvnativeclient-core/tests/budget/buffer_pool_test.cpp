// The buffer pool: construction, reuse of cached buffers, and the quota
// accounting of every way a buffer can come and go.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <set>
#include <vector>

#include "mapped_memory.h"
#include "support/core_test_support.h"
#include "yorvnativeclient_core/budget/buffer_pool.h"

namespace yorvnativeclient_core::common {
namespace {

using testing::eventually;
using testing::test_runtime;

constexpr std::int64_t kMiB = 1024 * 1024;

PrimaryFlag flag(bool value) {
  return std::make_shared<std::atomic<bool>>(value);
}

TEST(BufferPool, ConstructionSizesAndCounts) {
  struct Case {
    std::int64_t buffer_size;
    std::int64_t total_size;
    std::int64_t expected_size;
    std::uint64_t expected_count;
  };
  const Case cases[] = {
      {0, 0, 4 * kMiB, 5},       {-1, 0, 4 * kMiB, 5},   {kMiB, 3 * kMiB, kMiB, 3},
      {kMiB, kMiB / 2, kMiB, 5}, {kMiB, -kMiB, kMiB, 5}, {kMiB, 3 * kMiB + 1, kMiB, 3},
  };
  for (const Case& c : cases) {
    BufferPool pool(c.buffer_size, c.total_size, QuotaLimiter::create(0));
    EXPECT_EQ(pool.buffer_size(), c.expected_size) << c.buffer_size << " " << c.total_size;
    EXPECT_EQ(pool.count(), c.expected_count) << c.buffer_size << " " << c.total_size;
    EXPECT_EQ(pool.cached(), c.expected_count);
  }
}

TEST(BufferPool, HandsOutCachedBuffersThenNewOnesAllEmptyWithFullCapacity) {
  BufferPool pool(1024, 2048, QuotaLimiter::create(0));
  std::vector<PoolBuffer> buffers;
  for (int i = 0; i < 3; ++i) buffers.push_back(pool.allocate());
  EXPECT_EQ(pool.cached(), 0u);
  for (const auto& buffer : buffers) {
    EXPECT_EQ(buffer.bytes.size(), 0u);
    EXPECT_EQ(buffer.bytes.capacity(), 1024u);
  }
  // A cached buffer comes back: the same memory is handed out again.
  const auto* memory = buffers[0].bytes.data();
  buffers[0].bytes.append(std::string_view("written"));
  pool.deallocate(std::move(buffers[0]));
  auto again = pool.allocate();
  EXPECT_EQ(again.bytes.data(), memory);
  EXPECT_EQ(again.bytes.size(), 0u);
}

TEST(BufferPool, KeepsAtMostCountBuffersButReleasesQuotaForEveryOne) {
  auto quota = QuotaLimiter::create(100 * 1024);
  BufferPool pool(1024, 2048, quota);  // 2 buffers
  std::vector<PoolBuffer> buffers;
  for (int i = 0; i < 3; ++i) {
    auto buffer = pool.try_allocate_with_primary(nullptr);
    ASSERT_TRUE(buffer.has_value());
    buffers.push_back(std::move(*buffer));
  }
  EXPECT_EQ(quota->used(), 3 * 1024u);
  for (auto& buffer : buffers) pool.deallocate(std::move(buffer));
  EXPECT_EQ(pool.cached(), 2u);
  EXPECT_EQ(quota->used(), 0u);
}

// Buffers handed back beyond the ones made up front are kept up to the idle
// limit, and the same memory comes out again; beyond the limit they are
// freed. Only the first `count` are made (and touched) at construction.
TEST(BufferPool, KeepsBuffersHandedBackUpToTheIdleLimit) {
  struct Case {
    const char* label;
    std::uint64_t idle_limit;
    std::uint64_t kept;
  };
  const Case cases[] = {
      {"no limit given keeps count", 0, 2},
      {"a limit below count keeps count", 1, 2},
      {"a larger limit keeps more", 4, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto quota = QuotaLimiter::create(100 * 1024);
    BufferPool pool(1024, 2048, quota, c.idle_limit);  // 2 made up front
    EXPECT_EQ(pool.cached(), 2u);
    std::vector<PoolBuffer> buffers;
    std::set<const std::uint8_t*> memory;
    for (int i = 0; i < 6; ++i) {
      auto buffer = pool.try_allocate_with_primary(nullptr);
      ASSERT_TRUE(buffer.has_value());
      memory.insert(buffer->bytes.data());
      buffers.push_back(std::move(*buffer));
    }
    for (auto& buffer : buffers) pool.deallocate(std::move(buffer));
    EXPECT_EQ(pool.cached(), c.kept);
    EXPECT_EQ(quota->used(), 0u);
    // What was kept is handed out again before anything new is made.
    std::vector<PoolBuffer> again;
    for (std::uint64_t i = 0; i < c.kept; ++i) {
      again.push_back(pool.allocate());
      EXPECT_TRUE(memory.contains(again.back().bytes.data()));
      EXPECT_EQ(again.back().bytes.size(), 0u);
    }
    EXPECT_EQ(pool.cached(), 0u);
  }
}

// A client's pool is made and dropped with the client. The buffers it makes
// up front must go back to the system with it: freed into the heap of the
// runtime thread that made them, they stayed there unused (tens of MiB for
// each client a program had made and closed).
TEST(BufferPool, TheBuffersMadeUpFrontGoBackToTheSystemWithThePool) {
  // A program that has freed one large block (the Python module frees one
  // at its first read) has glibc keep up to twice its size free at the top
  // of each thread's heap: blocks of the size of these buffers freed there
  // would stay mapped.
  void* volatile large = std::malloc(16 << 20);
  std::free(large);

  constexpr std::int64_t kSize = kMiB;
  std::vector<const std::uint8_t*> up_front;
  {
    BufferPool pool(kSize, 2 * kSize, QuotaLimiter::create(0), 3);
    std::vector<PoolBuffer> buffers;
    for (int i = 0; i < 4; ++i) buffers.push_back(pool.allocate());  // 2 made up front, 2 new
    for (int i = 0; i < 2; ++i) {
      up_front.push_back(buffers[i].bytes.data());
      // In memory already, so that writes do not fault their pages in.
      EXPECT_TRUE(yorv_test::is_resident(up_front.back(), kSize));
    }
    for (auto& buffer : buffers) pool.deallocate(std::move(buffer));
    EXPECT_EQ(pool.cached(), 3u);
    // Handed out and back, they stay the pool's.
    for (const std::uint8_t* buffer : up_front) EXPECT_TRUE(yorv_test::is_mapped(buffer, kSize));
  }
  for (const std::uint8_t* buffer : up_front) EXPECT_FALSE(yorv_test::is_mapped(buffer, kSize));
}

TEST(BufferPool, ABufferWhoseCapacityChangedStillReleasesExactlyItsReservation) {
  auto quota = QuotaLimiter::create(100 * 1024);
  BufferPool pool(1024, 2048, quota);
  auto grown = pool.try_allocate_with_primary(nullptr);
  auto frozen = pool.try_allocate_with_primary(nullptr);
  ASSERT_TRUE(grown && frozen);
  ASSERT_EQ(quota->used(), 2048u);

  grown->bytes.append(std::string(5000, 'x'));      // outgrew the pool size
  auto shared = std::move(frozen->bytes).freeze();  // handed away: no capacity left
  pool.deallocate(std::move(*grown));
  EXPECT_EQ(quota->used(), 1024u);
  pool.deallocate(std::move(*frozen));
  EXPECT_EQ(quota->used(), 0u);
  // Neither was a pool-sized buffer any more: nothing joined the cache.
  EXPECT_EQ(pool.cached(), 0u);
}

TEST(BufferPool, DroppingABufferReleasesItsReservation) {
  auto quota = QuotaLimiter::create(10 * 1024);
  BufferPool pool(1024, 1024, quota);
  {
    auto buffer = pool.try_allocate_with_primary(nullptr);
    ASSERT_TRUE(buffer.has_value());
    EXPECT_EQ(quota->used(), 1024u);
  }
  EXPECT_EQ(quota->used(), 0u);
}

TEST(BufferPool, PlainAllocateCarriesTheCallersReservation) {
  auto quota = QuotaLimiter::create(10 * 1024);
  BufferPool pool(1024, 1024, quota);
  auto unreserved = pool.allocate();
  pool.deallocate(std::move(unreserved));  // releases nothing: nothing was reserved
  EXPECT_EQ(quota->used(), 0u);

  auto reservation = pool.try_reserve_with_primary(1024, nullptr);
  ASSERT_TRUE(reservation.has_value());
  auto paid = pool.allocate(std::move(*reservation));
  EXPECT_EQ(quota->used(), 1024u);
  pool.deallocate(std::move(paid));
  EXPECT_EQ(quota->used(), 0u);
}

TEST(BufferPool, CapacityZeroQuotaCountsNothing) {
  auto quota = QuotaLimiter::create(0);
  BufferPool pool(1024, 1024, quota);
  EXPECT_FALSE(pool.is_full());
  auto reservation = pool.try_reserve_with_primary(1ull << 40, flag(false));
  ASSERT_TRUE(reservation.has_value());
  auto buffer = pool.try_allocate_with_primary(flag(false));
  ASSERT_TRUE(buffer.has_value());
  pool.deallocate(std::move(*buffer));
  reservation->release();
  EXPECT_EQ(quota->used(), 0u);
}

TEST(BufferPool, SecondaryReservationsStopAtHalfTheQuota) {
  auto quota = QuotaLimiter::create(10 * kMiB);
  BufferPool pool(kMiB, kMiB, quota);
  auto base = pool.try_reserve_with_primary(6 * kMiB, nullptr);
  ASSERT_TRUE(base.has_value());
  EXPECT_FALSE(pool.try_reserve_with_primary(kMiB, flag(false)).has_value());
  EXPECT_FALSE(pool.try_allocate_with_primary(flag(false)).has_value());
  auto primary = pool.try_reserve_with_primary(kMiB, flag(true));
  ASSERT_TRUE(primary.has_value());
  auto exact = pool.try_reserve_with_primary(3 * kMiB, nullptr);  // reaches the limit exactly
  ASSERT_TRUE(exact.has_value());
  EXPECT_TRUE(pool.is_full());
  EXPECT_EQ(quota->used(), 10 * static_cast<std::uint64_t>(kMiB));
}

TEST(BufferPool, MustReserveWithPrimaryReturnsAReservationOnlyWhenReserved) {
  auto runtime = test_runtime(2);
  auto quota = QuotaLimiter::create(10);
  BufferPool pool(1, 1, quota);
  auto full = pool.try_reserve_with_primary(10, nullptr);
  auto passed = runtime->block_on(pool.must_reserve_with_primary(1, flag(true), std::nullopt));
  ASSERT_TRUE(passed.has_value());
  EXPECT_EQ(passed->outcome, ReserveOutcome::Passed);
  EXPECT_FALSE(passed->reservation.holds());
  full->release();
  auto reserved = runtime->block_on(pool.must_reserve_with_primary(4, flag(false), std::nullopt));
  EXPECT_EQ(reserved->outcome, ReserveOutcome::Reserved);
  EXPECT_EQ(reserved->reservation.size(), 4u);
  EXPECT_EQ(quota->used(), 4u);
  reserved->reservation.release();
  EXPECT_EQ(quota->used(), 0u);
}

TEST(BufferPool, MustAllocateWaitsForADeallocateElsewhere) {
  auto runtime = test_runtime(2);
  auto quota = QuotaLimiter::create(2048);
  BufferPool pool(1024, 2048, quota);
  auto first = pool.try_allocate_with_primary(nullptr);
  auto second = pool.try_allocate_with_primary(nullptr);
  ASSERT_TRUE(first && second);
  auto waiter = runtime->spawn(pool.must_allocate(std::nullopt));
  ASSERT_TRUE(eventually([&] { return quota->wait_count() == 1; }));
  EXPECT_FALSE(waiter.is_finished());
  pool.deallocate(std::move(*first));
  auto third = waiter.join_blocking();
  ASSERT_TRUE(third.has_value() && third->has_value());
  EXPECT_EQ((*third)->bytes.capacity(), 1024u);
  EXPECT_EQ(quota->used(), 2048u);
  EXPECT_EQ(quota->wait_count(), 0);
}

TEST(BufferPool, AbortEndsTheWaitWithoutReserving) {
  auto runtime = test_runtime(2);
  auto quota = QuotaLimiter::create(1024);
  BufferPool pool(1024, 1024, quota);
  auto held = pool.try_allocate_with_primary(nullptr);
  ASSERT_TRUE(held.has_value());
  auto abort = std::make_shared<platform::Notify>();
  auto aborted = std::make_shared<std::atomic<bool>>(false);
  auto waiter = runtime->spawn(
      pool.must_allocate(ExtraNotifications{{abort}, [aborted] { return aborted->load(); }}));
  ASSERT_TRUE(eventually([&] { return quota->wait_count() == 1; }));
  aborted->store(true);
  abort->notify_waiters();
  auto result = waiter.join_blocking();
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value());
  EXPECT_EQ(quota->used(), 1024u);
  EXPECT_EQ(quota->wait_count(), 0);
}

TEST(BufferPool, AnAbortedCallerStillGetsABufferWhenThereIsRoom) {
  auto runtime = test_runtime(2);
  auto quota = QuotaLimiter::create(4096);
  BufferPool pool(1024, 1024, quota);
  auto abort = std::make_shared<platform::Notify>();
  auto buffer =
      runtime->block_on(pool.must_allocate(ExtraNotifications{{abort}, [] { return true; }}));
  ASSERT_TRUE(buffer.has_value() && buffer->has_value());
  EXPECT_EQ(quota->used(), 1024u);
}

TEST(BufferPool, ConcurrentUseNeverExceedsTheQuotaAndEndsBalanced) {
  auto runtime = test_runtime(4);
  auto quota = QuotaLimiter::create(4 * 1024);
  BufferPool pool(1024, 2 * 1024, quota);
  std::vector<platform::JoinHandle<void>> tasks;
  for (int t = 0; t < 8; ++t) {
    tasks.push_back(runtime->spawn([](BufferPool pool, int t) -> asio::awaitable<void> {
      for (int i = 0; i < 100; ++i) {
        auto buffer = co_await pool.must_allocate(std::nullopt);
        EXPECT_TRUE(buffer.has_value());
        if (!buffer) co_return;
        EXPECT_LE(pool.quota()->used(), 4 * 1024u);
        buffer->bytes.append(std::string_view("data"));
        if ((i + t) % 7 == 0) buffer->bytes.append(std::string(2048, 'x'));  // grows past the size
        co_await platform::yield_now();
        if ((i + t) % 5 == 0) continue;  // dropped instead of given back
        pool.deallocate(std::move(*buffer));
      }
    }(pool, t)));
  }
  for (auto& task : tasks) ASSERT_TRUE(task.join_blocking());
  EXPECT_EQ(quota->used(), 0u);
  EXPECT_EQ(quota->wait_count(), 0);
  EXPECT_LE(pool.cached(), pool.count());
}

}  // namespace
}  // namespace yorvnativeclient_core::common
