/*
 * These tests check how a cancellation token reaches its callbacks, its children and an operation
 * raced against it. A race yields the operation's result, nothing when the token wins, or the
 * operation's own exception. Most bodies run as coroutines on a small multi-threaded runtime,
 * where a spawned task fires the token while the test's coroutine is suspended in the race. What
 * has to hold on either outcome is that the losing coroutine is gone before the race returns, and
 * that nothing it was granted is lost.
 */
#include "platform/runtime/cancellation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "platform/sync/async_mutex.h"
#include "platform/sync/semaphore.h"
#include "support/sync_test_support.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using testing::run;
using testing::test_runtime;

TEST(CancellationToken, CallbacksRunOnceAndRegistrationsUnregister) {
  CancellationToken token;
  int fired = 0;
  int removed_fired = 0;
  // A callback stays registered only while the object returned here lives. `kept` spans both
  // cancel() calls, while `removed` ends with its block before the first one, so its callback must
  // not fire.
  auto kept = token.on_cancel([&] { ++fired; });
  {
    auto removed = token.on_cancel([&] { ++removed_fired; });
  }
  EXPECT_FALSE(token.is_cancelled());
  token.cancel();
  token.cancel();
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(removed_fired, 0);
  int late = 0;
  auto after = token.on_cancel([&] { ++late; });  // already cancelled: runs now
  EXPECT_EQ(late, 1);
}

TEST(CancellationToken, ChildFollowsParentButNotTheOtherWay) {
  CancellationToken parent;
  auto child = parent.child();
  auto grandchild = child.child();
  auto sibling = parent.child();
  // Cancelling one child must leave the parent and the other child alone. The later
  // parent.cancel() has to travel two levels to reach `grandchild`.
  sibling.cancel();
  EXPECT_FALSE(parent.is_cancelled());
  EXPECT_FALSE(child.is_cancelled());
  parent.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  CancellationToken already;
  already.cancel();
  EXPECT_TRUE(already.child().is_cancelled());
}

TEST(Race, ResultWhenTheOperationWinsNothingWhenTheTokenWins) {
  auto runtime = test_runtime(2);
  run(*runtime, []() -> asio::awaitable<void> {
    CancellationToken token;
    auto fast = co_await race(token, []() -> asio::awaitable<int> { co_return 5; }());
    EXPECT_EQ(fast, std::optional<int>(5));

    auto rt = Runtime::current_shared();
    // The closure is a temporary that is gone once spawn returns, so the coroutine takes the token
    // as a parameter, which is copied into its frame, and not as a capture.
    auto canceller = rt->spawn([](CancellationToken t) -> asio::awaitable<void> {
      co_await sleep(2ms);
      t.cancel();
    }(token));
    bool completed = co_await race(token, sleep(10s));
    EXPECT_FALSE(completed);
    co_await canceller.join();

    // A token cancelled before the race starts wins without running the op.
    bool ran = false;
    auto skipped = co_await race(token, [](bool& r) -> asio::awaitable<int> {
      r = true;
      co_return 1;
    }(ran));
    EXPECT_FALSE(skipped);
    EXPECT_FALSE(ran);
  }());
}

TEST(Race, LoserIsTornDownBeforeRaceReturns) {
  auto runtime = test_runtime(2);
  run(*runtime, []() -> asio::awaitable<void> {
    struct Probe {
      std::atomic<int>* alive;
      explicit Probe(std::atomic<int>* a) : alive(a) { ++*alive; }
      ~Probe() { --*alive; }
    };
    std::atomic<int> alive{0};
    CancellationToken token;
    auto rt = Runtime::current_shared();
    auto canceller = rt->spawn([](CancellationToken t) -> asio::awaitable<void> {
      co_await sleep(2ms);
      t.cancel();
    }(token));
    auto result = co_await race(token, [](std::atomic<int>* a) -> asio::awaitable<int> {
      Probe probe(a);
      co_await sleep(10s);
      co_return 1;
    }(&alive));
    EXPECT_FALSE(result);
    EXPECT_EQ(alive.load(), 0);  // the losing coroutine's frame is gone
    co_await canceller.join();
  }());
}

TEST(Race, OperationErrorsPropagateWhenTheyComeFirst) {
  auto runtime = test_runtime(2);
  auto result = runtime->block_on([]() -> asio::awaitable<int> {
    CancellationToken token;
    auto value = co_await race(token, []() -> asio::awaitable<int> {
      // The co_return below is unreachable but makes the lambda a coroutine. Without it the throw
      // would happen at the call, before race had anything to run.
      throw std::runtime_error("op failed");
      co_return 0;
    }());
    co_return value.value_or(-1);
  }());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "op failed");
}

TEST(Race, GrantedPermitsAreNeverLostToCancellation) {
  auto runtime = test_runtime(4);
  // Permits are handed to waiters while tokens fire; whatever the outcome of
  // each race, all permits must be back at the end.
  run(*runtime, []() -> asio::awaitable<void> {
    Semaphore semaphore(2);
    auto rt = Runtime::current_shared();
    std::vector<JoinHandle<void>> tasks;
    for (int i = 0; i < 50; ++i) {
      CancellationToken token;
      tasks.push_back(rt->spawn([](Semaphore& s, CancellationToken t) -> asio::awaitable<void> {
        auto permit = co_await race(t, s.acquire());
        // Two separate checks: whether the race produced a result at all, then whether the permit
        // in it is valid. The yield keeps the permit held across a suspension, so that other tasks
        // queue up meanwhile.
        if (permit && *permit) co_await yield_now();
      }(semaphore, token)));
      // Half of the 50 tokens fire, those with an even index, at a moment not ordered with the
      // task's acquire: before it starts, while it waits, or as a permit is being granted.
      if (i % 2 == 0) token.cancel();
    }
    for (auto& task : tasks) co_await task.join();
    EXPECT_EQ(semaphore.available_permits(), 2u);
  }());
}

TEST(Race, AbortingTheOuterTaskCancelsTheRacedOperation) {
  auto runtime = test_runtime(2);
  std::atomic<bool> finished{false};
  auto handle = runtime->spawn([](std::atomic<bool>& done) -> asio::awaitable<void> {
    CancellationToken never;
    co_await race(never, sleep(10s));
    done = true;
  }(finished));
  // Gives the task time to get into the race, so that the abort meets a suspended operation. The
  // token never fires, so only the abort can end the 10s sleep early.
  std::this_thread::sleep_for(5ms);
  handle.abort();
  auto result = handle.join_blocking();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, Errc::cancelled);
  EXPECT_FALSE(finished.load());
}

}  // namespace
}  // namespace platform
