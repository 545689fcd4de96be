#pragma once
// The asynchronous runtime: N worker threads, each running an io_context of
// its own, plus a separate pool for blocking work (file calls, system DNS
// lookups).
//
// Rules every library follows:
// - A task is a coroutine spawned with Runtime::spawn onto one worker (the
//   least loaded), and it stays on that worker's thread across its awaits:
//   its coroutines never run concurrently with each other, and what it
//   starts on its own executor (timers, sockets, sub-coroutines) is served
//   by the same thread, so one transfer's work is not handed between
//   threads. A task moves only by spawning another task elsewhere.
// - Wake-ups between tasks go through the sync primitives, which post the
//   waiter's completion to the waiter's own worker: one wake-up of that
//   thread at most.
// - Nothing blocks a worker thread: blocking calls go through spawn_blocking,
//   and block_on refuses to run on a worker thread.
// - Dropping a JoinHandle detaches its task; abort() cancels it at its
//   current await point.
// - Destroying a runtime destroys, without resuming them, the tasks it
//   still holds, once its threads have stopped: tasks waiting in its event
//   loop and tasks parked on the platform's primitives (Notify, OnceLatch,
//   AsyncMutex, AsyncRwLock, Semaphore, channels, watches, cancellation
//   tokens, joins), even when a task owns the primitive it waits on. Their
//   joiners see Errc::cancelled. Waiters of other runtimes on the same
//   primitives stay parked and are served as usual. A task holding its own
//   runtime (directly or through, say, an HTTP transfer or a JoinSet) keeps
//   it from being destroyed, and so is not reclaimed.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/runtime/async.h"
#include "platform/base/error.h"
#include "platform/sync/once_latch.h"

namespace platform {

struct RuntimeOptions {
  std::size_t worker_threads = 0;    // 0: available_parallelism()
  std::size_t blocking_threads = 0;  // 0: same as worker_threads
  std::string name = "yorv-rt";      // thread name prefix
};

// The processors the process may run on (its affinity mask), else the
// machine's hardware threads, 16 when neither can be determined.
std::size_t available_parallelism() noexcept;

template <class T>
class JoinHandle;

namespace detail {

// Shared state between a spawned task, its JoinHandle and block_on.
class TaskStateBase : public std::enable_shared_from_this<TaskStateBase> {
 public:
  // `load`: the count of live tasks of the task's worker, taken back when
  // the task ends; it outlives the worker's io_context.
  TaskStateBase(asio::any_io_executor executor, std::atomic<std::size_t>* load)
      : executor_(std::move(executor)), load_(load) {}
  virtual ~TaskStateBase() = default;

  asio::cancellation_slot cancellation_slot() { return signal_.slot(); }

  // Called on the task's worker when the task ends (or, with nullptr and
  // dropped = true, when the runtime destroys it before it could end).
  void finish(std::exception_ptr failure, bool dropped);
  void abort();
  bool is_finished() const noexcept { return latch_.is_set(); }
  OnceLatch& latch() noexcept { return latch_; }
  // Blocks the calling (non-runtime) thread until the task ends or is
  // given up.
  void wait_blocking();
  // Called by a block_on task as it starts; false when it was given up
  // first.
  bool begin();
  // Gives up a task that has not started, its runtime having stopped: it
  // never will. Its waiter sees Errc::closed. False once it has started.
  bool abandon_unstarted();
  // The task's failure as an error value, if it failed.
  std::optional<Error> failure() const;

 private:
  // The executor, and co_spawn's handler in the signal's slot (which holds
  // it too), are kept until the task ends only: a JoinHandle may outlive
  // the runtime, but an executor must not outlive its io_context.
  asio::any_io_executor executor_;
  std::atomic<std::size_t>* load_;
  asio::cancellation_signal signal_;  // touched on the task's worker only
  mutable std::mutex mutex_;
  std::condition_variable finished_cv_;
  std::exception_ptr failure_;
  bool dropped_ = false;
  bool finished_ = false;
  bool started_ = false;
  bool abandoned_ = false;
  bool abort_requested_ = false;
  OnceLatch latch_;
};

template <class T>
class TaskState : public TaskStateBase {
 public:
  using TaskStateBase::TaskStateBase;
  std::optional<T> value;
  // A block_on task until its worker starts it.
  std::optional<asio::awaitable<T>> pending;
};

template <>
class TaskState<void> : public TaskStateBase {
 public:
  using TaskStateBase::TaskStateBase;
  std::optional<asio::awaitable<void>> pending;
};

template <class T>
asio::awaitable<void> run_task(asio::awaitable<T> task, std::shared_ptr<TaskState<T>> state) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
  } else {
    state->value.emplace(co_await std::move(task));
  }
}

