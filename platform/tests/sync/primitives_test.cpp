// Mutex, read-write lock, semaphore, notify and once-latch under real
// concurrency on a multi-threaded runtime.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/sync/async_mutex.h"
#include "platform/runtime/cancellation.h"
#include "platform/sync/notify.h"
#include "platform/sync/once_latch.h"
#include "platform/sync/rw_lock.h"
#include "platform/sync/semaphore.h"
#include "support/sync_test_support.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::eventually;
using testing::eventually_in_task;
using testing::run;
using testing::test_runtime;

// Sixteen tasks raise a plain int 200 times each under the mutex. A lapse in exclusion shows
// either as two tasks inside at once or as a lost increment.
TEST(AsyncMutex, ExcludesAcrossManyTasksOnManyThreads) {
  auto runtime = test_runtime(4);
  AsyncMutex mutex;
  int counter = 0;  // deliberately unsynchronised: the mutex protects it
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::vector<JoinHandle<void>> tasks;
  for (int t = 0; t < 16; ++t) {
    tasks.push_back(runtime->spawn([](AsyncMutex& m, int& c, std::atomic<int>& in,
                                      std::atomic<bool>& bad) -> asio::awaitable<void> {
      for (int i = 0; i < 200; ++i) {
        auto guard = co_await m.lock();
        if (++in != 1) bad = true;
        // Read and write are kept apart so that an intruder's increment would be overwritten: if
        // two tasks both read 10, both write 11.
        int seen = c;
        if (i % 16 == 0) co_await yield_now();  // hold the lock across a suspension
        c = seen + 1;
        // Counted out before the guard unlocks at the end of the round; the next holder might
        // otherwise find this one still counted and report a false overlap.
        --in;
      }
    }(mutex, counter, inside, overlap)));
  }
  for (auto& task : tasks) ASSERT_TRUE(task.join_blocking());
  // 16 tasks times 200 rounds make 3200, and any lost update leaves less.
  EXPECT_EQ(counter, 16 * 200);
  EXPECT_FALSE(overlap.load());
  EXPECT_FALSE(mutex.is_locked());
}

