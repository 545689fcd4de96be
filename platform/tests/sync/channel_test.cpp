// Channels, watches and join sets under concurrency.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/runtime/cancellation.h"
#include "platform/sync/channel.h"
#include "platform/sync/join_set.h"
#include "platform/sync/once_latch.h"
#include "platform/sync/watch.h"
#include "support/sync_test_support.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FrameWitness;
using testing::eventually_in_task;
using testing::run;
using testing::test_runtime;


// Eight producers push 500 values each through four slots, so senders park again and again while
// four consumers drain. Every value is unique across producers, which lets the end of the test
// tell a lost value from a repeated one.
TEST(Channel, ManyProducersManyConsumersDeliverEveryValueOnce) {
  auto runtime = test_runtime(4);
  auto [sender, receiver] = make_channel<int>(4);
  constexpr int kProducers = 8;
  constexpr int kPerProducer = 500;
  std::vector<JoinHandle<void>> producers;
  for (int p = 0; p < kProducers; ++p) {
    // The lambda captures nothing and takes its state as parameters. Parameters are copied into
    // the coroutine's frame, while captures would stay in the lambda object, which is gone after
    // this statement although the task still runs.
    producers.push_back(runtime->spawn([](Sender<int> s, int p) -> asio::awaitable<void> {
      for (int i = 0; i < kPerProducer; ++i) {
        // Each producer owns its own range: producer 3 sends 3 * 500 + 0 = 1500 up to 1999, and
        // all eight together cover 0 to 3999.
        auto sent = co_await s.send(p * kPerProducer + i);
        EXPECT_TRUE(sent.has_value());
      }
    }(sender, p)));
  }
  sender = Sender<int>();  // only the producers hold senders now
  std::vector<JoinHandle<std::vector<int>>> consumers;
  for (int c = 0; c < 4; ++c) {
    consumers.push_back(runtime->spawn([](Receiver<int> r) -> asio::awaitable<std::vector<int>> {
      std::vector<int> got;
      while (auto value = co_await r.receive()) got.push_back(*value);
      co_return got;
    }(receiver)));
  }
  receiver = Receiver<int>();
  // The producers can finish only because the consumers already run; four buffered values would
  // otherwise park them for good. The senders in their frames go with them, which ends the
  // consumers' receive loops.
  for (auto& p : producers) ASSERT_TRUE(p.join_blocking());
  // A multiset keeps repeats, so a value delivered twice shows in the size instead of vanishing.
  std::multiset<int> all;
  for (auto& c : consumers) {
    auto got = c.join_blocking();
    ASSERT_TRUE(got);
    all.insert(got->begin(), got->end());
  }
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kProducers * kPerProducer));
  int expected = 0;
  // Iteration is in ascending order, so the k-th element must be k. Had 5 come twice and 6 not at
  // all, the size would still be right, but the second 5 would meet an expected 6.
  for (int v : all) EXPECT_EQ(v, expected++);
}

// Fills both slots, then checks the two ways to meet a full channel: try_send fails at once and
// gives the value back, while send parks until a receive makes room.
TEST(Channel, BoundedSendWaitsForRoom) {
  auto runtime = test_runtime(2);
  run(*runtime, []() -> asio::awaitable<void> {
    auto [tx, rx] = make_channel<int>(2);
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_TRUE(tx.try_send(2));
    auto full = tx.try_send(3);
    EXPECT_FALSE(full.has_value());
    if (!full) {
      // The error tells full from closed, and carries the refused value so that the caller can try
      // again.
      EXPECT_FALSE(full.error().closed);
      EXPECT_EQ(full.error().value, 3);
    }
    auto rt = Runtime::current_shared();
    auto blocked = rt->spawn([](Sender<int> s) -> asio::awaitable<bool> {
      co_return (co_await s.send(3)).has_value();
    }(tx));
    // The receive below must find the sender parked. If it ran earlier, the send would simply find
    // room and the hand-over would go untested.
    EXPECT_TRUE(co_await eventually_in_task([&] { return tx.waiting_senders() == 1; }));
    EXPECT_FALSE(blocked.is_finished());
    EXPECT_EQ(rx.try_receive(), 1);  // makes room; the parked sender moves in
    EXPECT_TRUE((co_await blocked.join()).value());
    // The parked 3 has taken the slot that 1 left, so 2 and 3 are buffered, in the order they were
    // sent.
    EXPECT_EQ(rx.size(), 2u);
    EXPECT_EQ(*co_await rx.receive(), 2);
    EXPECT_EQ(*co_await rx.receive(), 3);
  }());
}

