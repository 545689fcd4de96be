#pragma once
// The core's side of the SDKs' runtime interfaces: the public SDK client
// starts its background tasks (credential and DNS-cache refreshes) and waits
// between retries through it, the in-house SDK waits between retries, both
// on the core client's runtime.
#include <chrono>
#include <memory>

#include "platform/runtime/async.h"
#include "platform/runtime/runtime.h"
#include "qorvel_yorv_sdk/client/client.h"
#include "yorv_sdk/client/async_runtime.h"

namespace yorvnativeclient_core::yorv_client {

class TaskRuntime final : public yorv_sdk::AsyncRuntime, public qorvel_yorv_sdk::AsyncRuntime {
 public:
  // Holds no runtime: tasks start on the runtime that runs the caller. A
  // caller outside every runtime gets the process-wide platform runtime.
  TaskRuntime() = default;
  // Tasks start on `runtime`, whichever runtime the caller runs on. A null
  // runtime is the same as none.
  explicit TaskRuntime(std::shared_ptr<platform::Runtime> runtime);

  // The handle may be awaited or dropped; dropping it does not stop the task.
  platform::JoinHandle<void> spawn(asio::awaitable<void> task) override;
  // Completes after `duration` on the timer of the awaiting task's runtime.
  asio::awaitable<void> sleep(std::chrono::nanoseconds duration) override;
  // The held runtime, else the caller's, else the process-wide one.
  std::shared_ptr<platform::Runtime> platform_runtime() override;

  const std::shared_ptr<platform::Runtime>& runtime() const noexcept { return runtime_; }

 private:
  std::shared_ptr<platform::Runtime> runtime_;
};

}  // namespace yorvnativeclient_core::yorv_client
