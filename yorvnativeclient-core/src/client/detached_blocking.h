#pragma once
// Blocking work that its waiter may abandon: unlike spawn_blocking, a
// cancelled wait returns at once while the work runs on to its end on the
// blocking pool, its result dropped.
#include <boost/asio/post.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/runtime/async.h"
#include "platform/sync/once_latch.h"
#include "platform/runtime/runtime.h"

namespace yorvnativeclient_core::common {

// Runs `function` on the blocking pool of the calling task's runtime and
// waits for its result; what it throws is rethrown to the waiter. Cancelling
// the wait leaves the function running.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> spawn_blocking_detached(F function) {
  using R = std::invoke_result_t<F&>;
  struct State {
    platform::OnceLatch done;
    std::optional<R> result;
    std::exception_ptr failure;
  };
  auto state = std::make_shared<State>();
  auto pool = platform::Runtime::current_blocking_executor();
  asio::post(pool, [state, work = std::move(function)]() mutable {
    // The pool swallows what a handler throws: without this the waiter
    // would never wake.
    try {
      state->result.emplace(work());
    } catch (...) {
      state->failure = std::current_exception();
    }
    state->done.set();
  });
  co_await state->done.wait();
  // The failure is taken out of the shared state, so that the exception
  // ends on this thread and not on the pool's as the handler is destroyed:
  // its count lives in the uninstrumented runtime, and the sanitizer would
  // see the free there race the waiter's reads of it.
  if (std::exception_ptr failure = std::exchange(state->failure, nullptr)) {
    std::rethrow_exception(failure);
  }
  co_return std::move(*state->result);
}

}  // namespace yorvnativeclient_core::common
