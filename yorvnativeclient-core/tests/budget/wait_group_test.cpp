// The wait group: waiting for a count of tasks, reuse, and misuse.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "support/core_test_support.h"
#include "yorvnativeclient_core/budget/wait_group.h"

namespace yorvnativeclient_core::common {
namespace {

using testing::eventually;
using testing::run;
using testing::test_runtime;

TEST(WaitGroup, FreshGroupDoesNotWait) {
  auto runtime = test_runtime(1);
  auto group = WaitGroup::create();
  run(*runtime, group->wait());
  EXPECT_EQ(group->count(), 0);
}

TEST(WaitGroup, WaitsForTheLastDone) {
  auto runtime = test_runtime(2);
  auto group = WaitGroup::create();
  group->add();
  group->add();
  auto waiter = runtime->spawn(
      [](std::shared_ptr<WaitGroup> group) -> asio::awaitable<std::int64_t> {
        co_await group->wait();
        co_return group->count();  // the count the wait ended at
      }(group));
  ASSERT_TRUE(eventually([&] { return group->waiter_count() == 1; }));
  group->done();
  // A wake-up at 1 takes the waiter out at once; it then either waits again
  // or ends its wait with the count still 1.
  ASSERT_TRUE(eventually([&] { return group->waiter_count() == 1 || waiter.is_finished(); }));
  EXPECT_FALSE(waiter.is_finished());
  group->done();
  auto ended_at = waiter.join_blocking();
  ASSERT_TRUE(ended_at.has_value());
  EXPECT_EQ(*ended_at, 0);
}

TEST(WaitGroup, CountsTasksOnManyThreadsAndCanBeReused) {
  auto runtime = test_runtime(4);
  auto group = WaitGroup::create();
  for (int round = 0; round < 3; ++round) {
    std::atomic<int> finished{0};
    std::vector<platform::JoinHandle<void>> tasks;
    for (int t = 0; t < 32; ++t) {
      group->add();
      tasks.push_back(
          runtime->spawn([](std::shared_ptr<WaitGroup> group, std::atomic<int>& finished,
                            int t) -> asio::awaitable<void> {
            for (int i = 0; i < t % 5; ++i) co_await platform::yield_now();
            ++finished;
            group->done();
          }(group, finished, t)));
    }
    const int seen = run(
        *runtime,
        [](std::shared_ptr<WaitGroup> group, std::atomic<int>& finished) -> asio::awaitable<int> {
          co_await group->wait();
          co_return finished.load();
        }(group, finished));
    EXPECT_EQ(seen, 32) << "round " << round;
    for (auto& task : tasks) task.join_blocking();
  }
  EXPECT_EQ(group->count(), 0);
}

TEST(WaitGroup, SeveralWaitersAllWake) {
  auto runtime = test_runtime(2);
  auto group = WaitGroup::create();
  group->add();
  std::vector<platform::JoinHandle<void>> waiters;
  for (int i = 0; i < 4; ++i) waiters.push_back(runtime->spawn(group->wait()));
  // All four are parked: the last done() wakes them, rather than their
  // finding the count at 0.
  ASSERT_TRUE(eventually([&] { return group->waiter_count() == 4; }));
  group->done();
  for (auto& waiter : waiters) EXPECT_TRUE(waiter.join_blocking().has_value());
}

TEST(WaitGroupDeathTest, MoreDoneThanAddIsFatal) {
  auto group = WaitGroup::create();
  group->add();
  group->done();
  EXPECT_DEATH(group->done(), "WaitGroup: done n exceeds current count");
}

}  // namespace
}  // namespace yorvnativeclient_core::common
