#pragma once
// Cancellation tokens and the race of an operation against one.
//
// A token is a shared flag: cancel() sets it, wakes every cancelled() wait
// and runs the registered callbacks once. A child token is cancelled with
// its parent but can be cancelled alone.
//
// race(token, op) runs `op` until it completes or the token is cancelled,
// whichever comes first; a losing `op` is cancelled at its current await
// point and torn down before race returns. When `op` completed anyway, its
// result is returned even if the token fired first, so a value that was
// already taken from a channel or a lock already granted is never lost.
// race must be awaited from a task of the runtime (tasks run on strands).
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "platform/runtime/async.h"

namespace platform {

class CancellationToken {
 public:
  struct State;
  class Registration;

  // A fresh token that nothing has cancelled.
  CancellationToken();

  void cancel() const;
  bool is_cancelled() const noexcept;
  // Completes when the token is cancelled (at once if it already is).
  asio::awaitable<void> cancelled() const;
  // A token cancelled with this one; cancelling it leaves this one alone.
  CancellationToken child() const;
  // Runs `callback` once on cancellation, at once (on this thread) if the
  // token is already cancelled. The callback runs on the cancelling thread:
  // keep it short and thread-safe (post work elsewhere if needed). It is
  // not called when the registration is destroyed before cancellation
  // starts; capture shared state, since it may run while that happens.
  Registration on_cancel(std::function<void()> callback) const;

 private:
  explicit CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class CancellationToken::Registration {
 public:
  Registration() = default;
  Registration(Registration&&) noexcept;
  Registration& operator=(Registration&&) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration();
  void reset() noexcept;

 private:
  friend class CancellationToken;
  Registration(std::weak_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
  std::weak_ptr<State> state_;
  std::uint64_t id_ = 0;
};

namespace detail {
template <class T>
asio::awaitable<std::optional<T>> wrap_optional(asio::awaitable<T> op) {
  co_return std::optional<T>(co_await std::move(op));
}
inline asio::awaitable<bool> wrap_done(asio::awaitable<void> op) {
  co_await std::move(op);
  co_return true;
}
template <class R>
asio::awaitable<R> race_impl(CancellationToken token, asio::awaitable<R> op) {
  if (token.is_cancelled()) co_return R{};
  auto executor = co_await asio::this_coro::executor;
  auto [order, op_error, op_result, cancel_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, std::move(op), asio::deferred),
          asio::co_spawn(executor, token.cancelled(), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)cancel_error;
  if (!op_error) co_return std::move(op_result);  // completed: the result wins
  // The racing task itself was cancelled: unwind it rather than report
  // that the token won.
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  if (order[0] == 0) std::rethrow_exception(op_error);  // failed by itself
  co_return R{};
}
}  // namespace detail

// The result of `op`, or nothing when the token won.
template <class T>
asio::awaitable<std::optional<T>> race(CancellationToken token, asio::awaitable<T> op) {
  return detail::race_impl<std::optional<T>>(std::move(token),
                                             detail::wrap_optional<T>(std::move(op)));
}

// True when `op` completed, false when the token won.
inline asio::awaitable<bool> race(CancellationToken token, asio::awaitable<void> op) {
  return detail::race_impl<bool>(std::move(token), detail::wrap_done(std::move(op)));
}

}  // namespace platform
