// Token budgets under concurrency, closing, and the abortable wait of a
// fetch task for its permit.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "support/core_test_support.h"
#include "yorvnativeclient_core/read/fetch_permit.h"
#include "yorvnativeclient_core/budget/token_acquirer.h"

namespace yorvnativeclient_core::common {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::run;
using testing::test_runtime;

// Checks the token budget and the wait of a fetch task for its permit: no more permits are out
// than there are tokens, a dropped permit lets a waiter in, closing fails the waiters, and an
// abort can end a wait. Where an acquisition has to be parked first, the test polls
// waiting_acquisitions() until it is 1 before it releases, closes or aborts. The count of
// available tokens afterwards shows whether a token was lost. Results of joined tasks are nested:
// the outer value tells that the task finished, the inner one whether it got a permit.
TEST(TokenAcquirer, ThirdAcquisitionWaitsForADroppedPermit) {
  auto runtime = test_runtime(2);
  auto tokens = TokenAcquirer::create(2);
  auto first = runtime->block_on(tokens->acquire()).value();
  auto second = runtime->block_on(tokens->acquire()).value();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(tokens->available_tokens(), 0u);
  EXPECT_FALSE(tokens->try_acquire().has_value());

  auto third = runtime->spawn(tokens->acquire());
  ASSERT_TRUE(eventually([&] { return tokens->waiting_acquisitions() == 1; }));
  EXPECT_FALSE(third.is_finished());
  first->release();
  auto granted = third.join_blocking();
  ASSERT_TRUE(granted.has_value() && granted->has_value());
  // The token of the first permit went to the waiter, so none is free although one was just
  // released.
  EXPECT_EQ(tokens->available_tokens(), 0u);
  granted->value().release();
  second->release();
  EXPECT_EQ(tokens->available_tokens(), 2u);
}

TEST(TokenAcquirer, CloseFailsWaitersAndLaterAcquisitionsButKeepsHandedOutPermits) {
  auto runtime = test_runtime(2);
  auto tokens = TokenAcquirer::create(1);
  auto held = runtime->block_on(tokens->acquire()).value();
  ASSERT_TRUE(held.has_value());
  auto waiting = runtime->spawn(tokens->acquire());
  // Closed while the acquisition waits, not before it began.
  ASSERT_TRUE(eventually([&] { return tokens->waiting_acquisitions() == 1; }));
  tokens->close();
  auto failed = waiting.join_blocking();
  ASSERT_TRUE(failed.has_value());
  // The task itself ended normally; the failure is in the inner result, which tells a waiter that
  // the budget was closed.
  EXPECT_EQ(failed->error(), TokenAcquirer::Closed{});
  EXPECT_FALSE(runtime->block_on(tokens->acquire()).value().has_value());
  EXPECT_FALSE(tokens->try_acquire().has_value());
  // Closing does not revoke a permit that was handed out before: its holder may finish its work.
  EXPECT_TRUE(static_cast<bool>(*held));
  held->release();  // dropping after the close is fine
}

TEST(TokenAcquirer, BoundsConcurrencyAcrossThreads) {
  auto runtime = test_runtime(4);
  auto tokens = TokenAcquirer::create(3);
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  std::vector<platform::JoinHandle<void>> tasks;
  for (int t = 0; t < 12; ++t) {
    tasks.push_back(
        runtime->spawn([](std::shared_ptr<TokenAcquirer> tokens, std::atomic<int>& running,
                          std::atomic<int>& peak) -> asio::awaitable<void> {
          for (int i = 0; i < 30; ++i) {
            // The permit is a local of the loop body and is dropped at the end of each pass, after
            // `running` has been counted down. A task that gets the freed token therefore cannot
            // push the count above 3.
            auto permit = co_await tokens->acquire();
            EXPECT_TRUE(permit.has_value());
            const int now = ++running;
            int seen = peak.load();
            while (now > seen && !peak.compare_exchange_weak(seen, now)) {
            }
            co_await platform::yield_now();
            --running;
          }
        }(tokens, running, peak)));
  }
  for (auto& task : tasks) ASSERT_TRUE(task.join_blocking());
  EXPECT_LE(peak.load(), 3);
  // Guards against a test that passes because no task ever got as far as counting itself.
  EXPECT_GE(peak.load(), 1);
  EXPECT_EQ(tokens->available_tokens(), 3u);
}

TEST(TokenAcquirer, APermitMovesIntoAnotherTaskAndOutlivesTheAcquirer) {
  auto runtime = test_runtime(2);
  auto tokens = TokenAcquirer::create(1);
  auto permit = runtime->block_on(tokens->acquire()).value();
  ASSERT_TRUE(permit.has_value());
  // The permit travels as a coroutine parameter, so it lives in the task's frame and its token
  // comes back when that frame is destroyed, without an explicit release.
  auto keeper = runtime->spawn([](TokenAcquirer::OwnedPermit permit) -> asio::awaitable<bool> {
    co_return bool(permit);
  }(std::move(*permit)));
  EXPECT_TRUE(keeper.join_blocking().value());
  EXPECT_EQ(tokens->available_tokens(), 1u);  // returned when the task ended
  auto last = tokens->try_acquire();
  // Drops the test's own reference while a permit is still out; the release below must work
  // without it.
  tokens.reset();
  ASSERT_TRUE(last.has_value());
  last->release();
}

// Made anew in each test, so an abort sent in one cannot reach a wait in another.
struct FetchFixture {
  std::shared_ptr<platform::Runtime> runtime = test_runtime(2);
  std::shared_ptr<platform::Notify> abort = std::make_shared<platform::Notify>();
};

asio::awaitable<FetchPermitWait> wait_with(std::optional<FetchPermit> state,
                                           std::shared_ptr<platform::Notify> abort,
                                           bool abort_first) {
  // Registered before the early notification below, so that the registration is there to receive
  // it. It lives in this coroutine's frame and so outlasts the wait that uses it.
  auto registration = abort->notified();
  if (abort_first) abort->notify_waiters();
  co_return co_await wait_for_fetch_permit(std::move(state), registration);
}

TEST(WaitForFetchPermit, WithoutStateOrBudgetItEndsAtOnceWithoutPermit) {
  FetchFixture f;
  for (bool with_state : {false, true}) {
    std::optional<FetchPermit> state;
    // A default state has neither a budget nor a permit, and must end the same way as having no
    // state at all.
    if (with_state) state.emplace();
    auto wait = run(*f.runtime, wait_with(std::move(state), f.abort, false));
    EXPECT_FALSE(wait.aborted);
    EXPECT_FALSE(wait.permit.has_value());
  }
}

TEST(WaitForFetchPermit, AHeldPermitIsHandedOver) {
  FetchFixture f;
  auto tokens = TokenAcquirer::create(1);
  // This takes the only token, so a wait that tried to acquire a second one would never end.
  // Finishing shows that the held permit itself was passed on.
  FetchPermit state{tokens, tokens->try_acquire()};
  ASSERT_TRUE(state.permit.has_value());
  auto wait = run(*f.runtime, wait_with(std::move(state), f.abort, false));
  EXPECT_FALSE(wait.aborted);
  EXPECT_TRUE(wait.permit.has_value());
  EXPECT_EQ(tokens->available_tokens(), 0u);
}

TEST(WaitForFetchPermit, AcquiresFromTheBudget) {
  FetchFixture f;
  auto tokens = TokenAcquirer::create(1);
  auto wait = run(*f.runtime, wait_with(FetchPermit{tokens, std::nullopt}, f.abort, false));
  EXPECT_FALSE(wait.aborted);
  EXPECT_TRUE(wait.permit.has_value());
  // The token is held by the permit in `wait`, which is still in scope here.
  EXPECT_EQ(tokens->available_tokens(), 0u);
}

TEST(WaitForFetchPermit, AnAbortWhileWaitingTakesNoToken) {
  FetchFixture f;
  auto tokens = TokenAcquirer::create(1);
  // With the only token taken, the acquisition cannot complete, which leaves the abort as the one
  // thing that can end the wait.
  auto busy = tokens->try_acquire();
  ASSERT_TRUE(busy.has_value());
  auto waiter = f.runtime->spawn(wait_with(FetchPermit{tokens, std::nullopt}, f.abort, false));
  // The abort registration is made before the acquisition parks, so once
  // it is parked the abort reaches the race.
  ASSERT_TRUE(eventually([&] { return tokens->waiting_acquisitions() == 1; }));
  EXPECT_FALSE(waiter.is_finished());
  f.abort->notify_waiters();
  auto wait = waiter.join_blocking().value();
  EXPECT_TRUE(wait.aborted);
  EXPECT_FALSE(wait.permit.has_value());
  busy->release();
  // The abandoned acquisition left the queue: the token is free for others.
  EXPECT_EQ(tokens->available_tokens(), 1u);
  EXPECT_TRUE(tokens->try_acquire().has_value());
}

TEST(WaitForFetchPermit, AnAbortBeforeTheRaceWinsOverAPendingAcquisition) {
  FetchFixture f;
  auto tokens = TokenAcquirer::create(1);
  auto busy = tokens->try_acquire();
  // The abort is already notified when the race starts and no token is free, so the outcome is
  // certain here, unlike in the test below where both sides are ready.
  auto wait = run(*f.runtime, wait_with(FetchPermit{tokens, std::nullopt}, f.abort, true));
  EXPECT_TRUE(wait.aborted);
  busy->release();
  EXPECT_EQ(tokens->available_tokens(), 1u);
}

TEST(WaitForFetchPermit, WhenBothAreReadyEitherMayWinAndNoTokenIsLost) {
  FetchFixture f;
  auto tokens = TokenAcquirer::create(1);
  bool aborted_seen = false;
  bool permit_seen = false;
  // Stops as soon as both outcomes have been seen. If each side won half of the time, 64 passes
  // with the same winner would have a chance of 2 in 2^64.
  for (int i = 0; i < 64 && !(aborted_seen && permit_seen); ++i) {
    // A new one for each pass, so that no notification carries over from the pass before.
    auto abort = std::make_shared<platform::Notify>();
    // Both sides are ready from the start: the permit is already in the state and the abort is
    // sent before the race.
    auto wait = run(*f.runtime, wait_with(FetchPermit{tokens, tokens->try_acquire()}, abort, true));
    (wait.aborted ? aborted_seen : permit_seen) = true;
    EXPECT_EQ(wait.aborted, !wait.permit.has_value());
    // Gives the token back if the permit won. After an abort there is nothing to reset, and the
    // count of 1 below shows that the losing permit returned its token by itself.
    wait.permit.reset();
    EXPECT_EQ(tokens->available_tokens(), 1u);
  }
  EXPECT_TRUE(aborted_seen);
  EXPECT_TRUE(permit_seen);
}

}  // namespace
}  // namespace yorvnativeclient_core::common