// The body of a block_on task. The task stays in the state until it
// starts, so that a caller whose runtime stopped first can give it up and
// destroy it, never run, before it returns.
template <class T>
asio::awaitable<void> run_pending_task(std::shared_ptr<TaskState<T>> state) {
  if (!state->begin()) co_return;
  asio::awaitable<T> task = std::move(*state->pending);
  state->pending.reset();
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
  } else {
    state->value.emplace(co_await std::move(task));
  }
}

// Completion handler of a spawned task; reports a task destroyed unrun.
template <class T>
class TaskCompletion {
 public:
  explicit TaskCompletion(std::shared_ptr<TaskState<T>> state) : state_(std::move(state)) {}
  TaskCompletion(TaskCompletion&& other) noexcept : state_(std::move(other.state_)) {}
  TaskCompletion& operator=(TaskCompletion&&) = delete;
  ~TaskCompletion() {
    if (state_) state_->finish(nullptr, /*dropped=*/true);
  }
  void operator()(std::exception_ptr failure) {
    auto state = std::move(state_);
    state->finish(failure, /*dropped=*/false);
  }

 private:
  std::shared_ptr<TaskState<T>> state_;
};

template <class T>
Result<T> take_result(TaskState<T>& state) {
  if (auto error = state.failure()) return std::unexpected(std::move(*error));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    if (!state.value) return make_error(Errc::invalid_argument, "task result already taken");
    T value = std::move(*state.value);
    state.value.reset();
    return value;
  }
}

}  // namespace detail

class Runtime : public std::enable_shared_from_this<Runtime> {
 public:
  static Result<std::shared_ptr<Runtime>> create(RuntimeOptions options = {});
  // The process-wide runtime, created on first use and never destroyed.
  static std::shared_ptr<Runtime> global();
  // The runtime owning the calling thread (worker or blocking pool), if any
  // and not being destroyed. Held while used: another thread may drop the
  // last other reference at any time.
  static std::shared_ptr<Runtime> current_shared() noexcept;
  // The blocking pool of current_shared(), else of the process runtime;
  // also while the runtime of the calling thread is being destroyed.
  static asio::any_io_executor current_blocking_executor();
  // True on a worker thread of any runtime (where blocking is forbidden).
  static bool on_worker_thread() noexcept;

  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  std::size_t worker_threads() const noexcept { return worker_count_; }
  std::size_t blocking_threads() const noexcept { return blocking_count_; }
  // The worker with the fewest live tasks, ties broken round robin.
  std::size_t pick_worker() noexcept;
  // The executor of worker `index` (taken modulo the worker count): what
  // runs on it runs on that worker's thread, one handler at a time.
  asio::any_io_executor worker_executor(std::size_t index) noexcept;
  // The executor of the worker pick_worker() chooses.
  asio::any_io_executor executor() noexcept;
  // The index of the worker of this runtime the calling thread is, if any.
  std::optional<std::size_t> current_worker() const noexcept;
  asio::any_io_executor blocking_executor() noexcept;
  // Live tasks spawned onto worker `index`; for diagnostics and tests.
  std::size_t worker_load(std::size_t index) const noexcept;

  // Starts `task` on the least loaded worker; the handle can be joined,
  // aborted or dropped (which detaches the task).
  template <class T>
  JoinHandle<T> spawn(asio::awaitable<T> task);
  // Starts `task` on worker `index` (modulo the worker count).
  template <class T>
  JoinHandle<T> spawn_on(std::size_t index, asio::awaitable<T> task);

  // Runs `task` to completion, blocking the calling thread. Refuses with
  // Errc::would_deadlock on a worker thread and Errc::closed after shutdown,
  // also one that comes before the task could start.
  template <class T>
  Result<T> block_on(asio::awaitable<T> task);

  // Stops the workers; the tasks left are destroyed at their await points
  // when the runtime is destroyed.
  // Idempotent. Called on one of this runtime's own threads, it stops the
  // runtime and leaves the joining to a helper thread.
  void shutdown();
  bool is_shut_down() const noexcept;

  // For a runtime that lives until the process ends: when the process
  // exits, stop it and wait a bounded time for its threads to leave the
  // handlers they are running, so that exit handlers registered before
  // this call (a crypto library's cleanup, say) never run beside its
  // tasks. A forked child forgets what its parent registered.
  void stop_at_exit();

 private:
  explicit Runtime(const RuntimeOptions& options);
  // The exit handler that stop_at_exit registers.
  static void stop_registered_at_exit() noexcept;

  std::atomic<std::size_t>* worker_load_counter(std::size_t index) noexcept;
  // Starts on worker `index` the body that `make_body` returns for the new
  // task's state.
  template <class T, class MakeBody>
  std::shared_ptr<detail::TaskState<T>> launch(std::size_t index, MakeBody make_body);
  // Waits until a block_on task ends or a shutdown gives it up unstarted.
  void wait_blocked(detail::TaskStateBase& state);

