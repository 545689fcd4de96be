// Blocking work whose waiter may walk away (folder removals, measurements,
// name lookups): a failure of the work, or the pool dropping it unrun,
// reaches the waiter instead of leaving it waiting for good.
#include "platform/runtime/detached_blocking.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/sync/once_latch.h"
#include "support/held_pool.h"
#include "support/sync_test_support.h"

namespace platform {
namespace {

using testing::eventually;
using testing::HeldPool;
using testing::one_pool_thread_runtime;
using testing::test_runtime;

TEST(DetachedBlocking, WhatTheWorkThrowsReachesItsWaiter) {
  auto runtime = test_runtime();
  auto attempt = []() -> asio::awaitable<std::string> {
    auto work = []() -> int { throw std::runtime_error("walk broke down"); };
    try {
      co_await spawn_blocking_detached(std::move(work));
    } catch (const std::runtime_error& error) {
      co_return error.what();
    }
    co_return "no failure";
  };
  auto handle = runtime->spawn(attempt());
  const bool finished = eventually([&] { return handle.is_finished(); });
  // A waiter left waiting is released here, so that the suite goes on.
  if (!finished) handle.abort();
  auto outcome = handle.join_blocking();
  ASSERT_TRUE(finished);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_EQ(*outcome, "walk broke down");
}

// Each posted job either runs or, dropped unrun by its stopped pool, takes
// its dropped step: once, and in time for a waiter of another runtime,
// which the pool's runtime does not take along when it goes.
TEST(DetachedBlocking, AJobRunsOrTellsItsWaiterThatItWasDroppedUnrun) {
  struct Case {
    std::string name;
    bool pool_stopped;
  };
  const std::vector<Case> cases = {
      {"pool served the job", false},
      {"pool stopped with the job queued", true},
  };
  struct Landing {
    OnceLatch landed;
    std::atomic<int> ran{0};
    std::atomic<int> dropped{0};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool_runtime = one_pool_thread_runtime();
    auto waiters = test_runtime(1);
    HeldPool pool;
    ASSERT_TRUE(pool.hold(*pool_runtime));
    auto landing = std::make_shared<Landing>();
    auto run = [landing]() noexcept {
      ++landing->ran;
      landing->landed.set();
    };
    auto dropped = [landing]() noexcept {
      ++landing->dropped;
      landing->landed.set();
    };
    post_blocking(pool_runtime->blocking_executor(), std::move(run), std::move(dropped));
    auto waiter = waiters->spawn([](std::shared_ptr<Landing> landing) -> asio::awaitable<void> {
      co_await landing->landed.wait();
    }(landing));
    bool stopped = true;
    if (c.pool_stopped) {
      stopped = pool.stop_and_destroy(pool_runtime);
    } else {
      pool.release();
    }
    const bool finished = eventually([&] { return waiter.is_finished(); });
    // A waiter left waiting is released here, so that the suite goes on.
    if (!finished) waiter.abort();
    auto outcome = waiter.join_blocking();
    // A job that ran is not dropped as well when its pool goes.
    pool_runtime.reset();
    ASSERT_TRUE(stopped) << "the pool was never told to stop";
    EXPECT_TRUE(finished) << "the waiter was never told";
    EXPECT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_EQ(landing->ran.load(), c.pool_stopped ? 0 : 1);
    EXPECT_EQ(landing->dropped.load(), c.pool_stopped ? 1 : 0);
  }
}

// Work queued behind a busy pool when its runtime goes never runs, and its
// waiter, a task of that runtime, ends cancelled rather than waiting on.
TEST(DetachedBlocking, WorkDroppedUnrunWithItsRuntimeEndsItsWaiterCancelled) {
  auto runtime = one_pool_thread_runtime();
  HeldPool pool;
  ASSERT_TRUE(pool.hold(*runtime));
  auto ran = std::make_shared<std::atomic<bool>>(false);
  auto handle = runtime->spawn([](std::shared_ptr<std::atomic<bool>> ran) -> asio::awaitable<int> {
    auto work = [ran] {
      *ran = true;
      return 1;
    };
    co_return co_await spawn_blocking_detached(std::move(work));
  }(ran));
  // The one worker takes its tasks in order: once this one ran, the
  // waiter has posted its work and parked.
  ASSERT_TRUE(runtime->spawn([]() -> asio::awaitable<void> { co_return; }()).join_blocking());
  const bool stopped = pool.stop_and_destroy(runtime);
  const bool finished = eventually([&] { return handle.is_finished(); });
  ASSERT_TRUE(stopped) << "the pool was never told to stop";
  ASSERT_TRUE(finished) << "the waiter was never told";
  auto outcome = handle.join_blocking();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().code, Errc::cancelled) << outcome.error().message;
  EXPECT_FALSE(ran->load());
}

}  // namespace
}  // namespace platform
