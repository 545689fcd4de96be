// One io_context per worker: a task stays on the worker it was spawned on,
// new tasks spread over the workers, and every primitive wakes, cancels and
// reclaims tasks parked on one worker from another.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "platform/runtime/cancellation.h"
#include "platform/runtime/runtime.h"
#include "platform/sync/async_mutex.h"
#include "platform/sync/channel.h"
#include "platform/sync/join_set.h"
#include "platform/sync/notify.h"
#include "platform/sync/once_latch.h"
#include "platform/sync/rw_lock.h"
#include "platform/sync/semaphore.h"
#include "platform/sync/watch.h"
#include "support/sync_test_support.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FrameWitness;
using testing::test_runtime;

// Where a task runs: its worker index and its thread.
struct Place {
  // An empty index never equals a requested one, so a place recorded off the workers fails the
  // checks instead of passing for worker 0.
  std::optional<std::size_t> worker;
  std::thread::id thread;
  // Compares both fields: the right worker index on a different thread still counts as a move.
  bool operator==(const Place&) const = default;
};

// Reads the state of the calling thread, so it has to run inside the task's own body, after the
// await under test. Called from the test it would describe the test's thread.
Place here(Runtime& runtime) { return {runtime.current_worker(), std::this_thread::get_id()}; }

// The latch comes by value: the pointer is copied into the coroutine frame and keeps the latch
// alive for as long as the wait is parked.
asio::awaitable<void> wait_for_latch(std::shared_ptr<OnceLatch> latch) {
  co_await latch->wait();
}

// Awaits one thing of each kind and records the place after each.
asio::awaitable<std::vector<Place>> await_everything(std::shared_ptr<Runtime> runtime,
                                                     std::size_t other_worker) {
  using namespace asio::experimental::awaitable_operators;
  // The place before any await is the baseline. Seven more follow, after the sleep, the yield, the
  // blocking call, the latch, the join, the race and the `||`, which gives the eight the test
  // expects.
  std::vector<Place> places{here(*runtime)};
  co_await sleep(1ms);
  places.push_back(here(*runtime));
  co_await yield_now();
  places.push_back(here(*runtime));
  // The function runs off the workers, so this is the await most likely to resume in the wrong
  // place. The entry pushed after it shows that the continuation came back.
  int blocking = co_await spawn_blocking([] { return 7; });
  EXPECT_EQ(blocking, 7);
  places.push_back(here(*runtime));

  // Woken by a task of another worker.
  auto latch = std::make_shared<OnceLatch>();
  // The setter may run before the wait below begins. The latch stays set, so the wait must then
  // complete at once rather than miss the wake.
  auto setter = runtime->spawn_on(other_worker,
                                  [](std::shared_ptr<OnceLatch> latch) -> asio::awaitable<void> {
                                    latch->set();
                                    co_return;
                                  }(latch));
  co_await latch->wait();
  places.push_back(here(*runtime));
  // Awaits the join instead of using join_blocking(), which would hold this worker's thread while
  // it waits.
  auto joined = co_await setter.join();
  EXPECT_TRUE(joined.has_value());
  places.push_back(here(*runtime));

  // A race and awaitable operators start sub-coroutines on the task's
  // executor: they, and the task after them, stay on its worker.
  CancellationToken token;
  // The token is never cancelled, so the awaitable must win and its value come back in the
  // optional.
  auto raced = co_await race(token, []() -> asio::awaitable<int> { co_return 3; }());
  EXPECT_EQ(raced, std::optional<int>(3));
  places.push_back(here(*runtime));
  // Nobody sets this latch, so only the sleep can end the `||`, which then cancels the latch wait.
  // The awaitable is held in a local and can only be moved into co_await.
  auto never = std::make_shared<OnceLatch>();
  auto either = sleep(1ms) || wait_for_latch(never);
  co_await std::move(either);
  places.push_back(here(*runtime));
  co_return places;
}

TEST(RuntimeWorkers, ATaskStaysOnItsWorkerAcrossEveryKindOfAwait) {
  auto runtime = test_runtime(3);
  std::set<std::thread::id> threads;
  for (std::size_t worker = 0; worker < 3; ++worker) {
    SCOPED_TRACE(worker);
    auto places = runtime->spawn_on(worker, await_everything(runtime, worker + 1))
                      .join_blocking();
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a result that holds a value.
    ASSERT_TRUE(places.has_value()) << places.error().message;
    ASSERT_EQ(places->size(), 8u);
    EXPECT_EQ(places->front().worker, std::optional<std::size_t>(worker));
    // The front was just checked against the requested worker. Matching every entry with it
    // therefore checks the index and also that the thread never changed.
    for (const Place& place : *places) EXPECT_EQ(place, places->front());
    threads.insert(places->front().thread);
  }
  // Three workers, three threads.
  EXPECT_EQ(threads.size(), 3u);
}

