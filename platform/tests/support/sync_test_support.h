#pragma once
// Shared set-up for the coroutine primitive tests: a multi-threaded runtime
// and a helper that runs a coroutine to completion from the test thread.
#include <gtest/gtest.h>

#include <memory>

#include "platform/runtime/runtime.h"

namespace platform::testing {

inline std::shared_ptr<Runtime> test_runtime(std::size_t workers = 4) {
  RuntimeOptions options;
  options.worker_threads = workers;
  options.blocking_threads = 2;
  options.name = "test-rt";
  auto runtime = Runtime::create(options);
  EXPECT_TRUE(runtime.has_value());
  return *runtime;
}

template <class T>
T run(Runtime& runtime, asio::awaitable<T> task) {
  auto result = runtime.block_on(std::move(task));
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace platform::testing
