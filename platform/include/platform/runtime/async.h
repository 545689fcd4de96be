#pragma once
// Coroutine vocabulary shared by every library.
//
// Tasks are C++20 coroutines returning asio::awaitable<T>. Every task runs on
// one worker thread of its runtime (Runtime::spawn picks it), so the
// coroutines of one task never run concurrently and Asio cancellation
// signals can be emitted safely between them.
#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/any_io_executor.hpp>

namespace asio = boost::asio;

namespace platform {

template <class T>
using Awaitable = asio::awaitable<T>;

// Suspends the calling task for `duration` (cancellable).
asio::awaitable<void> sleep(std::chrono::nanoseconds duration);

// Suspends until `deadline` on the monotonic clock (cancellable).
asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline);

// Lets other ready tasks run before this one continues.
asio::awaitable<void> yield_now();

}  // namespace platform