// Loads start at 0, 0, 2, 0 once worker 2 has its two tasks. The next three go to workers 0, 1 and
// 3, giving 1, 1, 2, 1, and the last three find those same workers lowest again, giving 2
// everywhere. The order among equal workers does not matter to the checks.
TEST(RuntimeWorkers, NewTasksGoToTheLeastLoadedWorker) {
  auto runtime = test_runtime(4);
  auto gate = std::make_shared<OnceLatch>();
  std::vector<JoinHandle<std::optional<std::size_t>>> handles;
  // Takes what it needs as parameters, not captures: parameters are copied into the coroutine
  // frame, while captures stay in the closure object and would have to outlive every task.
  auto parked = [](std::shared_ptr<Runtime> runtime,
                   std::shared_ptr<OnceLatch> gate) -> asio::awaitable<std::optional<std::size_t>> {
    co_await gate->wait();
    co_return runtime->current_worker();
  };
  // Two long tasks on worker 2 first: the next ones avoid it until the
  // others have caught up.
  for (int i = 0; i < 2; ++i) handles.push_back(runtime->spawn_on(2, parked(runtime, gate)));
  for (int i = 0; i < 6; ++i) handles.push_back(runtime->spawn(parked(runtime, gate)));
  // Read right after spawning, without waiting for the tasks to start: a task must count from its
  // spawn on, or the spreading would not see those still queued.
  for (std::size_t worker = 0; worker < 4; ++worker) {
    EXPECT_EQ(runtime->worker_load(worker), 2u) << worker;
  }
  // Opened only after the loads are read. A task that could finish earlier would lower its
  // worker's load and change where later ones go.
  gate->set();
  std::vector<std::size_t> ran_on(4, 0);
  for (auto& handle : handles) {
    auto worker = handle.join_blocking();
    // Two layers: the outer result says whether the task completed, the inner optional whether it
    // ran on a worker. `**worker` below unwraps both.
    ASSERT_TRUE(worker.has_value() && worker->has_value());
    ++ran_on[**worker];
  }
  // The loads showed where tasks were counted; this shows that they ran there as well.
  EXPECT_EQ(ran_on, (std::vector<std::size_t>{2, 2, 2, 2}));
  // A finished task no longer counts, once it is joined.
  for (std::size_t worker = 0; worker < 4; ++worker) EXPECT_EQ(runtime->worker_load(worker), 0u);
}

TEST(RuntimeWorkers, BlockOnWorksFromOutsideAndIsRefusedOnEveryWorker) {
  auto runtime = test_runtime(3);
  auto outside = runtime->block_on([]() -> asio::awaitable<int> {
    co_await yield_now();
    co_return 5;
  }());
  ASSERT_TRUE(outside.has_value());
  EXPECT_EQ(*outside, 5);
  // From a plain thread too, not only the test's main thread.
  std::optional<Result<int>> from_thread;
  // Joined at once, so the captured locals outlive the thread, and its write to `from_thread` is
  // complete before the read below.
  std::thread([&] {
    from_thread = runtime->block_on([]() -> asio::awaitable<int> { co_return 6; }());
  }).join();
  ASSERT_TRUE(from_thread && from_thread->has_value());
  EXPECT_EQ(**from_thread, 6);

  for (std::size_t worker = 0; worker < 3; ++worker) {
    auto refused = runtime
                       ->spawn_on(worker,
                                  [](std::shared_ptr<Runtime> runtime) -> asio::awaitable<Errc> {
                                    // Waiting here would block a worker that the inner task may
                                    // need, so the call must return an error at once instead of
                                    // waiting.
                                    auto inner = runtime->block_on(
                                        []() -> asio::awaitable<int> { co_return 1; }());
                                    // If the inner call was wrongly allowed, the task returns a
                                    // different code, so the comparison below fails rather than
                                    // reading error() from a successful result.
                                    co_return inner ? Errc::invalid_argument
                                                    : inner.error().code;
                                  }(runtime))
                       .join_blocking();
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(*refused, Errc::would_deadlock) << worker;
  }
}

