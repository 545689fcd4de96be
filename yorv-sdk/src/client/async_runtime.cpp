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
  if (platform::Runtime* current = platform::Runtime::current()) {
    if (auto owned = current->weak_from_this().lock()) return owned;
  }
  return platform::Runtime::global();
}

}  // namespace yorv_sdk
