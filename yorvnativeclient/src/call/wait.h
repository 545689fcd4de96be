#pragma once
// Waiting for one core operation from a Python thread.
//
// The operation runs as a task on the client's runtime while the calling
// thread waits with the interpreter lock released. The wait wakes every
// 100 ms to let the interpreter run its signal handlers, so that Ctrl-C
// reaches a call blocked on the network within about a second; the task is
// then aborted and its result, whenever it comes, dropped. Nothing of
// Python is touched by the task: what it needs it owns, and the `keep`
// handle holds the core client (or stream) alive until the task ends, even
// when the caller gave up waiting.
#include <Python.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "call/bridge.h"
#include "platform/runtime/runtime.h"
#include "yorv_sdk/request/error.h"

namespace yorvnativeclient {

// Releases the interpreter lock for its scope. Re-taking it is refused
// while the interpreter is being finalised by another thread: the thread
// then parks for good instead of taking part in the teardown (the process
// is ending; it must neither crash nor hold anything up).
class Unlocked {
 public:
  Unlocked() : state_(PyEval_SaveThread()) {}
  ~Unlocked() { relock(); }
  Unlocked(const Unlocked&) = delete;
  Unlocked& operator=(const Unlocked&) = delete;

  // Takes the lock back early (for a signal check), then releases it again.
  // Returns what PyErr_CheckSignals returned.
  int check_signals();

 private:
  void relock();
  PyThreadState* state_;
};

// Called once at import, with the lock held.
void remember_main_thread();

// The interpreter lock taken by a thread the interpreter does not know (a
// runtime thread), for a short Python call. Refused once the interpreter
// exit has begun: the caller then does without.
class ForeignLock {
 public:
  ForeignLock();
  ~ForeignLock();
  ForeignLock(const ForeignLock&) = delete;
  ForeignLock& operator=(const ForeignLock&) = delete;
  explicit operator bool() const noexcept { return held_; }

 private:
  bool held_ = false;
  PyGILState_STATE state_{};
};

// True once the interpreter's exit has begun.
bool interpreter_exiting();

namespace detail {

struct WaitCell {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
};

template <class T>
struct WaitSlot : WaitCell {
  std::optional<yorv_sdk::Result<T>> value;
};

template <class T>
asio::awaitable<void> run_and_post(asio::awaitable<yorv_sdk::Result<T>> operation,
                                   std::shared_ptr<WaitSlot<T>> slot, std::shared_ptr<void> keep) {
  auto result = co_await std::move(operation);
  {
    std::lock_guard lock(slot->mutex);
    slot->value.emplace(std::move(result));
    slot->done = true;
  }
  slot->done_cv.notify_all();
  keep.reset();
}

// Releases the lock, runs `start` (which hands the work to the runtime),
// and waits until the cell is done or `finished` says the task ended
// without posting, then runs `then` (when given) still without the lock.
// False when a signal handler raised (the lock is then held and the Python
// error set; `then` is not run).
bool wait_cell(WaitCell& cell, const std::function<void()>& start,
               const std::function<bool()>& finished, const std::function<void()>& then = {});

yorv_sdk::YorvError refusal(const char* message);

// The worker that runs the calls of the calling thread: the least loaded
// one when the thread first calls, then always the same, so that a
// thread's calls find their worker's caches, connections and curl handles
// warm instead of waking a cold worker each time.
std::size_t worker_of_this_thread(platform::Runtime& runtime);

}  // namespace detail

// Runs `operation` on `runtime` and waits for it with the lock released.
// Returns nothing when a signal handler raised (KeyboardInterrupt): the
// error is set and the operation abandoned. An operation that borrows
// memory of the caller (join_on_interrupt), or whose value is Unclaimable,
// is also waited for after its abort, so that nothing uses that memory
// once the call has returned and a success it still had is told
// unclaimed. Call with the lock held.
//
// `then`, when given, is called with the result on the calling thread
// before the lock is taken back (not after an interrupt): work on the
// result that needs no Python object, such as copying bytes into a buffer
// the caller made beforehand, runs there without the lock.
template <class T>
std::optional<yorv_sdk::Result<T>> wait_for(
    const std::shared_ptr<platform::Runtime>& runtime, std::shared_ptr<void> keep,
    asio::awaitable<yorv_sdk::Result<T>> operation, bool join_on_interrupt = false,
    const std::type_identity_t<std::function<void(yorv_sdk::Result<T>&)>>& then = {}) {
  if (!runtime || runtime->is_shut_down()) {
    return yorv_sdk::Result<T>(std::unexpected(detail::refusal("runtime is shut down")));
  }
  auto slot = std::make_shared<detail::WaitSlot<T>>();
  // Spawned once the lock is released: the hand-over to a worker (its
  // allocations, and the wake-up of a sleeping worker) is no part of the
  // lock's hold, and the next thread waiting for the lock gets it sooner.
  platform::JoinHandle<void> handle;
  const std::function<void()> start = [&] {
    handle = runtime->spawn_on(detail::worker_of_this_thread(*runtime),
                               detail::run_and_post<T>(std::move(operation), slot,
                                                       std::move(keep)));
  };
  std::function<void()> after;
  if (then) {
    // The value is posted once, before `done`, and never touched again.
    after = [&slot, &then] {
      if (slot->value) then(*slot->value);
    };
  }
  const bool completed =
      detail::wait_cell(*slot, start, [&handle] { return handle.is_finished(); }, after);
  if (!completed) {
    handle.abort();
    // Work that cannot be undone may have succeeded before the abort
    // reached it (or before the handler raised): it is waited for, so that
    // a success the caller is told failed is not kept.
    if (join_on_interrupt || bridge::Unclaimable<T>) {
      Unlocked unlocked;
      (void)handle.join_blocking();
    }
    if constexpr (bridge::Unclaimable<T>) {
      std::lock_guard lock(slot->mutex);
      if (slot->value && *slot->value) (**slot->value).unclaimed();
    }
    return std::nullopt;
  }
  std::lock_guard lock(slot->mutex);
  if (!slot->value) {
    return yorv_sdk::Result<T>(std::unexpected(detail::refusal("operation was dropped")));
  }
  return std::move(*slot->value);
}

}  // namespace yorvnativeclient