// One primitive in a scenario: `wait` parks on it, `wake` releases it,
// `waiters` counts the parked waits.
struct Scenario {
  std::string name;
  // Makes a new awaitable on each call. wait_and_report calls it from inside the waiting task.
  std::function<asio::awaitable<void>()> wait;
  // Runs on worker 1 in the wake test, but on the test's thread after an abort, so it must not
  // depend on being called from a worker.
  std::function<void()> wake;
  // Empty for a primitive that cannot count its waiters; test it before calling.
  std::function<std::size_t()> waiters;
};

// std::function copies its captures, and each scenario has up to three of them. Through one shared
// pointer they all act on the same channel or watch end.
template <class T>
std::shared_ptr<T> shared(T value) {
  return std::make_shared<T>(std::move(value));
}

asio::awaitable<void> notified(std::shared_ptr<Notify> notify) { co_await notify->wait(); }
// The guard lives until the coroutine ends, so the mutex is free again once the waiter has been
// joined.
asio::awaitable<void> lock_mutex(std::shared_ptr<AsyncMutex> mutex) {
  auto guard = co_await mutex->lock();
}
asio::awaitable<void> write_lock(std::shared_ptr<AsyncRwLock> lock) {
  auto guard = co_await lock->write();
}
asio::awaitable<void> read_lock(std::shared_ptr<AsyncRwLock> lock) {
  auto guard = co_await lock->read();
}
asio::awaitable<void> acquire(std::shared_ptr<Semaphore> semaphore) {
  auto permit = co_await semaphore->acquire();
  // These helpers return nothing, so a wrong outcome is thrown. The exception ends the task with
  // an error, which the joining test sees as a missing value.
  if (!permit) throw std::runtime_error("no permit");
}
asio::awaitable<void> receive(std::shared_ptr<Receiver<int>> receiver) {
  auto value = co_await receiver->receive();
  // Both receive scenarios send 1. An empty optional differs from it too, so a receive that ends
  // without a value is also an error.
  if (value != std::optional<int>(1)) throw std::runtime_error("wrong value");
}
asio::awaitable<void> send(std::shared_ptr<Sender<int>> sender) {
  auto sent = co_await sender->send(2);
  if (!sent) throw std::runtime_error("not sent");
}
asio::awaitable<void> watch_change(std::shared_ptr<WatchReceiver<int>> receiver) {
  const bool changed = co_await receiver->changed();
  if (!changed) throw std::runtime_error("sender gone");
}
asio::awaitable<void> join_next(std::shared_ptr<JoinSet<int>> set) {
  auto next = co_await set->join_next();
  // The outer layer is empty when there is nothing to join, the inner one holds an error when the
  // task failed. Either is wrong here.
  if (!next || !*next) throw std::runtime_error("no task result");
}

