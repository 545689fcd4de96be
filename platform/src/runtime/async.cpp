/*
 * Lets a coroutine wait for a time span or a deadline, or give way to other work, on its own
 * executor and without blocking the thread.
 */
#include "platform/runtime/async.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace platform {

asio::awaitable<void> sleep(std::chrono::nanoseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           std::chrono::duration_cast<asio::steady_timer::duration>(duration));
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> yield_now() {
  // post never runs the continuation inline: it is queued, so handlers already waiting can run
  // first.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

}  // namespace platform
