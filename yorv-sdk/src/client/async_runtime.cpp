/*
 * Backs the client's task spawning and sleeping with the platform runtime: the one it holds if
 * set, else the current one, else the global one.
 */
#include "yorv_sdk/client/async_runtime.h"

namespace yorv_sdk {

platform::JoinHandle<void> PlatformAsyncRuntime::spawn(asio::awaitable<void> task) {
  return platform_runtime()->spawn(std::move(task));
}

asio::awaitable<void> PlatformAsyncRuntime::sleep(std::chrono::nanoseconds duration) {
  co_await platform::sleep(duration);
}

std::shared_ptr<platform::Runtime> PlatformAsyncRuntime::platform_runtime() {
  if (runtime_) return runtime_;
  if (auto current = platform::Runtime::current_shared()) return current;
  return platform::Runtime::global();
}

}  // namespace yorv_sdk
