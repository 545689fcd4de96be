// The wait group: waiting for a count of tasks, reuse, and misuse.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "support/core_test_support.h"
#include "yorvnativeclient_core/budget/wait_group.h"

namespace yorvnativeclient_core::common {
namespace {

using namespace std::chrono_literals;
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
  auto waiter = runtime->spawn(group->wait());
  group->done();
  std::this_thread::sleep_for(10ms);  // room for a wrong wake-up to finish the wait
  EXPECT_FALSE(waiter.is_finished());
  group->done();
  EXPECT_TRUE(waiter.join_blocking().has_value());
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
  std::this_thread::sleep_for(5ms);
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
