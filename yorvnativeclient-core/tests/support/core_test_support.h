#pragma once
// A multi-threaded runtime for the core's unit tests and a helper that runs
// a coroutine to completion from the test thread.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "platform/runtime/runtime.h"
#include "stop_test.h"

namespace yorvnativeclient_core::testing {

inline std::shared_ptr<platform::Runtime> test_runtime(std::size_t workers = 4) {
  platform::RuntimeOptions options;
  options.worker_threads = workers;
  options.blocking_threads = 2;
  options.name = "core-test";
  auto runtime = platform::Runtime::create(options);
  if (!runtime) yorv_test::stop_test("no test runtime: " + runtime.error().message);
  return *runtime;
}

// The task's value; a task that fails (it threw, or the runtime refused
// it) ends the test.
template <class T>
T run(platform::Runtime& runtime, asio::awaitable<T> task) {
  auto result = runtime.block_on(std::move(task));
  if (!result) yorv_test::stop_test("the task failed: " + result.error().message);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Polls `condition` from the test thread until it holds; fails the test
// after a generous bound so that a broken wake-up cannot hang the suite.
inline bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 20000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return condition();
}

}  // namespace yorvnativeclient_core::testing
