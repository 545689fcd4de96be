#pragma once
// The runtime interface of the SDK: where the client's background tasks run
// and how the SDK waits (retry back-off, refresh periods).
#include <chrono>
#include <memory>

#include "platform/runtime/async.h"
#include "platform/runtime/runtime.h"

namespace yorv_sdk {

class AsyncRuntime {
 public:
  virtual ~AsyncRuntime() = default;
  // Starts the task; awaiting the handle's join() waits until it ended.
  // Dropping the handle detaches the task.
  virtual platform::JoinHandle<void> spawn(asio::awaitable<void> task) = 0;
  // Completes after `duration` on the runtime's timer; cancellable.
  virtual asio::awaitable<void> sleep(std::chrono::nanoseconds duration) = 0;
  // The platform runtime that carries the client's HTTP transfers. Never
  // null; called once, by the client build.
  virtual std::shared_ptr<platform::Runtime> platform_runtime() = 0;
};

// An AsyncRuntime over a platform runtime. Without one it uses the runtime
// that owns the calling thread, else the process-wide runtime: the choice is
// made at each call, so build and spawn where the intended runtime is
// current.
class PlatformAsyncRuntime : public AsyncRuntime {
 public:
  PlatformAsyncRuntime() = default;
  explicit PlatformAsyncRuntime(std::shared_ptr<platform::Runtime> runtime)
      : runtime_(std::move(runtime)) {}

  platform::JoinHandle<void> spawn(asio::awaitable<void> task) override;
  asio::awaitable<void> sleep(std::chrono::nanoseconds duration) override;
  std::shared_ptr<platform::Runtime> platform_runtime() override;

 private:
  std::shared_ptr<platform::Runtime> runtime_;
};

}  // namespace yorv_sdk
