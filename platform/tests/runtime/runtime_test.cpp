#include "platform/runtime/runtime.h"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "platform/runtime/async.h"
#include "platform/sync/once_latch.h"
#include "quiet_fork.h"
#include "support/sync_test_support.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

std::shared_ptr<Runtime> make_runtime(std::size_t workers = 4) {
  return testing::test_runtime(workers);
}

TEST(Runtime, UsesRequestedThreadCountsAndDefaults) {
  auto runtime = make_runtime(3);
  EXPECT_EQ(runtime->worker_threads(), 3u);
  EXPECT_EQ(runtime->blocking_threads(), 2u);
  auto defaulted = Runtime::create({});
  ASSERT_TRUE(defaulted);
  EXPECT_EQ((*defaulted)->worker_threads(), available_parallelism());
  EXPECT_GE(available_parallelism(), 1u);
}

TEST(Runtime, DefaultWorkersFollowTheAffinityMask) {
  cpu_set_t original;
  ASSERT_EQ(sched_getaffinity(0, sizeof(original), &original), 0);
  EXPECT_EQ(available_parallelism(), static_cast<std::size_t>(CPU_COUNT(&original)));
  // A process pinned to one processor has one to offer, whatever the
  // machine has. The mask is the calling thread's: restrict it on a thread
  // of its own.
  std::size_t pinned_workers = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &original)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    if (sched_setaffinity(0, sizeof(one), &one) != 0) return;
    auto defaulted = Runtime::create({});
    if (defaulted) pinned_workers = (*defaulted)->worker_threads();
  }).join();
  EXPECT_EQ(pinned_workers, 1u);
}

TEST(Runtime, BlockOnReturnsTheTaskValue) {
  auto runtime = make_runtime();
  auto result = runtime->block_on([]() -> asio::awaitable<int> {
    co_await sleep(1ms);
    co_return 42;
  }());
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 42);
}

TEST(Runtime, BlockOnRefusesOnAWorkerThread) {
  auto runtime = make_runtime();
  auto outer = runtime->block_on([](std::shared_ptr<Runtime> rt) -> asio::awaitable<Error> {
    auto inner = rt->block_on([]() -> asio::awaitable<int> { co_return 1; }());
    co_return inner.error();
  }(runtime));
  ASSERT_TRUE(outer);
  EXPECT_EQ(outer->code, Errc::would_deadlock);
}

TEST(Runtime, BlockOnReportsExceptionsAsTaskFailures) {
  auto runtime = make_runtime();
  auto result = runtime->block_on([]() -> asio::awaitable<int> {
    throw std::runtime_error("boom");
    co_return 0;
  }());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, Errc::task_failed);
  EXPECT_EQ(result.error().message, "boom");
}

TEST(Runtime, SpawnedTasksRunConcurrentlyAndJoin) {
  auto runtime = make_runtime(4);
  std::atomic<int> waiting{0};
  OnceLatch gate;
  std::vector<JoinHandle<int>> handles;
  for (int i = 0; i < 8; ++i) {
    handles.push_back(runtime->spawn(
        [](int i, std::atomic<int>& waiting, OnceLatch& gate) -> asio::awaitable<int> {
          ++waiting;
          co_await gate.wait();
          co_return i * i;
        }(i, waiting, gate)));
  }
  // Eight tasks wait at once on four threads: a waiting task holds none.
  ASSERT_TRUE(eventually([&] { return gate.waiter_count() == 8; }));
  EXPECT_EQ(waiting.load(), 8);
  gate.set();
  int sum = 0;
  for (auto& handle : handles) sum += handle.join_blocking().value();
  EXPECT_EQ(sum, 140);
}

TEST(Runtime, AbortCancelsATaskAtItsAwaitPoint) {
  auto runtime = make_runtime();
  std::atomic<bool> started{false};
  std::atomic<bool> finished_sleep{false};
  auto handle = runtime->spawn(
      [](std::atomic<bool>& started, std::atomic<bool>& flag) -> asio::awaitable<void> {
        started = true;
        co_await sleep(10s);
        flag = true;
      }(started, finished_sleep));
  // Aborted inside its sleep, not before it began.
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  handle.abort();
  auto result = handle.join_blocking();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, Errc::cancelled);
  EXPECT_FALSE(finished_sleep.load());
}

TEST(Runtime, DroppedHandleDetachesTheTask) {
  auto runtime = make_runtime();
  std::atomic<bool> ran{false};
  {
    auto handle = runtime->spawn([](std::atomic<bool>& flag) -> asio::awaitable<void> {
      co_await sleep(5ms);
      flag = true;
    }(ran));
  }
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
}

