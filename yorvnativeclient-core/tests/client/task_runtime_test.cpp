// Where the SDK's background work lands when it goes through the core's
// runtime handle.
#include "yorvnativeclient_core/client/task_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "support/core_test_support.h"

namespace yorvnativeclient_core::yorv_client {
namespace {

using testing::test_runtime;

// The runtime a task spawned through `handle` from a task of `caller` runs
// on.
platform::Runtime* runtime_of_spawned_task(platform::Runtime& caller, TaskRuntime& handle) {
  // The result is shared between this function and the spawned coroutine. It starts as null, so a
  // task that never ran cannot be taken for one that ran on a real runtime.
  auto seen = std::make_shared<std::atomic<platform::Runtime*>>(nullptr);
  auto spawn_and_join = [&handle, seen]() -> asio::awaitable<void> {
    // A coroutine lambda reads its captures through the closure object, not from a copy in the
    // coroutine. `record` therefore has to outlive the task, which the join below ensures by
    // keeping this frame alive.
    auto record = [seen]() -> asio::awaitable<void> {
      seen->store(platform::Runtime::current_shared().get());
      co_return;
    };
    platform::JoinHandle<void> task = handle.spawn(record());
    // Joining first means the store to `seen` has happened before `block_on` returns and the value
    // is loaded.
    auto joined = co_await task.join();
    EXPECT_TRUE(joined.has_value());
  };
  auto done = caller.block_on(spawn_and_join());
  EXPECT_TRUE(done.has_value());
  return seen->load();
}

TEST(TaskRuntimeTest, AHeldRuntimeTakesTheTasksWhereverTheCallerRuns) {
  auto held = test_runtime(2);
  auto caller = test_runtime(2);
  TaskRuntime handle(held);
  // Held and calling runtime are two different objects, so this equality cannot hold if the task
  // simply stayed with its caller.
  EXPECT_EQ(runtime_of_spawned_task(*caller, handle), held.get());
  EXPECT_EQ(handle.platform_runtime(), held);
}

TEST(TaskRuntimeTest, WithoutOneTheCallersRuntimeTakesThem) {
  auto caller = test_runtime(2);
  TaskRuntime handle;
  EXPECT_EQ(runtime_of_spawned_task(*caller, handle), caller.get());
  // A null pointer counts as no runtime held: the handle behaves like the default-built one above.
  TaskRuntime null_handle(nullptr);
  EXPECT_EQ(runtime_of_spawned_task(*caller, null_handle), caller.get());
  // Outside every runtime the process-wide one serves.
  EXPECT_EQ(handle.platform_runtime(), platform::Runtime::global());
}

TEST(TaskRuntimeTest, ADroppedHandleLeavesTheTaskRunning) {
  auto runtime = test_runtime(2);
  TaskRuntime handle(runtime);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto task = [finished]() -> asio::awaitable<void> {
    co_await platform::sleep(std::chrono::milliseconds(20));
    finished->store(true);
  };
  handle.spawn(task());  // handle dropped at once
  EXPECT_TRUE(testing::eventually([&] { return finished->load(); }));
}

TEST(TaskRuntimeTest, SleepResumesTheWaiterOnItsOwnRuntime) {
  auto runtime = test_runtime(2);
  TaskRuntime handle;
  // The handle holds no runtime, and the coroutine reports the runtime it finds itself on after
  // the wait, not before it.
  auto waited = [&handle]() -> asio::awaitable<platform::Runtime*> {
    co_await handle.sleep(std::chrono::milliseconds(5));
    co_return platform::Runtime::current_shared().get();
  };
  EXPECT_EQ(testing::run(*runtime, waited()), runtime.get());
}

}  // namespace
}  // namespace yorvnativeclient_core::yorv_client