  std::size_t worker_count_;
  std::size_t blocking_count_;
  // The io_contexts and threads; handed to a helper thread when the runtime
  // is destroyed on one of its own threads.
  struct Core;
  std::unique_ptr<Core> core_;
};

template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  explicit operator bool() const noexcept { return state_ != nullptr; }
  bool is_finished() const noexcept { return state_ && state_->is_finished(); }

  // Asks the task to stop at its current await point.
  void abort() const {
    if (state_) state_->abort();
  }

  // Waits for the task. Errc::cancelled when it was aborted or destroyed by
  // a runtime shutdown, Errc::task_failed when it threw.
  asio::awaitable<Result<T>> join() {
    if (!state_) co_return make_error(Errc::invalid_argument, "join on an empty join handle");
    auto state = state_;
    co_await state->latch().wait();
    co_return detail::take_result(*state);
  }

  // Blocks the calling (non-runtime) thread until the task ends.
  Result<T> join_blocking() {
    if (!state_) return make_error(Errc::invalid_argument, "join on an empty join handle");
    state_->wait_blocking();
    return detail::take_result(*state_);
  }

  // Forgets the task; it keeps running.
  void detach() noexcept { state_.reset(); }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

template <class T>
JoinHandle<T> Runtime::spawn(asio::awaitable<T> task) {
  return spawn_on(pick_worker(), std::move(task));
}

template <class T>
JoinHandle<T> Runtime::spawn_on(std::size_t index, asio::awaitable<T> task) {
  return JoinHandle<T>(
      launch<T>(index, [&task](const std::shared_ptr<detail::TaskState<T>>& state) {
        return detail::run_task<T>(std::move(task), state);
      }));
}

template <class T, class MakeBody>
std::shared_ptr<detail::TaskState<T>> Runtime::launch(std::size_t index, MakeBody make_body) {
  index %= worker_count_;
  auto executor = worker_executor(index);
  std::atomic<std::size_t>* load = worker_load_counter(index);
  load->fetch_add(1, std::memory_order_relaxed);
  auto state = std::make_shared<detail::TaskState<T>>(executor, load);
  asio::co_spawn(executor, make_body(state),
                 asio::bind_cancellation_slot(
                     state->cancellation_slot(),
                     asio::bind_executor(executor, detail::TaskCompletion<T>(state))));
  return state;
}

template <class T>
Result<T> Runtime::block_on(asio::awaitable<T> task) {
  if (on_worker_thread()) {
    return make_error(Errc::would_deadlock,
                      "blocking call on a runtime worker thread would deadlock");
  }
  if (is_shut_down()) return make_error(Errc::closed, "runtime is shut down");
  auto state = launch<T>(pick_worker(), [&task](const std::shared_ptr<detail::TaskState<T>>& state) {
    state->pending.emplace(std::move(task));
    return detail::run_pending_task<T>(state);
  });
  wait_blocked(*state);
  // Given up unstarted, the task goes here, as when the shutdown came first.
  state->pending.reset();
  return detail::take_result(*state);
}

// Runs `function` on the blocking pool of the current runtime (the process
// runtime when called from outside any runtime) and resumes the caller on
// its own executor with the result. The function is not interrupted by
// cancellation: a cancelled caller is resumed once it ends and meets the
// cancellation at its next await, the result dropped.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> spawn_blocking(F function) {
  using R = std::invoke_result_t<F&>;
  auto pool = Runtime::current_blocking_executor();
  // Cancellation is not passed on to the pool (an unconnected slot): there
  // it would end the spawned body's last step by an exception that Asio
  // answers by destroying the caller's task, never resumed, once the
  // function ended.
  // The task body is a named local, not a temporary inside the co_await
  // expression: GCC 12 destroys captures of such temporaries twice. The body
  // destroys the function before it completes: co_spawn keeps the body
  // itself alive until after the caller may have resumed, and what the
  // function holds (files, buffers) must be gone by then.
  if constexpr (std::is_void_v<R>) {
    auto body = [f = std::optional<F>(std::move(function))]() mutable -> asio::awaitable<void> {
      std::optional<F> local = std::exchange(f, std::nullopt);
      (*local)();
      local.reset();
      co_return;
    };
    co_await asio::co_spawn(
        pool, std::move(body),
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  } else {
    auto body = [f = std::optional<F>(std::move(function))]() mutable
        -> asio::awaitable<std::optional<R>> {
      std::optional<F> local = std::exchange(f, std::nullopt);
      std::optional<R> result(std::in_place, (*local)());
      local.reset();
      co_return result;
    };
    auto result = co_await asio::co_spawn(
        pool, std::move(body),
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    co_return std::move(*result);
  }
}

}  // namespace platform