TEST(Runtime, JoinFromAnotherTask) {
  auto runtime = make_runtime();
  auto result = runtime->block_on([](std::shared_ptr<Runtime> rt) -> asio::awaitable<int> {
    auto child = rt->spawn([]() -> asio::awaitable<int> {
      co_await sleep(2ms);
      co_return 7;
    }());
    auto joined = co_await child.join();
    co_return joined.value() + 1;
  }(runtime));
  EXPECT_EQ(result.value(), 8);
}

TEST(Runtime, SpawnBlockingRunsOffTheWorkersAndResumesTheCaller) {
  auto runtime = make_runtime(1);
  auto result = runtime->block_on([]() -> asio::awaitable<bool> {
    bool on_worker_inside = co_await spawn_blocking([] { return Runtime::on_worker_thread(); });
    co_return !on_worker_inside && Runtime::on_worker_thread();
  }());
  EXPECT_TRUE(result.value());
}

TEST(Runtime, SpawnBlockingDestroysCapturesExactlyOnce) {
  // Counts live copies of a capture; a double destruction drives it below 0.
  struct Tracked {
    std::atomic<int>* live;
    std::string payload = std::string(64, 'x');  // on the heap
    explicit Tracked(std::atomic<int>* l) : live(l) { ++*live; }
    Tracked(const Tracked& other) : live(other.live), payload(other.payload) { ++*live; }
    Tracked(Tracked&& other) noexcept : live(other.live), payload(std::move(other.payload)) {
      ++*live;
    }
    ~Tracked() { --*live; }
  };
  auto runtime = make_runtime(2);
  std::atomic<int> live{0};
  auto result = runtime->block_on([](std::atomic<int>* l) -> asio::awaitable<std::string> {
    Tracked tracked(l);
    auto work = [t = tracked] { return t.payload; };
    co_return co_await spawn_blocking(std::move(work));
  }(&live));
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, std::string(64, 'x'));
  EXPECT_EQ(live.load(), 0);
}

// A task cancelled while its blocking function runs is resumed once the
// function ends and meets the cancellation at its next await: its handlers
// run, and it is never torn down unresumed. The cancellation reaches the
// pool's idle thread before the function ends, as it does when the pool
// has a thread to spare.
TEST(Runtime, ATaskCancelledInSpawnBlockingIsResumedNotDestroyed) {
  auto runtime = make_runtime(1);
  std::atomic<bool> started{false};
  std::atomic<bool> release{false};
  std::atomic<bool> resumed{false};
  std::atomic<bool> caught{false};
  auto handle = runtime->spawn(
      [](std::atomic<bool>& started, std::atomic<bool>& release, std::atomic<bool>& resumed,
         std::atomic<bool>& caught) -> asio::awaitable<int> {
        try {
          auto work = [&] {
            started = true;
            release.wait(false);
            return 1;
          };
          const int value = co_await spawn_blocking(std::move(work));
          resumed = true;
          co_await yield_now();
          co_return value;
        } catch (...) {
          caught = true;
          throw;
        }
      }(started, release, resumed, caught));
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  handle.abort();
  // The pool is first in, first out: once this has run on its one free
  // thread, so has whatever the abort sent there.
  std::atomic<bool> marker{false};
  asio::post(runtime->blocking_executor(), [&] { marker = true; });
  ASSERT_TRUE(eventually([&] { return marker.load(); }));
  release = true;
  release.notify_all();
  auto result = handle.join_blocking();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, Errc::cancelled);
  EXPECT_TRUE(resumed.load());
  EXPECT_TRUE(caught.load());
}

TEST(Runtime, ShutdownMakesBlockOnRefuse) {
  auto runtime = make_runtime();
  runtime->shutdown();
  runtime->shutdown();  // idempotent
  auto result = runtime->block_on([]() -> asio::awaitable<int> { co_return 1; }());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, Errc::closed);
}

// A shutdown that comes after block_on checked for one, but before the
// worker started its task, refuses the call as an earlier shutdown does:
// the task will never run, and the caller must not wait for it.
TEST(Runtime, ShutdownBeforeTheTaskOfABlockOnStartsRefusesTheCall) {
  auto runtime = make_runtime(1);
  Runtime* const rt = runtime.get();
  std::atomic<bool> stalled{false};
  std::atomic<bool> release{false};
  // Holds the one worker: what block_on spawns waits in its queue.
  runtime->spawn([](std::atomic<bool>& stalled, std::atomic<bool>& release)
                     -> asio::awaitable<void> {
    stalled = true;
    release.wait(false);
    co_return;
  }(stalled, release)).detach();
  ASSERT_TRUE(eventually([&] { return stalled.load(); }));

  std::atomic<bool> started{false};
  std::atomic<bool> returned{false};
  std::optional<Result<int>> outcome;
  std::thread caller([rt, &started, &returned, &outcome] {
    outcome = rt->block_on([](std::atomic<bool>& started) -> asio::awaitable<int> {
      started = true;
      co_return 1;
    }(started));
    returned = true;
  });
  const bool queued = eventually([&] { return rt->worker_load(0) == 2; });
  // shutdown() joins the worker, held until released.
  std::thread stopper([rt] { rt->shutdown(); });
  const bool stopped = eventually([&] { return rt->is_shut_down(); });
  const bool refused = queued && stopped && eventually([&] { return returned.load(); });
  release = true;
  release.notify_all();
  stopper.join();
  // Destroying the runtime ends a caller still waiting for the task.
  runtime.reset();
  caller.join();
  ASSERT_TRUE(queued);
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(refused) << "block_on waited on a task that the shutdown left unstarted";
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().code, Errc::closed);
  EXPECT_FALSE(started.load());
}