// One slot holds "kept", so the second send has to park. The close must fail that send and later
// ones, yet leave the buffered value to be received.
TEST(Channel, CloseDrainsBufferedValuesAndHandsBackSends) {
  auto runtime = test_runtime(2);
  run(*runtime, []() -> asio::awaitable<void> {
    auto [tx, rx] = make_channel<std::string>(1);
    EXPECT_TRUE(co_await tx.send("kept"));
    auto rt = Runtime::current_shared();
    auto parked = rt->spawn([](Sender<std::string> s) -> asio::awaitable<std::string> {
      auto sent = co_await s.send("parked");
      // A failed send has the unsent value as its error, so the task's result shows whether the
      // string went in or came back.
      co_return sent ? std::string("sent") : sent.error();
    }(tx));
    // Closed while the send is parked: the close hands the value back.
    EXPECT_TRUE(co_await eventually_in_task([&] { return tx.waiting_senders() == 1; }));
    rx.close();
    rx.close();  // repeatable
    EXPECT_EQ((co_await parked.join()).value(), "parked");  // handed back
    // The buffer is still full here, so a send that did not look for the close first would park
    // instead of returning.
    auto after = co_await tx.send("late");
    EXPECT_FALSE(after.has_value());
    if (!after) {
      EXPECT_EQ(after.error(), "late");
    }
    EXPECT_TRUE(tx.is_closed());
    // Closing ends the stream only after what was buffered: first "kept", then the empty result.
    EXPECT_EQ(co_await rx.receive(), std::optional<std::string>("kept"));
    EXPECT_EQ(co_await rx.receive(), std::nullopt);
  }());
}

TEST(Channel, CloseWakesEveryWaitingReceiver) {
  auto runtime = test_runtime(4);
  run(*runtime, []() -> asio::awaitable<void> {
    auto [tx, rx] = make_unbounded_channel<int>();
    auto rt = Runtime::current_shared();
    std::vector<JoinHandle<bool>> waiting;
    for (int i = 0; i < 6; ++i) {
      waiting.push_back(rt->spawn([](Receiver<int> r) -> asio::awaitable<bool> {
        // True when the receive ended without a value, which is what the close has to bring about.
        co_return !(co_await r.receive()).has_value();
      }(rx)));
    }
    // All six must be parked first; a receive that starts after the close would end by itself and
    // prove nothing about the wake-up.
    EXPECT_TRUE(co_await eventually_in_task([&] { return rx.waiting_receivers() == 6; }));
    tx.close();
    for (auto& w : waiting) EXPECT_TRUE((co_await w.join()).value());
  }());
}

TEST(Channel, LastSenderDroppedEndsTheStream) {
  auto runtime = test_runtime(2);
  run(*runtime, []() -> asio::awaitable<void> {
    auto [tx, rx] = make_channel<int>(8);
    {
      // A copy counts as a sender of its own, and its end at the brace must not close the channel
      // while `tx` remains.
      Sender<int> copy = tx;
      EXPECT_TRUE(copy.try_send(7));
    }
    EXPECT_FALSE(rx.is_closed());  // `tx` still lives
    // Assigning an empty sender drops the last real one. The stream ends as on a close: the
    // buffered 7 still arrives, then nothing.
    tx = Sender<int>();
    EXPECT_EQ(co_await rx.receive(), std::optional<int>(7));
    EXPECT_EQ(co_await rx.receive(), std::nullopt);
  }());
}

TEST(Channel, CancelledReceiveLosesNoValue) {
  auto runtime = test_runtime(4);
  // Values race against cancellations; every value sent must show up either
  // as a race result or later in the channel.
  run(*runtime, []() -> asio::awaitable<void> {
    auto [tx, rx] = make_unbounded_channel<int>();
    auto rt = Runtime::current_shared();
    std::set<int> seen;
    for (int round = 0; round < 200; ++round) {
      CancellationToken token;
      auto receiver = rt->spawn([](Receiver<int> r, CancellationToken t)
                                    -> asio::awaitable<std::optional<int>> {
        // Two layers: the outer one is empty when the token won the race, the inner one when the
        // channel ended. Both are folded into one empty optional.
        auto raced = co_await race(t, r.receive());
        co_return raced ? *raced : std::nullopt;
      }(rx, token));
      auto canceller = rt->spawn([](CancellationToken t) -> asio::awaitable<void> {
        t.cancel();
        co_return;
      }(token));
      // Sent while the receiver and the canceller may be running on other workers, so that over
      // 200 rounds the value can land before, during or after the cancellation.
      EXPECT_TRUE(tx.try_send(round));
      co_await canceller.join();
      // Joined within the round, so no receiver is left over to compete in the next. A value that
      // a cancelled receive left behind may be picked up by a later round's receiver.
      auto got = (co_await receiver.join()).value();
      if (got) seen.insert(*got);
    }
    while (auto left = rx.try_receive()) seen.insert(*left);
    // Each round sends its own number once, so 200 distinct values mean that none was lost.
    EXPECT_EQ(seen.size(), 200u);
  }());
}