TEST(AsyncMutex, ServesWaitersInArrivalOrder) {
  auto runtime = test_runtime(1);
  std::vector<int> order = run(*runtime, []() -> asio::awaitable<std::vector<int>> {
    AsyncMutex mutex;
    std::vector<int> order;
    // Held while the five waiters line up, so that the queue, not the timing of the spawns,
    // decides their order.
    auto first = co_await mutex.lock();
    auto rt = Runtime::current_shared();
    std::vector<JoinHandle<void>> waiters;
    for (int i = 0; i < 5; ++i) {
      waiters.push_back(rt->spawn([](AsyncMutex& m, std::vector<int>& out, int i)
                                      -> asio::awaitable<void> {
        // The guard unlocks when the task ends, which lets in the next waiter. The lock also
        // protects the vector being appended to.
        auto g = co_await m.lock();
        out.push_back(i);
      }(mutex, order, i)));
      // Waiter i parks before i + 1 is spawned.
      EXPECT_TRUE(co_await eventually_in_task(
          [&] { return mutex.waiter_count() == static_cast<std::size_t>(i) + 1; }));
    }
    EXPECT_FALSE(mutex.try_lock().has_value());  // queue not empty: no barging
    // Starts the chain: waiter 0 gets the lock, and each one that ends passes it on.
    first.unlock();
    // The waiters refer to the mutex and the vector in this frame, so all must have ended before
    // the coroutine returns.
    for (auto& w : waiters) co_await w.join();
    co_return order;
  }());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

// A waiter that is cancelled in the queue must leave it; otherwise the unlock would give the lock
// to a task that no longer wants it, and nobody could lock again.
TEST(AsyncMutex, CancelledWaiterDoesNotTakeTheLock) {
  auto runtime = test_runtime(2);
  bool reacquired = run(*runtime, []() -> asio::awaitable<bool> {
    AsyncMutex mutex;
    auto held = co_await mutex.lock();
    CancellationToken token;
    auto rt = Runtime::current_shared();
    auto waiter = rt->spawn([](AsyncMutex& m, CancellationToken t) -> asio::awaitable<bool> {
      // Empty when the token won. Had the lock won, its guard would sit in `got` until the task
      // ended.
      auto got = co_await race(t, m.lock());
      co_return got.has_value();
    }(mutex, token));
    // Cancelled while parked, not before it asked.
    EXPECT_TRUE(co_await eventually_in_task([&] { return mutex.waiter_count() == 1; }));
    token.cancel();
    bool waiter_got_it = (co_await waiter.join()).value();
    EXPECT_EQ(mutex.waiter_count(), 0u);
    held.unlock();
    // The lock must be free right after the unlock, which holds only if it was not passed to the
    // cancelled waiter.
    co_return !waiter_got_it && mutex.try_lock().has_value();
  }());
  EXPECT_TRUE(reacquired);
}

TEST(AsyncRwLock, ReadersShareWritersExclude) {
  auto runtime = test_runtime(4);
  AsyncRwLock lock;
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  std::atomic<int> max_readers{0};
  std::atomic<bool> violation{false};
  std::vector<JoinHandle<void>> tasks;
  for (int t = 0; t < 12; ++t) {
    // Tasks 0, 4 and 8 write and the other nine read.
    bool writer = t % 4 == 0;
    tasks.push_back(runtime->spawn([](AsyncRwLock& l, bool w, std::atomic<int>& r,
                                      std::atomic<int>& wr, std::atomic<int>& max_r,
                                      std::atomic<bool>& bad) -> asio::awaitable<void> {
      for (int i = 0; i < 50; ++i) {
        if (w) {
          auto g = co_await l.write();
          // A writer must be the only writer and see no reader inside.
          if (++wr != 1 || r.load() != 0) bad = true;
          // Suspends with the write lock held, giving the other tasks a chance to break in.
          co_await yield_now();
          --wr;
        } else {
          auto g = co_await l.read();
          int now = ++r;
          if (wr.load() != 0) bad = true;
          int seen = max_r.load();
          // Raises the maximum without a lock: a failed exchange reloads `seen`, and the loop ends
          // once the new peak is stored or another task has stored one at least as high.
          while (now > seen && !max_r.compare_exchange_weak(seen, now)) {
          }
          // Keeps the read lock for a while so that readers overlap, which the check for more than
          // one reader at the end relies on.
          co_await sleep(100us);
          --r;
        }
      }
    }(lock, writer, readers, writers, max_readers, violation)));
  }
  for (auto& task : tasks) ASSERT_TRUE(task.join_blocking());
  EXPECT_FALSE(violation.load());
  // Without this, a lock that let readers in one by one would pass too.
  EXPECT_GT(max_readers.load(), 1);
}

TEST(AsyncRwLock, WaitingWriterHoldsBackLaterReaders) {
  auto runtime = test_runtime(1);
  auto order = run(*runtime, []() -> asio::awaitable<std::vector<std::string>> {
    AsyncRwLock lock;
    std::vector<std::string> order;
    auto rt = Runtime::current_shared();
    // A held read makes the writer queue, while it would not by itself keep another reader out.
    auto first_reader = co_await lock.read();
    auto writer = rt->spawn([](AsyncRwLock& l, std::vector<std::string>& out)
                                -> asio::awaitable<void> {
      auto g = co_await l.write();
      out.push_back("writer");
    }(lock, order));
    EXPECT_TRUE(co_await eventually_in_task([&] { return lock.waiter_count() == 1; }));
    EXPECT_FALSE(lock.try_read().has_value());  // the queued writer comes first
    auto reader = rt->spawn([](AsyncRwLock& l, std::vector<std::string>& out)
                                -> asio::awaitable<void> {
      auto g = co_await l.read();
      out.push_back("reader");
    }(lock, order));
    // Both must be queued before the unlock, so that the order recorded below is the lock's choice
    // and not that of the spawns.
    EXPECT_TRUE(co_await eventually_in_task([&] { return lock.waiter_count() == 2; }));
    // The last reader leaving lets the writer in; the later reader follows when the writer's guard
    // goes.
    first_reader.unlock();
    co_await writer.join();
    co_await reader.join();
    co_return order;
  }());
  EXPECT_EQ(order, (std::vector<std::string>{"writer", "reader"}));
}

TEST(AsyncRwLock, CancelledWriterReleasesReadersQueuedBehindIt) {
  auto runtime = test_runtime(2);
  bool reader_got_in = run(*runtime, []() -> asio::awaitable<bool> {
    AsyncRwLock lock;
    auto rt = Runtime::current_shared();
    // Held to the end of the coroutine, so the later reader can get in only by sharing with it
    // once the writer has left the queue. No unlock helps it along.
    auto held_read = co_await lock.read();
    CancellationToken token;
    auto writer = rt->spawn([](AsyncRwLock& l, CancellationToken t) -> asio::awaitable<void> {
      co_await race(t, l.write());
    }(lock, token));
    EXPECT_TRUE(co_await eventually_in_task([&] { return lock.waiter_count() == 1; }));
    auto reader = rt->spawn([](AsyncRwLock& l) -> asio::awaitable<bool> {
      auto g = co_await l.read();
      // True only if the read lock was really obtained, not merely if the task ended.
      co_return g.owns_lock();
    }(lock));
    // The reader is queued behind the writer, not let in beside the held read.
    EXPECT_TRUE(co_await eventually_in_task([&] { return lock.waiter_count() == 2; }));
    token.cancel();  // the writer leaves; the reader behind it must get in
    co_await writer.join();
    auto joined = co_await reader.join();
    // A reader task that failed counts as one that did not get in.
    co_return joined.value_or(false);
  }());
  EXPECT_TRUE(reader_got_in);
}

// Twenty tasks take a permit twenty times each, 400 acquisitions over three permits, and record
// how many held one at the same time.
TEST(Semaphore, NeverHandsOutMoreThanItsPermits) {
  auto runtime = test_runtime(4);
  Semaphore semaphore(3);
  std::atomic<int> holders{0};
  std::atomic<int> peak{0};
  std::vector<JoinHandle<void>> tasks;
  for (int t = 0; t < 20; ++t) {
    tasks.push_back(runtime->spawn([](Semaphore& s, std::atomic<int>& h,
                                      std::atomic<int>& p) -> asio::awaitable<void> {
      for (int i = 0; i < 20; ++i) {
        auto permit = co_await s.acquire();
        EXPECT_TRUE(permit.has_value());
        int now = ++h;
        int seen = p.load();
        // Keeps the highest count seen; a failed exchange reloads `seen`, so a higher peak from
        // another task is never overwritten.
        while (now > seen && !p.compare_exchange_weak(seen, now)) {
        }
        // Gives the worker to other tasks while the permit is held, so that holders can overlap.
        co_await yield_now();
        // Counted out before the permit goes back at the end of the round. The other way round,
        // the next holder could be counted too early and the peak read 4 with only three permits
        // out.
        --h;
      }
    }(semaphore, holders, peak)));
  }
  for (auto& task : tasks) ASSERT_TRUE(task.join_blocking());
  // How many held at once depends on the scheduling (on two busy cores the
  // holders may never overlap three deep); more than the permits never.
  EXPECT_LE(peak.load(), 3);
  EXPECT_GE(peak.load(), 1);
  // Every permit came back when its holder's scope ended, so none leaked or was returned twice.
  EXPECT_EQ(semaphore.available_permits(), 3u);
}

// Follows the number of free permits through each way of taking and returning them. Nothing here
// waits, so no runtime is needed.
TEST(Semaphore, PermitAccountingAcrossTryForgetAndAdd) {
  Semaphore semaphore(4);
  auto two = semaphore.try_acquire(2);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->count(), 2u);
  // Two are free and three are asked for: the request fails whole and takes nothing, as the next
  // request for one shows.
  EXPECT_FALSE(semaphore.try_acquire(3));
  auto one = semaphore.try_acquire(1);
  ASSERT_TRUE(one);
  // Gives up the permit without returning it, so the total shrinks: 4 - 2 - 1 leaves 1 free, and
  // dropping `two` brings back only 3.
  one->forget();
  EXPECT_EQ(semaphore.available_permits(), 1u);
  two.reset();
  EXPECT_EQ(semaphore.available_permits(), 3u);
  // Makes up for the forgotten permit, 3 + 1 = 4.
  semaphore.add_permits(1);
  EXPECT_EQ(semaphore.available_permits(), 4u);
  Semaphore::Permit moved = std::move(*semaphore.try_acquire(4));
  Semaphore::Permit target;
  target = std::move(moved);
  // A moved-from permit counts zero, so the four are returned once, by `target`, and not again by
  // `moved`.
  EXPECT_EQ(moved.count(), 0u);
  EXPECT_EQ(semaphore.available_permits(), 0u);
  target.release();
  target.release();  // a second release gives nothing back twice
  EXPECT_EQ(semaphore.available_permits(), 4u);
}