TEST(Runtime, DestroyedOnItsOwnThreadDoesNotDeadlock) {
  auto runtime = make_runtime(2);
  std::atomic<bool> handed_over{false};
  std::atomic<bool> dropped{false};
  runtime->spawn(testing::drop_on_its_worker(runtime, handed_over, dropped)).detach();
  runtime.reset();
  handed_over = true;
  EXPECT_TRUE(eventually([&] { return dropped.load(); }));
}

// What runs on in the handler that dropped its runtime must not find that
// runtime as the current one: it is gone.
TEST(Runtime, AThreadThatDestroyedItsRuntimeNoLongerNamesIt) {
  auto runtime = make_runtime(2);
  std::atomic<bool> handed_over{false};
  std::atomic<int> seen{-1};
  runtime
      ->spawn([](std::shared_ptr<Runtime> last, std::atomic<bool>& handed_over,
                 std::atomic<int>& seen) -> asio::awaitable<void> {
        while (!handed_over.load()) co_await yield_now();
        last.reset();
        seen = Runtime::current_shared() == nullptr && !Runtime::on_worker_thread() ? 1 : 0;
      }(runtime, handed_over, seen))
      .detach();
  runtime.reset();
  handed_over = true;
  ASSERT_TRUE(eventually([&] { return seen.load() >= 0; }));
  EXPECT_EQ(seen.load(), 1);
}

// The runtime dropped on one worker is gone for a handler still running on
// another: that handler must not be handed the freed runtime.
TEST(Runtime, OtherWorkersNoLongerNameARuntimeDroppedOnOneOfItsThreads) {
  auto runtime = make_runtime(2);
  std::atomic<bool> entered{false};
  std::atomic<bool> handed_over{false};
  std::atomic<bool> dropped{false};
  std::atomic<int> seen{-1};
  // Holds worker 1 without awaiting: a stopped worker resumes nothing.
  runtime
      ->spawn_on(1,
                 [](std::atomic<bool>& entered, std::atomic<bool>& dropped,
                    std::atomic<int>& seen) -> asio::awaitable<void> {
                   entered = true;
                   while (!dropped.load()) std::this_thread::yield();
                   seen = Runtime::current_shared() != nullptr ? 1 : 0;
                   co_return;
                 }(entered, dropped, seen))
      .detach();
  runtime
      ->spawn_on(
          0,
          [](std::shared_ptr<Runtime> last, std::atomic<bool>& entered,
             std::atomic<bool>& handed_over, std::atomic<bool>& dropped) -> asio::awaitable<void> {
            while (!entered.load() || !handed_over.load()) co_await yield_now();
            last.reset();
            dropped = true;
          }(runtime, entered, handed_over, dropped))
      .detach();
  runtime.reset();
  handed_over = true;
  ASSERT_TRUE(eventually([&] { return seen.load() >= 0; }));
  EXPECT_EQ(seen.load(), 0);
}

TEST(Runtime, GlobalRuntimeIsOneInstance) {
  auto a = Runtime::global();
  auto b = Runtime::global();
  ASSERT_TRUE(a);
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(a->block_on([]() -> asio::awaitable<int> { co_return 5; }()).value(), 5);
}

// A forked child has none of its parent's runtime threads: the process
// runtime it finds must be one of its own, that runs its tasks.
TEST(Runtime, AForkedChildGetsAGlobalRuntimeOfItsOwn) {
  auto parent = Runtime::global();
  ASSERT_EQ(parent->block_on([]() -> asio::awaitable<int> { co_return 1; }()).value(), 1);
  const pid_t child = yorv_test::quiet_fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto own = Runtime::global();
    const bool fresh = own && own.get() != parent.get() && own.get() == Runtime::global().get();
    const bool runs =
        fresh && own->block_on([]() -> asio::awaitable<int> { co_return 2; }()).value_or(0) == 2;
    _exit(runs ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Runtime::global().get(), parent.get());
}

}  // namespace
}  // namespace platform