TEST(Watch, ReceiverSeesLatestValueAndEachChangeOnce) {
  auto runtime = test_runtime(2);
  run(*runtime, []() -> asio::awaitable<void> {
    auto [tx, rx] = make_watch<int>(0);
    EXPECT_FALSE(rx.has_changed());
    tx.send(1);
    tx.send(2);
    EXPECT_TRUE(co_await rx.changed());  // one change seen for two sends
    EXPECT_EQ(rx.borrow(), 2);
    EXPECT_FALSE(rx.has_changed());
    auto rt = Runtime::current_shared();
    // The receiver's copy starts from what `rx` has already seen. It therefore has no pending
    // change and parks.
    auto waiter = rt->spawn([](WatchReceiver<int> r) -> asio::awaitable<int> {
      co_await r.changed();
      co_return r.borrow_and_update();
    }(rx));
    // The change wakes a parked receiver.
    EXPECT_TRUE(co_await eventually_in_task([&] { return tx.waiting_receivers() == 1; }));
    // Changes the value in place, 2 + 40 = 42, and counts as a change just as a send does.
    tx.modify([](int& v) { v += 40; });
    EXPECT_EQ((co_await waiter.join()).value(), 42);
    // A new subscriber takes the current value as seen, so only the close below can end its wait,
    // with false.
    auto late = tx.subscribe();
    EXPECT_FALSE(late.has_changed());
    tx.close();
    EXPECT_FALSE(co_await late.changed());
  }());
}

// A sender replaced by another is gone for its receivers, as if dropped:
// they stop waiting for changes it will never send.
TEST(Watch, ASenderReplacedByAnotherEndsItsReceiversWaits) {
  auto runtime = test_runtime(2);
  auto [sender, receiver] = make_watch<int>(0);
  auto waiter = runtime->spawn([](WatchReceiver<int> r) -> asio::awaitable<bool> {
    co_return co_await r.changed();
  }(receiver));
  ASSERT_TRUE(eventually([&] { return sender.waiting_receivers() == 1; }));
  auto [other, other_receiver] = make_watch<int>(7);
  // The move assignment lets go of the first watch's sender. From here `sender` belongs to the
  // second watch, whose value is 7.
  sender = std::move(other);
  EXPECT_EQ(sender.borrow(), 7);
  // Bounded wait before the join: a receiver that is never woken fails the test here instead of
  // hanging it in join_blocking.
  ASSERT_TRUE(eventually([&] { return waiter.is_finished(); }));
  EXPECT_FALSE(waiter.join_blocking().value());
}