TEST(Semaphore, LargeHeadRequestHoldsBackSmallerOnesAndCloseFailsWaiters) {
  auto runtime = test_runtime(2);
  run(*runtime, []() -> asio::awaitable<void> {
    Semaphore semaphore(2);
    auto rt = Runtime::current_shared();
    // Takes one of the two permits, so that the request for both below has to queue.
    auto held = semaphore.try_acquire(1);
    auto big = rt->spawn([](Semaphore& s) -> asio::awaitable<std::size_t> {
      auto p = co_await s.acquire(2);
      co_return p ? p->count() : 0;
    }(semaphore));
    EXPECT_TRUE(co_await eventually_in_task([&] { return semaphore.waiter_count() == 1; }));
    EXPECT_FALSE(semaphore.try_acquire(1));  // one is free, but the big one is queued first
    // The returned permit completes the two that the queued request needs: 1 free + 1 returned.
    held.reset();
    EXPECT_EQ((co_await big.join()).value(), 2u);

    // The big task has ended and its permit is back, so both can be taken again and the next
    // acquire must park.
    auto all = semaphore.try_acquire(2);
    auto waiter = rt->spawn([](Semaphore& s) -> asio::awaitable<bool> {
      auto p = co_await s.acquire();
      // True only for the closed error; a permit or another error would give false.
      co_return !p && p.error().code == Errc::closed;
    }(semaphore));
    // Closed while the waiter is parked: the close fails it.
    EXPECT_TRUE(co_await eventually_in_task([&] { return semaphore.waiter_count() == 1; }));
    semaphore.close();
    EXPECT_TRUE((co_await waiter.join()).value());
    // Both permits are still held here, yet the call returns at once, because a closed semaphore
    // fails new requests instead of queueing them.
    auto after = co_await semaphore.acquire();
    EXPECT_FALSE(after.has_value());
    EXPECT_FALSE(semaphore.try_acquire());
  }());
}

