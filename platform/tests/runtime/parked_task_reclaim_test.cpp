// Tasks parked on the coroutine primitives when their runtime is destroyed:
// they are destroyed without resuming, even when they own what they wait
// on, and waiters of another runtime on the same primitive keep being
// served.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "platform/sync/async_mutex.h"
#include "platform/runtime/cancellation.h"
#include "platform/sync/channel.h"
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

// What a task reports to the test, which outlives the task's runtime.
struct Probe {
  // Raised through the FrameWitness that each task carries in its frame. Tests compare it with
  // exactly 1, so a frame that is never destroyed and one counted twice both fail.
  std::atomic<int> destroyed{0};
  std::atomic<bool> parking{false};  // set just before the task parks
  std::atomic<bool> resumed{false};  // set if it ever gets past the wait
};

// Each body parks its task on a primitive that only the task's frame holds.
using ParkBody = asio::awaitable<void> (*)(FrameWitness, Probe&);

// The pattern for the bodies below: `witness` is not used but lives in the frame as a parameter,
// so it goes when the frame does. Destroying the suspended frame ends the pending wait first, then
// the local primitive, then the parameters. The wait therefore has to leave a primitive that is
// about to be destroyed by the same teardown.
asio::awaitable<void> park_on_notify(FrameWitness witness, Probe& probe) {
  Notify notify;
  probe.parking = true;
  co_await notify.wait();
  probe.resumed = true;
}

asio::awaitable<void> park_on_once_latch(FrameWitness witness, Probe& probe) {
  OnceLatch latch;
  probe.parking = true;
  co_await latch.wait();
  probe.resumed = true;
}

// With zero permits and no one to release any, the acquire can't complete.
asio::awaitable<void> park_on_semaphore(FrameWitness witness, Probe& probe) {
  Semaphore semaphore(0);
  probe.parking = true;
  auto permit = co_await semaphore.acquire();
  probe.resumed = true;
}

// The lock is not recursive, so the second lock() waits for a guard in the same frame. On teardown
// the pending wait goes first, then `held` releases the mutex, and the mutex goes last; the
// release must not find the dead waiter still queued.
asio::awaitable<void> park_on_a_mutex_it_holds(FrameWitness witness, Probe& probe) {
  AsyncMutex mutex;
  auto held = co_await mutex.lock();
  probe.parking = true;
  auto again = co_await mutex.lock();
  probe.resumed = true;
}

// The same self-deadlock across two modes: the read request waits for the write guard that its own
// frame holds.
asio::awaitable<void> park_reading_a_lock_it_writes(FrameWitness witness, Probe& probe) {
  AsyncRwLock lock;
  auto writing = co_await lock.write();
  probe.parking = true;
  auto reading = co_await lock.read();
  probe.resumed = true;
}

// `sender` is kept in the frame although nothing is sent, because a channel without a sender could
// end the receive as closed instead of leaving it parked.
asio::awaitable<void> park_receiving(FrameWitness witness, Probe& probe) {
  auto [sender, receiver] = make_channel<int>(1);
  probe.parking = true;
  (void)co_await receiver.receive();
  probe.resumed = true;
}

// The capacity is 1 and try_send uses it up, so the second send has to wait for room. The parked
// operation owns a string at that point, which must be released along with the frame.
asio::awaitable<void> park_sending_into_a_full_channel(FrameWitness witness, Probe& probe) {
  auto [sender, receiver] = make_channel<std::string>(1);
  EXPECT_TRUE(sender.try_send("fills the channel"));
  probe.parking = true;
  auto sent = co_await sender.send("parks with its value");
  probe.resumed = true;
}

asio::awaitable<void> park_on_cancellation(FrameWitness witness, Probe& probe) {
  CancellationToken token;
  probe.parking = true;
  co_await token.cancelled();
  probe.resumed = true;
}

// Here two waits are pending at once, one on the token and one on the channel, and neither can
// finish. Both have to be taken down together with the race that joins them.
asio::awaitable<void> park_racing_its_token(FrameWitness witness, Probe& probe) {
  CancellationToken token;
  auto [sender, receiver] = make_channel<int>(1);
  probe.parking = true;
  (void)co_await race(token, receiver.receive());
  probe.resumed = true;
}