TEST(JoinSet, JoinsInCompletionOrderAndAbortsOnDestruction) {
  auto runtime = test_runtime(4);
  // Both flags live outside the coroutine because the aborted task's frame may be destroyed only
  // after run has returned.
  std::atomic<int> slow_frames_destroyed{0};
  std::atomic<bool> slow_finished{false};
  run(*runtime, [](std::shared_ptr<Runtime> rt, std::atomic<int>& slow_destroyed,
                   std::atomic<bool>& slow_done) -> asio::awaitable<void> {
    // Declared before the set, so that it outlives the task that holds a reference to it.
    OnceLatch release_held;
    {
      JoinSet<int> set(rt);
      set.spawn([](OnceLatch& go) -> asio::awaitable<int> {
        co_await go.wait();
        co_return 2;
      }(release_held));
      set.spawn([]() -> asio::awaitable<int> { co_return 1; }());
      set.spawn([]() -> asio::awaitable<int> {
        throw std::runtime_error("bad task");
        // skip
        co_return 0;
      }());
      std::vector<int> values;
      int failures = 0;
      // Sorts one joined result into a value or a failure. An empty optional means that the set
      // has no tasks left, which is too early while tasks are still expected.
      auto take = [&](std::optional<Result<int>> next) {
        if (!next) {
          ADD_FAILURE() << "the set ran empty early";
        } else if (*next) {
          values.push_back(**next);
        } else {
          // The exception does not escape from join_next; it arrives as that task's error.
          EXPECT_EQ(next->error().code, Errc::task_failed);
          ++failures;
        }
      };
      // The two tasks that end at once come first; the held one follows
      // when it is let go.
      for (int i = 0; i < 2; ++i) {
        auto next = co_await set.join_next();
        take(std::move(next));
      }
      // The value 1 and the failure may come in either order, but the held 2 cannot be among them
      // before its latch is set.
      EXPECT_EQ(values, std::vector<int>{1});
      release_held.set();
      auto held = co_await set.join_next();
      take(std::move(held));
      EXPECT_EQ(values, (std::vector<int>{1, 2}));
      EXPECT_EQ(failures, 1);
      EXPECT_FALSE((co_await set.join_next()).has_value());
      EXPECT_TRUE(set.empty());

      // The witness moves into the task's frame and counts when that frame is destroyed. The
      // moved-from temporary counts nothing, so one task adds exactly one.
      set.spawn([](FrameWitness witness, std::atomic<bool>& done) -> asio::awaitable<int> {
        co_await sleep(1h);
        done = true;
        co_return 0;
      }(FrameWitness(slow_destroyed), slow_done));
    }  // destroyed with a task in flight: that task is aborted
  }(runtime, slow_frames_destroyed, slow_finished));
  // Aborted, the task's frame goes long before its sleep would end.
  EXPECT_TRUE(eventually([&] { return slow_frames_destroyed.load() == 1; }));
  EXPECT_FALSE(slow_finished.load());
}

// A task that ends without ever suspending reports its end to the set
// first and hands its result over through its worker's queue after: a
// join_next that took that task and is cancelled in between must leave the
// task, and its result, to the next join_next.
TEST(JoinSet, AJoinCancelledBeforeTheResultArrivesLeavesItForTheNext) {
  auto runtime = test_runtime(2);
  JoinSet<int> set(runtime);
  std::atomic<bool> stalled{false};
  std::atomic<bool> release{false};
  // A failed ASSERT leaves the test early with a worker still blocked. Declared after the runtime
  // and the set, this guard is destroyed before them and lets the worker go.
  struct Release {
    std::atomic<bool>& flag;
    ~Release() {
      flag = true;
      flag.notify_all();
    }
  } let_go{release};
  std::atomic<std::size_t> where{0};
  set.spawn([](std::atomic<bool>& stalled, std::atomic<bool>& release,
               std::atomic<std::size_t>& where) -> asio::awaitable<int> {
    where = Runtime::current_shared()->current_worker().value();
    // Queued ahead of the hand-over of the result, and holds the worker.
    asio::post(co_await asio::this_coro::executor, [&stalled, &release] {
      // The posted job runs only once the task has given up the worker, so seeing this flag means
      // that the task has ended.
      stalled = true;
      // Blocks the worker's thread itself, so the result queued behind this job cannot be handed
      // over yet.
      release.wait(false);
    });
    co_return 7;
  }(stalled, release, where));
  ASSERT_TRUE(eventually([&] { return stalled.load(); }));

  // The joiner runs on the other worker, takes the task and waits for its
  // result; the marker queued behind it runs once it waits.
  const std::size_t other = where.load() + 1;
  auto joiner = runtime->spawn_on(
      other, [](JoinSet<int>& s) -> asio::awaitable<std::optional<Result<int>>> {
        co_return co_await s.join_next();
      }(set));
  std::atomic<bool> joiner_waits{false};
  asio::post(runtime->worker_executor(other), [&joiner_waits] { joiner_waits = true; });
  ASSERT_TRUE(eventually([&] { return joiner_waits.load(); }));
  // The join is now between its two steps: it has taken the finished task but not received the
  // result.
  joiner.abort();
  auto cancelled = joiner.join_blocking();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().code, Errc::cancelled);

  // Lets the worker go on to the queued hand-over, which the next join needs.
  release = true;
  release.notify_all();
  auto next = runtime->block_on(set.join_next());
  // Three layers are checked in turn: block_on's own result, the optional that is empty for an
  // empty set, and the task's result. That is why the 7 takes three dereferences.
  ASSERT_TRUE(next);
  ASSERT_TRUE(next->has_value()) << "the task's result was lost with the cancelled join";
  ASSERT_TRUE(**next);
  EXPECT_EQ(***next, 7);
  EXPECT_TRUE(set.empty());
}

}  // namespace
}  // namespace platform