// Every primitive, in a fresh state for each run.
std::vector<Scenario> scenarios(const std::shared_ptr<Runtime>& runtime) {
  // Each block leaves its primitive in a state where one wait has to park and one wake releases
  // it. The lambdas share ownership of the objects, so these live as long as the returned vector.
  // Calling this again gives a test primitives that no other test has touched.
  std::vector<Scenario> all;
  {
    auto notify = std::make_shared<Notify>();
    all.push_back({"notify", [=] { return notified(notify); }, [=] { notify->notify_one(); },
                   [=] { return notify->waiter_count(); }});
  }
  {
    auto latch = std::make_shared<OnceLatch>();
    all.push_back({"once latch", [=] { return wait_for_latch(latch); }, [=] { latch->set(); },
                   [=] { return latch->waiter_count(); }});
  }
  {
    auto mutex = std::make_shared<AsyncMutex>();
    // The guard sits in a shared optional so that the wake lambda can release the mutex by
    // resetting it, from whichever thread it runs on.
    auto held = std::make_shared<std::optional<AsyncMutex::Guard>>(mutex->try_lock());
    all.push_back({"mutex", [=] { return lock_mutex(mutex); }, [=] { held->reset(); },
                   [=] { return mutex->waiter_count(); }});
  }
  {
    auto lock = std::make_shared<AsyncRwLock>();
    auto held = std::make_shared<std::optional<AsyncRwLock::ReadGuard>>(lock->try_read());
    all.push_back({"rw lock writer behind a reader", [=] { return write_lock(lock); },
                   [=] { held->reset(); }, [=] { return lock->waiter_count(); }});
  }
  {
    auto lock = std::make_shared<AsyncRwLock>();
    auto held = std::make_shared<std::optional<AsyncRwLock::WriteGuard>>(lock->try_write());
    all.push_back({"rw lock reader behind a writer", [=] { return read_lock(lock); },
                   [=] { held->reset(); }, [=] { return lock->waiter_count(); }});
  }
  {
    // With no permits the first acquire parks, and the single permit added by the wake is enough
    // for exactly that one waiter.
    auto semaphore = std::make_shared<Semaphore>(0);
    all.push_back({"semaphore", [=] { return acquire(semaphore); },
                   [=] { semaphore->add_permits(1); },
                   [=] { return semaphore->waiter_count(); }});
  }
  {
    auto [sender, receiver] = make_channel<int>(1);
    auto tx = shared(std::move(sender));
    auto rx = shared(std::move(receiver));
    all.push_back({"channel receive", [=] { return receive(rx); },
                   [=] { (void)tx->try_send(1); }, [=] { return rx->waiting_receivers(); }});
  }
  {
    // The one slot is filled with 1 below, so sending 2 has to park until try_receive() takes the
    // 1 out.
    auto [sender, receiver] = make_channel<int>(1);
    auto tx = shared(std::move(sender));
    auto rx = shared(std::move(receiver));
    (void)tx->try_send(1);  // full
    all.push_back({"channel send", [=] { return send(tx); }, [=] { (void)rx->try_receive(); },
                   [=] { return tx->waiting_senders(); }});
  }
  {
    auto [sender, receiver] = make_unbounded_channel<int>();
    auto tx = shared(std::move(sender));
    auto rx = shared(std::move(receiver));
    all.push_back({"unbounded channel receive", [=] { return receive(rx); },
                   [=] { (void)tx->try_send(1); }, [=] { return rx->waiting_receivers(); }});
  }
  {
    // borrow_and_update() marks the initial 0 as seen, so changed() waits for the wake's send(1)
    // instead of reporting the old value.
    auto [sender, receiver] = make_watch<int>(0);
    auto tx = shared(std::move(sender));
    auto rx = shared(std::move(receiver));
    (void)rx->borrow_and_update();
    all.push_back({"watch", [=] { return watch_change(rx); }, [=] { tx->send(1); },
                   [=] { return tx->waiting_receivers(); }});
  }
  {
    // Neither a token nor a join set counts its waiters: these two rows
    // wait for the waiter to be about to park.
    CancellationToken token;
    // Each lambda holds its own copy of the token. The copies share one state, which is how
    // cancelling in `wake` reaches the wait.
    all.push_back({"cancellation token",
                   [=]() -> asio::awaitable<void> { return token.cancelled(); },
                   [=] { token.cancel(); }, nullptr});
  }
  {
    auto gate = std::make_shared<OnceLatch>();
    auto set = std::make_shared<JoinSet<int>>(runtime);
    // Spawned before anyone waits, so join_next() finds a task in the set and has to wait for it:
    // the task cannot end until the gate opens.
    set->spawn([](std::shared_ptr<OnceLatch> gate) -> asio::awaitable<int> {
      co_await gate->wait();
      co_return 1;
    }(gate));
    all.push_back({"join set", [=] { return join_next(set); }, [=] { gate->set(); }, nullptr});
  }
  return all;
}

// Waits until the scenario's waiter is parked (or, without a count, until
// the waiter is about to wait).
bool parked(const Scenario& scenario, const std::atomic<bool>& waiting) {
  // The flag alone only says that the task is about to await; a count of 1 proves that it is
  // parked. In the two rows without a count the wake may therefore come first, and the wait must
  // then find the token cancelled or the task finished.
  return eventually([&] {
    if (!waiting.load()) return false;
    return !scenario.waiters || scenario.waiters() == 1;
  });
}

asio::awaitable<Place> wait_and_report(std::shared_ptr<Runtime> runtime,
                                       std::function<asio::awaitable<void>()> wait,
                                       std::atomic<bool>& waiting, Place& before) {
  // Written before the flag is raised. Both references point into the test's loop body, so the
  // task has to be joined before that iteration ends.
  before = here(*runtime);
  // Calling wait() only builds the awaitable; nothing parks until the co_await. The flag is raised
  // between the two, as close to the park as the task can report.
  auto awaited = wait();
  waiting = true;
  co_await std::move(awaited);
  co_return here(*runtime);
}

