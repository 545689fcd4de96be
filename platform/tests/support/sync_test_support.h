#pragma once
// Shared set-up for the coroutine primitive tests: a multi-threaded runtime,
// a helper that runs a coroutine to completion from the test thread, and
// waits on state set by other threads or tasks.
//
// Concurrency tests wait for what they need to have happened (a task
// parked, a flag set) rather than for a while: on a loaded machine a sleep
// proves nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include "platform/runtime/async.h"
#include "platform/runtime/runtime.h"
#include "stop_test.h"

namespace platform::testing {

// Generous, so that a broken wake-up fails the test instead of hanging it.
inline constexpr std::chrono::seconds kEventuallyBound{20};

inline std::shared_ptr<Runtime> test_runtime(std::size_t workers = 4) {
  RuntimeOptions options;
  options.worker_threads = workers;
  options.blocking_threads = 2;
  options.name = "test-rt";
  auto runtime = Runtime::create(options);
  if (!runtime) yorv_test::stop_test("no test runtime: " + runtime.error().message);
  return *runtime;
}

// The task's value; a task that fails (it threw, or the runtime refused
// it) ends the test.
template <class T>
T run(Runtime& runtime, asio::awaitable<T> task) {
  auto result = runtime.block_on(std::move(task));
  if (!result) yorv_test::stop_test("the task failed: " + result.error().message);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Polls `condition` from the test thread until it holds.
inline bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kEventuallyBound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return condition();
}

// The same from inside a task, between short timer waits, so that the
// task's worker stays free for the tasks it waits on.
inline asio::awaitable<bool> eventually_in_task(std::function<bool()> condition) {
  const auto deadline = std::chrono::steady_clock::now() + kEventuallyBound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) co_return true;
    co_await platform::sleep(std::chrono::milliseconds(1));
  }
  co_return condition();
}

// Counts its destructions; a coroutine keeps one in its frame.
class FrameWitness {
 public:
  explicit FrameWitness(std::atomic<int>& destroyed) : destroyed_(&destroyed) {}
  FrameWitness(FrameWitness&& other) noexcept
      : destroyed_(std::exchange(other.destroyed_, nullptr)) {}
  FrameWitness& operator=(FrameWitness&&) = delete;
  ~FrameWitness() {
    if (destroyed_ != nullptr) ++*destroyed_;
  }

 private:
  std::atomic<int>* destroyed_;
};

// Drops `last`, the last reference to its runtime once the test has let go
// of its own, on one of that runtime's workers, and then sets `dropped`.
// Spawn it while the test still holds the runtime and set `handed_over`
// after dropping that: no call of the test's then touches the runtime
// while it may be destroyed.
inline asio::awaitable<void> drop_on_its_worker(std::shared_ptr<Runtime> last,
                                                std::atomic<bool>& handed_over,
                                                std::atomic<bool>& dropped) {
  while (!handed_over.load()) co_await yield_now();
  last.reset();
  dropped = true;
}

}  // namespace platform::testing
