/*
 * Starts tasks on the runtime given at construction or, without one, on the runtime current at the
 * call, and on the global one as the last resort.
 */
#include "yorvnativeclient_core/client/task_runtime.h"

#include <utility>

namespace yorvnativeclient_core::yorv_client {

TaskRuntime::TaskRuntime(std::shared_ptr<platform::Runtime> runtime)
    : runtime_(std::move(runtime)) {}

platform::JoinHandle<void> TaskRuntime::spawn(asio::awaitable<void> task) {
  if (runtime_) return runtime_->spawn(std::move(task));
  // The handle does not need the runtime: it is held for the call only.
  if (auto current = platform::Runtime::current_shared()) {
    return current->spawn(std::move(task));
  }
  return platform::Runtime::global()->spawn(std::move(task));
}

asio::awaitable<void> TaskRuntime::sleep(std::chrono::nanoseconds duration) {
  co_await platform::sleep(duration);
}

// Chooses in the same order as spawn. With no runtime of its own, the answer may differ between
// calling threads.
std::shared_ptr<platform::Runtime> TaskRuntime::platform_runtime() {
  if (runtime_) return runtime_;
  if (auto current = platform::Runtime::current_shared()) return current;
  return platform::Runtime::global();
}

}  // namespace yorvnativeclient_core::yorv_client