TEST(Notify, NotifyOneStoresOnePermitForTheNextWaiter) {
  auto runtime = test_runtime(2);
  run(*runtime, []() -> asio::awaitable<void> {
    Notify notify;
    notify.notify_one();
    notify.notify_one();  // permits do not accumulate
    // Returns on the stored permit, since no signal follows.
    co_await notify.wait();
    auto second = notify.notified();
    // The wait used up the one permit. Had the two calls stored two, this registration would find
    // the second.
    EXPECT_FALSE(second.is_notified());
  }());
}

TEST(Notify, RegistrationBeforeTheSignalIsWokenByIt) {
  auto runtime = test_runtime(2);
  run(*runtime, []() -> asio::awaitable<void> {
    Notify notify;
    // The place in the queue is taken by notified(), not by wait(), so a signal between the two
    // calls is not missed.
    auto a = notify.notified();
    auto b = notify.notified();
    notify.notify_waiters();  // before anyone waits
    auto late = notify.notified();
    // Both waits return although the signal came before them, because each registration remembers
    // it.
    co_await a.wait();
    co_await b.wait();
    EXPECT_FALSE(late.is_notified());  // notify_waiters stores nothing
  }());
}

TEST(Notify, UnusedNotifyOneIsPassedOnWhenARegistrationIsDropped) {
  auto runtime = test_runtime(2);
  run(*runtime, []() -> asio::awaitable<void> {
    Notify notify;
    // Filled inside the block so that it registers after `first` and still outlives it.
    auto second = std::optional<Notify::Notified>();
    {
      auto first = notify.notified();
      second.emplace(notify.notified());
      notify.notify_one();  // goes to `first`, which is dropped unused
    }
    // The signal that `first` never used went to the next registration when `first` was destroyed,
    // rather than being lost.
    EXPECT_TRUE(second->is_notified());
    co_await second->wait();
  }());
}