TEST(RuntimeWorkers, EveryPrimitiveWakesATaskOfAnotherWorkerOnItsOwnWorker) {
  auto runtime = test_runtime(2);
  for (const Scenario& scenario : scenarios(runtime)) {
    SCOPED_TRACE(scenario.name);
    std::atomic<bool> waiting{false};
    Place before;
    // Pinned to worker 0, with the waker on worker 1, so that each wake crosses threads. Left to
    // the load balancing, both might share a worker and the test would prove nothing.
    auto waiter = runtime->spawn_on(0, wait_and_report(runtime, scenario.wait, waiting, before));
    ASSERT_TRUE(parked(scenario, waiting));
    auto waker = runtime->spawn_on(
        1, [](std::shared_ptr<Runtime> runtime, std::function<void()> wake) -> asio::awaitable<Place> {
          wake();
          co_return here(*runtime);
        }(runtime, scenario.wake));
    auto woke_from = waker.join_blocking();
    auto after = waiter.join_blocking();
    ASSERT_TRUE(woke_from.has_value());
    ASSERT_TRUE(after.has_value()) << after.error().message;
    EXPECT_EQ(woke_from->worker, std::optional<std::size_t>(1));
    EXPECT_EQ(before.worker, std::optional<std::size_t>(0));
    // wake() ran on worker 1's thread, and resuming the waiter directly from there would show up
    // here as another place.
    EXPECT_EQ(*after, before);
    if (scenario.waiters) {
      EXPECT_EQ(scenario.waiters(), 0u);
    }
  }
}

TEST(RuntimeWorkers, AbortFromAnotherWorkerCancelsATaskParkedOnEveryPrimitive) {
  auto runtime = test_runtime(2);
  for (const Scenario& scenario : scenarios(runtime)) {
    SCOPED_TRACE(scenario.name);
    std::atomic<bool> waiting{false};
    Place before;
    auto waiter = runtime->spawn_on(0, wait_and_report(runtime, scenario.wait, waiting, before));
    ASSERT_TRUE(parked(scenario, waiting));
    // The aborter gets a copy of the handle. Both copies name the same task, so the original can
    // still be joined for the outcome.
    auto aborter = runtime->spawn_on(
        1, [](JoinHandle<Place> waiter) -> asio::awaitable<void> {
          waiter.abort();
          co_return;
        }(waiter));
    // Joined first, so the abort has been issued before the test blocks on the waiter, which
    // nothing else would release.
    ASSERT_TRUE(aborter.join_blocking().has_value());
    auto result = waiter.join_blocking();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, Errc::cancelled);
    // The cancelled wait left the primitive.
    if (scenario.waiters) {
      // A waiter left in the queue could later swallow a wake or a permit meant for a live one.
      EXPECT_EQ(scenario.waiters(), 0u);
    }
    scenario.wake();  // lets a join set's task end
  }
}

TEST(RuntimeWorkers, ACancellationTokenRacedOnOneWorkerIsCancelledFromAnother) {
  auto runtime = test_runtime(2);
  CancellationToken token;
  auto latch = std::make_shared<OnceLatch>();
  auto racer = runtime->spawn_on(
      0, [](CancellationToken token, std::shared_ptr<OnceLatch> latch) -> asio::awaitable<bool> {
        // For an awaitable without a value the race returns a bool: true if the awaitable
        // finished, false if the token was cancelled first.
        co_return co_await race(token, latch->wait());
      }(token, latch));
  // The latch's count shows that the race is under way, so the cancellation meets a parked task
  // and not one still to start.
  ASSERT_TRUE(eventually([&] { return latch->waiter_count() == 1; }));
  auto canceller = runtime->spawn_on(1, [](CancellationToken token) -> asio::awaitable<void> {
    token.cancel();
    co_return;
  }(token));
  ASSERT_TRUE(canceller.join_blocking().has_value());
  auto won = racer.join_blocking();
  ASSERT_TRUE(won.has_value());
  EXPECT_FALSE(*won);  // the token won
  // The latch was never set, so its count can only drop because the race withdrew the losing wait.
  EXPECT_EQ(latch->waiter_count(), 0u);
}

