// The count-down guard of a wait group: once per task, however the task
// ends, also when it is destroyed before it first ran.
#include <gtest/gtest.h>

#include "support/core_test_support.h"
#include "yorvnativeclient_core/budget/wait_group.h"

namespace yorvnativeclient_core::common {
namespace {

asio::awaitable<void> counted_task(CountDown count_down) {
  (void)count_down;
  co_return;
}

TEST(CountDown, ATaskCountsDownOnceWhetherItRanOrNot) {
  auto runtime = testing::test_runtime(1);
  auto group = WaitGroup::create();
  group->add();
  group->add();
  testing::run(*runtime, counted_task(CountDown(group)));
  EXPECT_EQ(group->count(), 1);
  {
    // Made and dropped unstarted, as a runtime drops a task it never ran.
    auto never_run = counted_task(CountDown(group));
  }
  EXPECT_EQ(group->count(), 0);
  testing::run(*runtime, group->wait());
}

TEST(CountDown, AMovedGuardCountsDownOnlyOnce) {
  auto group = WaitGroup::create();
  group->add();
  group->add();
  {
    CountDown first(group);
    CountDown second(std::move(first));
  }
  EXPECT_EQ(group->count(), 1);
}

}  // namespace
}  // namespace yorvnativeclient_core::common