TEST(Notify, WaitForTheFirstOfSeveralRegistrations) {
  auto runtime = test_runtime(2);
  run(*runtime, []() -> asio::awaitable<void> {
    Notify left;
    Notify right;
    auto rt = Runtime::current_shared();
    auto waiter = rt->spawn([](Notify& l, Notify& r) -> asio::awaitable<std::size_t> {
      auto a = l.notified();
      auto b = r.notified();
      // The operator finishes with the first wait to end and cancels the other. The index of the
      // variant names the winner: 0 for `a`, 1 for `b`.
      auto which = co_await (a.wait() || b.wait());
      co_return which.index();
    }(left, right));
    // notify_waiters() keeps nothing for a registration made after it.
    EXPECT_TRUE(co_await eventually_in_task(
        [&] { return left.waiter_count() == 1 && right.waiter_count() == 1; }));
    right.notify_waiters();
    EXPECT_EQ((co_await waiter.join()).value(), 1u);
  }());
}

TEST(Notify, OnSignalRunsItsCallbackOnceInPlaceOfAWait) {
  auto runtime = test_runtime(2);
  run(*runtime, []() -> asio::awaitable<void> {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    Notify notify;
    Notify ran;
    int calls = 0;
    // Counts the call and signals `ran`, so that the test can wait for a callback that is run
    // through the executor.
    const auto count = [&calls, &ran] {
      ++calls;
      ran.notify_waiters();
    };

    // Parked first, then signalled.
    auto parked = notify.notified();
    parked.on_signal(executor, count);
    // Registered before the signal, because the callback's notify_waiters stores nothing for those
    // who come later.
    auto seen = ran.notified();
    // Handing over the callback must not run it while there is no signal.
    EXPECT_EQ(calls, 0);
    notify.notify_waiters();
    co_await seen.wait();
    EXPECT_EQ(calls, 1);

    // Signalled first (a stored permit): posted at once, and it consumes
    // the permit, which a later registration does not see again.
    notify.notify_one();
    auto signalled = notify.notified();
    // The old registration has had its signal, so each round needs a fresh one, again taken before
    // the callback can run.
    seen = ran.notified();
    signalled.on_signal(executor, count);
    co_await seen.wait();
    EXPECT_EQ(calls, 2);
    signalled = notify.notified();  // releases the consumed one
    // The permit was spent on the callback, so dropping that registration passes nothing on.
    EXPECT_FALSE(signalled.is_notified());

    // Released before any signal: dropped unrun.
    auto token = std::make_shared<int>(0);
    {
      auto released = notify.notified();
      released.on_signal(executor, [token, &calls] { ++calls; });
      // The second reference is the callback's copy of the token, kept for as long as the
      // registration waits.
      EXPECT_EQ(token.use_count(), 2);
    }
    // Back to one: the callback was destroyed together with its registration.
    EXPECT_EQ(token.use_count(), 1);
    notify.notify_waiters();
    seen = ran.notified();
    signalled.on_signal(executor, count);  // woken by the same notify_waiters
    co_await seen.wait();
    // Two earlier calls and this one. The released callback would have made it four.
    EXPECT_EQ(calls, 3);
  }());
}

