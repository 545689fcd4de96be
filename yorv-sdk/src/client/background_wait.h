#pragma once
// The wait between two cycles of a client's background task.
#include <chrono>
#include <variant>

#include "platform/sync/channel.h"
#include "yorv_sdk/client/async_runtime.h"

namespace yorv_sdk::internal {

// Sleeps `period` on the runtime unless the shutdown channel yields first
// (it never carries a value, so that means it was closed). True when the
// task should end.
asio::awaitable<bool> sleep_or_shutdown(AsyncRuntime& runtime,
                                        platform::Receiver<std::monostate>& shutdown,
                                        std::chrono::nanoseconds period);

}  // namespace yorv_sdk::internal