// The initial value 0 does not count as a change, and the sender in this frame never publishes
// another, so changed() stays parked.
asio::awaitable<void> park_on_watch(FrameWitness witness, Probe& probe) {
  auto [sender, receiver] = make_watch<int>(0);
  probe.parking = true;
  (void)co_await receiver.changed();
  probe.resumed = true;
}

// The child for the join case. It carries no witness, since that case only counts the frame of the
// joining parent.
asio::awaitable<void> park_on_a_notify_of_its_own() {
  Notify notify;
  co_await notify.wait();
}

// Parent and child belong to the same dying runtime. If the child is destroyed first, its end
// completes the join, and that must not resume the parent.
asio::awaitable<void> park_joining_a_parked_child(FrameWitness witness, Probe& probe) {
  // Not kept: a task holding its own runtime would keep it alive.
  auto child = Runtime::current_shared()->spawn(park_on_a_notify_of_its_own());
  probe.parking = true;
  auto joined = co_await child.join();
  probe.resumed = true;
}

// The name becomes the suffix of the test's name, so it has to be unique in its table and made of
// letters, digits or underscores.
struct ParkCase {
  const char* name;
  ParkBody body;
};

class ParkedTaskReclaim : public ::testing::TestWithParam<ParkCase> {};

// The runtime lives only in the inner block, while the probe and the handle are declared outside
// it, because the task's frame refers to the probe until it is destroyed and the handle is joined
// afterwards. The destroyed count is read without polling: the teardown must be complete when the
// block ends.
TEST_P(ParkedTaskReclaim, TaskParkedOnWhatItOwnsIsDestroyedUnrunWithItsRuntime) {
  Probe probe;
  JoinHandle<void> handle;
  {
    auto runtime = test_runtime(2);
    handle = runtime->spawn(GetParam().body(FrameWitness(probe.destroyed), probe));
    // The flag is set just before the wait, so this shows that the body has started and built its
    // primitive, not that it is already suspended.
    ASSERT_TRUE(eventually([&] { return probe.parking.load(); }));
    EXPECT_EQ(probe.destroyed.load(), 0);
  }
  ASSERT_EQ(probe.destroyed.load(), 1);
  EXPECT_FALSE(probe.resumed.load());
  auto joined = handle.join_blocking();  // the task ended as destroyed
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().code, Errc::cancelled);
}

const ParkCase kParkCases[] = {
    {"Notify", park_on_notify},
    {"OnceLatch", park_on_once_latch},
    {"Semaphore", park_on_semaphore},
    {"AsyncMutexItHolds", park_on_a_mutex_it_holds},
    {"RwLockItWrites", park_reading_a_lock_it_writes},
    {"ChannelReceive", park_receiving},
    {"ChannelSendIntoFull", park_sending_into_a_full_channel},
    {"CancellationToken", park_on_cancellation},
    {"RaceAgainstItsToken", park_racing_its_token},
    {"Watch", park_on_watch},
    {"JoinOfAParkedChild", park_joining_a_parked_child},
};