// A wait given up with its task takes its registration along: the next
// notify_one reaches a live waiter, or is kept as the permit, however many
// waits were given up before.
TEST(Notify, AbortedWaitsLeaveNoRegistrationToSwallowANotifyOne) {
  auto runtime = test_runtime(2);
  Notify notify;
  // Takes the Notify by reference as a parameter, so each task's frame refers to the test's
  // object, not to the lambda.
  const auto wait_on = [](Notify& n) -> asio::awaitable<void> { co_await n.wait(); };
  for (int round = 0; round < 3; ++round) {
    auto gone = runtime->spawn(wait_on(notify));
    // Aborted only once parked, so that there is a registration to take away.
    ASSERT_TRUE(eventually([&] { return notify.waiter_count() == 1; }));
    gone.abort();
    auto ended = gone.join_blocking();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().code, Errc::cancelled);
  }
  auto live = runtime->spawn(wait_on(notify));
  ASSERT_TRUE(eventually([&] { return notify.waiter_count() == 1; }));
  // One signal for one live waiter: if an aborted wait had left its registration, the signal would
  // go there and the join below would hang.
  notify.notify_one();
  EXPECT_TRUE(live.join_blocking());
  notify.notify_one();
  // With no waiter left, the second signal is kept, and a new registration finds it.
  EXPECT_TRUE(notify.notified().is_notified());
}

// A registration that outlives a cancelled wait keeps its place: a
// notify_one it receives is there for its next wait.
TEST(Notify, ARegistrationKeepsItsPlaceAcrossACancelledWait) {
  auto runtime = test_runtime(2);
  run(*runtime, []() -> asio::awaitable<void> {
    Notify notify;
    auto mine = notify.notified();
    // The yield ends first, so the operator cancels the wait on `mine`, but not the registration
    // itself. Index 1 confirms which side won.
    auto first = co_await (mine.wait() || yield_now());
    EXPECT_EQ(first.index(), 1u);
    auto behind = notify.notified();
    // Goes to the oldest registration. Had the cancelled wait cost `mine` its place, `behind`
    // would get it.
    notify.notify_one();
    EXPECT_TRUE(mine.is_notified());
    EXPECT_FALSE(behind.is_notified());
    // Returns on the signal already received; no other one is sent.
    co_await mine.wait();
  }());
}

TEST(Notify, ManyWaitersAllWokenAcrossThreads) {
  auto runtime = test_runtime(4);
  Notify notify;
  std::atomic<int> registered{0};
  std::atomic<int> woken{0};
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < 32; ++i) {
    tasks.push_back(runtime->spawn([](Notify& n, std::atomic<int>& reg,
                                      std::atomic<int>& w) -> asio::awaitable<void> {
      auto registration = n.notified();
      ++reg;
      co_await registration.wait();
      ++w;
    }(notify, registered, woken)));
  }
  // All 32 must be registered before the single signal, since notify_waiters keeps nothing for one
  // that comes later.
  ASSERT_TRUE(eventually([&] { return notify.waiter_count() == 32; }));
  EXPECT_EQ(registered.load(), 32);
  notify.notify_waiters();
  // A task missed by the signal would never end, so the joins come before the count is read.
  for (auto& task : tasks) ASSERT_TRUE(task.join_blocking());
  EXPECT_EQ(woken.load(), 32);
}

TEST(OnceLatch, WakesPresentAndFutureWaitersOnce) {
  auto runtime = test_runtime(2);
  run(*runtime, []() -> asio::awaitable<void> {
    OnceLatch latch;
    auto rt = Runtime::current_shared();
    auto early = rt->spawn([](OnceLatch& l) -> asio::awaitable<void> { co_await l.wait(); }(latch));
    // Makes sure that the first waiter is parked, so that set has to wake it rather than be found
    // already done.
    EXPECT_TRUE(co_await eventually_in_task([&] { return latch.waiter_count() == 1; }));
    EXPECT_FALSE(early.is_finished());
    // Tells the caller whether it was the one to set the latch: true the first time, false after
    // that.
    EXPECT_TRUE(latch.set());
    EXPECT_FALSE(latch.set());
    EXPECT_TRUE(co_await early.join());
    co_await latch.wait();  // already set: returns at once
    EXPECT_TRUE(latch.is_set());
  }());
}

}  // namespace
}  // namespace platform
