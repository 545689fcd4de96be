#pragma once
// The runtime of the SDK's client tests: one shared platform runtime, a
// helper that runs an operation to its end on it, and an SDK runtime whose
// sleeps are recorded and end at once, so retry waits can be checked
// without being waited.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/runtime/runtime.h"
#include "stop_test.h"
#include "yorv_sdk/client/async_runtime.h"

namespace yorv_sdk::testing {

inline std::shared_ptr<platform::Runtime> ops_runtime() {
  static std::shared_ptr<platform::Runtime> runtime = [] {
    platform::RuntimeOptions options;
    options.worker_threads = 4;
    options.blocking_threads = 2;
    return yorv_test::value_or_stop(platform::Runtime::create(options), "no test runtime");
  }();
  return runtime;
}

// Runs one operation to its end on the test runtime.
template <class T>
T run(asio::awaitable<T> task) {
  return yorv_test::value_or_stop(ops_runtime()->block_on(std::move(task)), "the task failed");
}

class RecordingRuntime final : public AsyncRuntime {
 public:
  platform::JoinHandle<void> spawn(asio::awaitable<void> task) override {
    return ops_runtime()->spawn(std::move(task));
  }
  asio::awaitable<void> sleep(std::chrono::nanoseconds duration) override {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(duration));
    co_return;
  }
  std::shared_ptr<platform::Runtime> platform_runtime() override { return ops_runtime(); }

  std::vector<std::chrono::milliseconds> sleeps() {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::chrono::milliseconds> sleeps_;
};

}  // namespace yorv_sdk::testing