INSTANTIATE_TEST_SUITE_P(Primitives, ParkedTaskReclaim, ::testing::ValuesIn(kParkCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A primitive shared by a task of a runtime that is destroyed and a task of
// one that survives: the survivor must still be served.
struct SharedScenario {
  // Spawns the task of the dying runtime; it parks holding the primitive or
  // waiting on it, ahead of the survivor.
  std::function<JoinHandle<void>(Runtime&, FrameWitness, Probe&)> spawn_dying;
  // Spawns the survivor; it parks on the primitive and says what it got.
  std::function<JoinHandle<std::string>(Runtime&, Probe&)> spawn_survivor;
  // Runs on the test thread once the dying runtime is gone.
  std::function<void()> after = [] {};
  // The exact text the survivor must return. Each survivor returns another text when it was woken
  // without being served where the primitive can report that, so a mere wake-up does not pass.
  std::string expected;
};

// Holds a function and not a finished scenario, so the primitives are created when the test runs
// and not during static initialization.
struct SharedCase {
  const char* name;
  SharedScenario (*make)();
};

// The dying task parks on a Notify of its own while holding `held`.
template <class Held>
asio::awaitable<void> hold_and_park(Held held, FrameWitness witness, Probe& probe) {
  // Nobody else can reach this Notify, so the wait can't end by itself, and `held` is released
  // only when the frame is destroyed.
  Notify never;
  probe.parking = true;
  co_await never.wait();
  probe.resumed = true;
}

// The survivor waits for a lock whose guard sits in the dying task's frame. Destroying that frame
// is the only release, so the scenario needs no `after` step.
SharedScenario mutex_released_by_the_dying_holder() {
  auto mutex = std::make_shared<AsyncMutex>();
  SharedScenario s;
  s.spawn_dying = [mutex](Runtime& rt, FrameWitness witness, Probe& probe) {
    // Taken on the test thread before the spawn, so the mutex is locked for certain by the time
    // the survivor asks for it.
    auto guard = mutex->try_lock();
    EXPECT_TRUE(guard);
    return rt.spawn(hold_and_park(std::move(*guard), std::move(witness), probe));
  };
  s.spawn_survivor = [mutex](Runtime& rt, Probe& probe) {
    return rt.spawn([](std::shared_ptr<AsyncMutex> m, Probe& p) -> asio::awaitable<std::string> {
      p.parking = true;
      auto guard = co_await m->lock();
      co_return guard.owns_lock() ? "locked" : "not locked";
    }(mutex, probe));
  };
  s.expected = "locked";
  return s;
}

// One permit exists. The dying task asks for 2, which can't be met, and stands at the head of the
// line; the survivor asks for 1, which is available but held back by that request. When the head
// request is withdrawn the line has to be looked at again, and the survivor gets "permits 1".
SharedScenario semaphore_head_request_of_the_dying_task() {
  auto semaphore = std::make_shared<Semaphore>(1);
  SharedScenario s;
  s.spawn_dying = [semaphore](Runtime& rt, FrameWitness witness, Probe& probe) {
    return rt.spawn(
        [](std::shared_ptr<Semaphore> sem, FrameWitness w, Probe& p) -> asio::awaitable<void> {
          p.parking = true;
          auto permit = co_await sem->acquire(2);  // first in line, holds back smaller requests
          p.resumed = true;
        }(semaphore, std::move(witness), probe));
  };
  s.spawn_survivor = [semaphore](Runtime& rt, Probe& probe) {
    return rt.spawn([](std::shared_ptr<Semaphore> sem, Probe& p) -> asio::awaitable<std::string> {
      p.parking = true;
      auto permit = co_await sem->acquire(1);
      co_return permit ? "permits " + std::to_string(permit->count()) : "refused";
    }(semaphore, probe));
  };
  s.expected = "permits 1";
  return s;
}

SharedScenario writer_of_the_dying_task_ahead_of_a_reader() {
  auto lock = std::make_shared<AsyncRwLock>();
  // The test's own read guard makes the writer queue instead of getting the lock at once. It is
  // kept behind a shared pointer so that it outlives this function inside the scenario.
  auto reading = std::make_shared<std::optional<AsyncRwLock::ReadGuard>>(lock->try_read());
  SharedScenario s;
  s.spawn_dying = [lock](Runtime& rt, FrameWitness witness, Probe& probe) {
    return rt.spawn(
        [](std::shared_ptr<AsyncRwLock> l, FrameWitness w, Probe& p) -> asio::awaitable<void> {
          p.parking = true;
          auto writing = co_await l->write();  // queued: holds back later readers
          p.resumed = true;
        }(lock, std::move(witness), probe));
  };
  s.spawn_survivor = [lock](Runtime& rt, Probe& probe) {
    return rt.spawn([](std::shared_ptr<AsyncRwLock> l, Probe& p) -> asio::awaitable<std::string> {
      p.parking = true;
      auto guard = co_await l->read();
      co_return guard.owns_lock() ? "reading" : "not reading";
    }(lock, probe));
  };
  s.after = [reading] {};  // the test's reader stays: only the writer leaving lets readers in
  s.expected = "reading";
  return s;
}

// Both tasks receive from one channel through copies of the receiver, the dying one first in line.
// The value 7 is sent only after that task is gone; if its place in line were still there, the
// value would go to it and the survivor would wait on.
SharedScenario channel_value_goes_to_the_survivor() {
  auto [sender, receiver] = make_channel<int>(1);
  // The `after` step keeps the sender alive through the whole scenario. If it went earlier, the
  // survivor could see the channel end and return "closed".
  auto shared_sender = std::make_shared<Sender<int>>(std::move(sender));
  SharedScenario s;
  s.spawn_dying = [receiver](Runtime& rt, FrameWitness witness, Probe& probe) {
    return rt.spawn([](Receiver<int> r, FrameWitness w, Probe& p) -> asio::awaitable<void> {
      p.parking = true;
      (void)co_await r.receive();
      p.resumed = true;
    }(receiver, std::move(witness), probe));
  };
  s.spawn_survivor = [receiver](Runtime& rt, Probe& probe) {
    return rt.spawn([](Receiver<int> r, Probe& p) -> asio::awaitable<std::string> {
      p.parking = true;
      auto value = co_await r.receive();
      co_return value ? "received " + std::to_string(*value) : "closed";
    }(receiver, probe));
  };
  s.after = [shared_sender] { EXPECT_TRUE(shared_sender->try_send(7)); };
  s.expected = "received 7";
  return s;
}

// notify_one wakes a single waiter, so one left over from the destroyed task would use up the only
// notification and the survivor would stay parked.
SharedScenario notify_one_goes_to_the_survivor() {
  auto notify = std::make_shared<Notify>();
  SharedScenario s;
  s.spawn_dying = [notify](Runtime& rt, FrameWitness witness, Probe& probe) {
    return rt.spawn(
        [](std::shared_ptr<Notify> n, FrameWitness w, Probe& p) -> asio::awaitable<void> {
          p.parking = true;
          co_await n->wait();
          p.resumed = true;
        }(notify, std::move(witness), probe));
  };
  s.spawn_survivor = [notify](Runtime& rt, Probe& probe) {
    return rt.spawn([](std::shared_ptr<Notify> n, Probe& p) -> asio::awaitable<std::string> {
      p.parking = true;
      co_await n->wait();
      co_return "notified";
    }(notify, probe));
  };
  s.after = [notify] { notify->notify_one(); };
  s.expected = "notified";
  return s;
}

// Copies of a token share one state, so the cancel() made through the copy in `after` reaches the
// survivor. The dying waiter must have left that state by then, as its frame no longer exists.
SharedScenario token_cancelled_after_the_dying_waiter_left() {
  CancellationToken token;
  SharedScenario s;
  s.spawn_dying = [token](Runtime& rt, FrameWitness witness, Probe& probe) {
    return rt.spawn([](CancellationToken t, FrameWitness w, Probe& p) -> asio::awaitable<void> {
      p.parking = true;
      co_await t.cancelled();
      p.resumed = true;
    }(token, std::move(witness), probe));
  };
  s.spawn_survivor = [token](Runtime& rt, Probe& probe) {
    return rt.spawn([](CancellationToken t, Probe& p) -> asio::awaitable<std::string> {
      p.parking = true;
      co_await t.cancelled();
      co_return "cancelled";
    }(token, probe));
  };
  s.after = [token] { token.cancel(); };
  s.expected = "cancelled";
  return s;
}

// Here the shared thing is the dying task itself: the survivor joins it from another runtime and
// must learn that it was cancelled. The shared handle is empty until spawn_dying fills it, so
// spawn_survivor has to be called second.
SharedScenario join_of_the_dying_task_from_the_survivor() {
  auto dying_handle = std::make_shared<JoinHandle<void>>();
  SharedScenario s;
  s.spawn_dying = [dying_handle](Runtime& rt, FrameWitness witness, Probe& probe) {
    *dying_handle = rt.spawn(park_on_notify(std::move(witness), probe));
    return *dying_handle;
  };
  s.spawn_survivor = [dying_handle](Runtime& rt, Probe& probe) {
    return rt.spawn([](JoinHandle<void> h, Probe& p) -> asio::awaitable<std::string> {
      p.parking = true;
      auto joined = co_await h.join();
      if (joined) co_return "finished";
      co_return joined.error().code == Errc::cancelled ? "cancelled" : joined.error().message;
    }(*dying_handle, probe));
  };
  s.expected = "cancelled";
  return s;
}

class SharedWithASurvivor : public ::testing::TestWithParam<SharedCase> {};

// The survivor's runtime is created outside the block and so outlives the other one. The scenario
// also outlives both tasks, which keeps the shared primitive in place while the dying runtime is
// torn down.
TEST_P(SharedWithASurvivor, SurvivorIsServedOnceTheOtherRuntimeIsGone) {
  SharedScenario scenario = GetParam().make();
  auto survivor_runtime = test_runtime(2);
  Probe dying;
  Probe survivor;
  JoinHandle<std::string> survivor_task;
  {
    auto dying_runtime = test_runtime(2);
    // This task has to reach the primitive first. With the survivor ahead in line it could be
    // served without the dying task ever having been in its way.
    auto dying_task = scenario.spawn_dying(*dying_runtime, FrameWitness(dying.destroyed), dying);
    ASSERT_TRUE(eventually([&] { return dying.parking.load(); }));
    survivor_task = scenario.spawn_survivor(*survivor_runtime, survivor);
    ASSERT_TRUE(eventually([&] { return survivor.parking.load(); }));
    std::this_thread::sleep_for(5ms);  // let the survivor park behind the dying task
  }
  EXPECT_EQ(dying.destroyed.load(), 1);
  EXPECT_FALSE(dying.resumed.load());
  // Must come after the block: in the channel, notify and token cases this is what serves a
  // waiter, and the dying task would otherwise be a rightful receiver.
  scenario.after();
  // Waiting with a limit before the join turns a survivor that is never served into a failed
  // assertion instead of a blocked test thread.
  ASSERT_TRUE(eventually([&] { return survivor_task.is_finished(); }));
  auto got = survivor_task.join_blocking();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, scenario.expected);
}

const SharedCase kSharedCases[] = {
    {"MutexReleasedByTheDyingHolder", mutex_released_by_the_dying_holder},
    {"SemaphoreHeadRequestOfTheDyingTask", semaphore_head_request_of_the_dying_task},
    {"WriterOfTheDyingTaskAheadOfAReader", writer_of_the_dying_task_ahead_of_a_reader},
    {"ChannelValueGoesToTheSurvivor", channel_value_goes_to_the_survivor},
    {"NotifyOneGoesToTheSurvivor", notify_one_goes_to_the_survivor},
    {"TokenCancelledAfterTheDyingWaiterLeft", token_cancelled_after_the_dying_waiter_left},
    {"JoinOfTheDyingTask", join_of_the_dying_task_from_the_survivor},
};

INSTANTIATE_TEST_SUITE_P(Primitives, SharedWithASurvivor, ::testing::ValuesIn(kSharedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The guard is a parameter, so the lock stays held for as long as the frame exists. The hour is
// far longer than the test, so the sleep never ends by itself.
asio::awaitable<void> sleep_holding(AsyncMutex::Guard guard, FrameWitness witness, Probe& probe) {
  probe.parking = true;
  co_await sleep(1h);
  probe.resumed = true;
}

// `resumed` is set only after the lock was granted and the task ran on, so it stays false even if
// a grant was made to a task that is then destroyed.
asio::awaitable<void> lock_and_report(std::shared_ptr<AsyncMutex> mutex, FrameWitness witness,
                                      Probe& probe) {
  probe.parking = true;
  auto guard = co_await mutex->lock();
  probe.resumed = true;
}

TEST(ParkedTaskReclaim, SleepingLockHolderAndItsParkedWaiterGoTogether) {
  // The holder sleeps, so the runtime's own queues destroy it; its frame
  // releases the lock late in the runtime's destruction. The waiter must be
  // gone by then: handing it the lock at that point would destroy the grant
  // inline, under the lock being released.
  auto mutex = std::make_shared<AsyncMutex>();
  Probe holder;
  Probe waiter;
  {
    auto runtime = test_runtime(2);
    auto guard = mutex->try_lock();
    ASSERT_TRUE(guard);
    runtime->spawn(sleep_holding(std::move(*guard), FrameWitness(holder.destroyed), holder));
    ASSERT_TRUE(eventually([&] { return holder.parking.load(); }));
    runtime->spawn(lock_and_report(mutex, FrameWitness(waiter.destroyed), waiter));
    ASSERT_TRUE(eventually([&] { return waiter.parking.load(); }));
  }
  EXPECT_EQ(holder.destroyed.load(), 1);
  EXPECT_EQ(waiter.destroyed.load(), 1);
  EXPECT_FALSE(holder.resumed.load());
  EXPECT_FALSE(waiter.resumed.load());
  // The holder's guard released the mutex when its frame went. A lock still held here would mean
  // that it had been passed to a waiter that no longer exists.
  EXPECT_FALSE(mutex->is_locked());
}

TEST(ParkedTaskReclaim, HolderAndWaitersOfOneLockAllGoWithTheirRuntime) {
  // The holder is parked too: whichever of them is reclaimed first, the
  // others must not be handed the lock unrun while it is being released.
  constexpr int kWaiters = 8;
  auto mutex = std::make_shared<AsyncMutex>();
  Probe holder;
  // Probe holds atomics and can't be copied or moved, so the vector is built at its full size and
  // never grows. The tasks keep references to its elements, which have to stay where they are.
  std::vector<Probe> waiters(kWaiters);
  {
    auto runtime = test_runtime(2);
    auto guard = mutex->try_lock();
    ASSERT_TRUE(guard);
    runtime->spawn(hold_and_park(std::move(*guard), FrameWitness(holder.destroyed), holder));
    for (auto& waiter : waiters) {
      runtime->spawn(lock_and_report(mutex, FrameWitness(waiter.destroyed), waiter));
    }
    // All eight waiters and the holder must have come to their waits, or the teardown would meet
    // tasks that never started and the order of reclaiming would not be tested.
    ASSERT_TRUE(eventually([&] {
      for (auto& waiter : waiters) {
        if (!waiter.parking.load()) return false;
      }
      return holder.parking.load();
    }));
  }
  EXPECT_EQ(holder.destroyed.load(), 1);
  EXPECT_FALSE(holder.resumed.load());
  for (auto& waiter : waiters) {
    EXPECT_EQ(waiter.destroyed.load(), 1);
    EXPECT_FALSE(waiter.resumed.load());
  }
  EXPECT_FALSE(mutex->is_locked());
}

// The last reference to the runtime is let go on one of its own worker threads, which can't wait
// for itself to stop. The parked task has to be reclaimed all the same, only later and on another
// thread.
TEST(ParkedTaskReclaim, RuntimeDroppedOnItsOwnWorkerStillReclaims) {
  Probe probe;
  std::atomic<bool> handed_over{false};
  std::atomic<bool> dropped{false};
  {
    auto runtime = test_runtime(2);
    runtime->spawn(park_on_notify(FrameWitness(probe.destroyed), probe));
    ASSERT_TRUE(eventually([&] { return probe.parking.load(); }));
    runtime->spawn(testing::drop_on_its_worker(runtime, handed_over, dropped)).detach();
  }
  // Set only after the block has released the test's own reference, so that the one given to the
  // task can be the last. Set earlier, the runtime could still be held here when the task drops
  // it, and would then go on the test thread.
  handed_over = true;
  ASSERT_TRUE(eventually([&] { return dropped.load(); }));
  // A helper thread destroys the contexts once the workers have stopped.
  EXPECT_TRUE(eventually([&] { return probe.destroyed.load() == 1; }));
  EXPECT_FALSE(probe.resumed.load());
}

// Reclaiming must not depend on the Runtime class: here a bare io_context is driven and destroyed
// by the test thread alone, so no polling is needed.
TEST(ParkedTaskReclaim, PlainIoContextReclaimsToo) {
  Probe probe;
  {
    asio::io_context context;
    asio::co_spawn(context, park_on_a_mutex_it_holds(FrameWitness(probe.destroyed), probe),
                   asio::detached);
    // Runs whatever is ready and returns without blocking. The first lock is free, so the
    // coroutine gets as far as its second lock() and suspends there; run() in place of poll()
    // could wait for it.
    context.poll();
    ASSERT_TRUE(probe.parking.load());
    EXPECT_EQ(probe.destroyed.load(), 0);
  }
  EXPECT_EQ(probe.destroyed.load(), 1);
  EXPECT_FALSE(probe.resumed.load());
}

}  // namespace
}  // namespace platform