// A ring of tasks, one per worker: each holds its own mutex and waits for
// the next worker's, so every one is parked on a primitive owned by a task
// of another worker.
asio::awaitable<void> hold_and_wait(FrameWitness witness, std::shared_ptr<AsyncMutex> own,
                                    std::shared_ptr<AsyncMutex> next, std::atomic<int>& holding,
                                    int ring, std::shared_ptr<OnceLatch> all_holding,
                                    std::atomic<bool>& resumed) {
  // Nobody else asks for this mutex until every task holds its own, so this first lock does not
  // have to wait for another ring member.
  auto mine = co_await own->lock();
  // The increments return 1 to 4 for a ring of four, so exactly one task opens the latch. Without
  // this barrier a task could take its neighbour's mutex before the neighbour did, and the ring
  // would not close.
  if (++holding == ring) all_holding->set();
  co_await all_holding->wait();
  auto theirs = co_await next->lock();
  // Reached only if the neighbour's mutex is handed over, which must not happen: the ring has no
  // way to resolve itself.
  resumed = true;
}

TEST(RuntimeWorkers, ADroppedRuntimeReclaimsTasksParkedOnEveryWorker) {
  constexpr std::size_t kWorkers = 4;
  // The counters and mutexes are declared outside the block below because the coroutine frames
  // refer to them until the runtime has destroyed those frames.
  std::atomic<int> destroyed{0};
  std::atomic<int> holding{0};
  std::atomic<bool> resumed{false};
  std::vector<std::shared_ptr<AsyncMutex>> mutexes;
  for (std::size_t i = 0; i < kWorkers; ++i) mutexes.push_back(std::make_shared<AsyncMutex>());
  std::vector<JoinHandle<void>> handles;

  // A task of another runtime waits for worker 0's mutex too: it must get
  // it once the ring is gone.
  auto other = test_runtime(1);
  auto outsider_locked = std::make_shared<OnceLatch>();
  // Assigned inside the block but joined after it, once the first runtime is gone.
  JoinHandle<void> outsider;
  {
    // No task is given this pointer. A copy held in a parked frame would keep the runtime alive
    // past the end of the block.
    auto runtime = test_runtime(kWorkers);
    auto all_holding = std::make_shared<OnceLatch>();
    for (std::size_t i = 0; i < kWorkers; ++i) {
      // The index wraps: task 3 waits for mutex (3 + 1) % 4 = 0, which closes the ring. The
      // witness is a parameter, so it lives in the frame and reports when that frame is destroyed.
      handles.push_back(runtime->spawn_on(
          i, hold_and_wait(FrameWitness(destroyed), mutexes[i], mutexes[(i + 1) % kWorkers],
                           holding, static_cast<int>(kWorkers), all_holding, resumed)));
    }
    // `holding` reaches 4 while tasks may still be at the latch. One waiter on every mutex shows
    // that they have all moved on to the second lock.
    ASSERT_TRUE(eventually([&] {
      if (holding.load() != static_cast<int>(kWorkers)) return false;
      for (auto& mutex : mutexes) {
        if (mutex->waiter_count() != 1) return false;
      }
      return true;
    }));
    outsider = other->spawn([](std::shared_ptr<AsyncMutex> mutex,
                               std::shared_ptr<OnceLatch> locked) -> asio::awaitable<void> {
      auto guard = co_await mutex->lock();
      locked->set();
    }(mutexes[0], outsider_locked));
    // The second waiter is the outsider, queued behind task 3. Dropping the runtime any earlier
    // would not test the handover.
    ASSERT_TRUE(eventually([&] { return mutexes[0]->waiter_count() == 2; }));
    EXPECT_EQ(destroyed.load(), 0);
  }
  // Every frame of the ring went, none resumed, and their joiners hear so.
  EXPECT_EQ(destroyed.load(), static_cast<int>(kWorkers));
  EXPECT_FALSE(resumed.load());
  // The handles outlive the runtime, so each join must return an error here rather than wait for a
  // task that no thread will run.
  for (auto& handle : handles) {
    auto result = handle.join_blocking();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, Errc::cancelled);
  }
  // Task 0 held this mutex and task 3 was queued ahead of the outsider. Whichever frame goes
  // first, neither may keep the mutex, or this join never returns.
  ASSERT_TRUE(outsider.join_blocking().has_value());
  EXPECT_TRUE(outsider_locked->is_set());
  // The ring's guards were released with their frames and the outsider's when it finished, so a
  // mutex still locked means that a guard was never destroyed.
  for (auto& mutex : mutexes) EXPECT_FALSE(mutex->is_locked());
}

}  // namespace
}  // namespace platform
