#pragma once
// Blocking work that its waiter may abandon: unlike spawn_blocking, a
// cancelled wait returns at once while the work runs on to its end on the
// blocking pool, its result dropped.
//
// A pool stopped with such work still queued destroys it unrun when its
// runtime is destroyed; the work's waiter, which may belong to another
// runtime, is then told so instead of waiting for good.
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/runtime/async.h"
#include "platform/runtime/runtime.h"
#include "platform/sync/once_latch.h"

namespace platform {

namespace detail {

// A job on the blocking pool that either runs or, when the pool destroys
// it unrun, calls its dropped step from its destructor: one of the two,
// once.
template <class Run, class Dropped>
class BlockingJob {
 public:
  BlockingJob(Run run, Dropped dropped) : run_(std::move(run)), dropped_(std::move(dropped)) {}
  // Asio moves the job into its queue: only the last copy may land it.
  BlockingJob(BlockingJob&& other) noexcept(std::is_nothrow_move_constructible_v<Run> &&
                                            std::is_nothrow_move_constructible_v<Dropped>)
      : run_(std::move(other.run_)),
        dropped_(std::move(other.dropped_)),
        armed_(std::exchange(other.armed_, false)) {}
  BlockingJob& operator=(BlockingJob&&) = delete;
  ~BlockingJob() {
    if (armed_) dropped_();
  }

  void operator()() {
    armed_ = false;
    run_();
  }

 private:
  Run run_;
  Dropped dropped_;
  bool armed_ = true;
};

}  // namespace detail

// Posts `run` to `pool` (a runtime's blocking executor). When the pool is
// destroyed with the job still queued (its runtime shut down first),
// `dropped` is called instead, on the thread destroying it. Both must not
// throw: the pool swallows what a job throws, and a waiter counting on the
// job would never learn of it.
template <class Run, class Dropped>
void post_blocking(const asio::any_io_executor& pool, Run run, Dropped dropped) {
  static_assert(std::is_nothrow_invocable_v<Run&>, "catch what the job throws inside it");
  static_assert(std::is_nothrow_invocable_v<Dropped&>, "the dropped step runs in a destructor");
  asio::post(pool, detail::BlockingJob<Run, Dropped>(std::move(run), std::move(dropped)));
}

// Runs `function` on the blocking pool of the calling task's runtime (the
// process runtime when called from outside any runtime) and waits for its
// result; what it throws is rethrown to the waiter. Cancelling the wait
// leaves the function running. A function the pool drops unrun ends the
// wait as a cancellation does (operation_aborted).
template <class F>
asio::awaitable<std::invoke_result_t<F&>> spawn_blocking_detached(F function) {
  using R = std::invoke_result_t<F&>;
  struct Void {};
  using Stored = std::conditional_t<std::is_void_v<R>, Void, R>;
  struct State {
    OnceLatch done;
    // Set before `done`; read only after it. Neither: dropped unrun.
    std::optional<Stored> result;
    std::exception_ptr failure;
  };
  auto state = std::make_shared<State>();
  auto run = [state, work = std::move(function)]() mutable noexcept {
    try {
      if constexpr (std::is_void_v<R>) {
        work();
        state->result.emplace();
      } else {
        state->result.emplace(work());
      }
    } catch (...) {
      state->failure = std::current_exception();
    }
    state->done.set();
  };
  auto dropped = [state]() noexcept { state->done.set(); };
  post_blocking(Runtime::current_blocking_executor(), std::move(run), std::move(dropped));
  co_await state->done.wait();
  // The failure is taken out of the shared state, so that the exception
  // ends on this thread and not on the pool's as the job is destroyed: its
  // count lives in the uninstrumented runtime, and the sanitizer would see
  // the free there race the waiter's reads of it.
  if (std::exception_ptr failure = std::exchange(state->failure, nullptr)) {
    std::rethrow_exception(failure);
  }
  if (!state->result) throw boost::system::system_error(asio::error::operation_aborted);
  if constexpr (std::is_void_v<R>) {
    co_return;
  } else {
    co_return std::move(*state->result);
  }
}

}  // namespace platform
