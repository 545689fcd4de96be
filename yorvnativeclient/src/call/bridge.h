#pragma once
// Awaitables: core work run for an asyncio event loop.
//
// A call made on the loop's thread gets a future of that loop
// (loop.create_future()); its work runs as a task of one process-wide
// runtime of its own, never the client's, with the interpreter lock
// released. The task never takes the lock: when the work ends, the call
// goes into its loop's port, and the port wakes the loop through an
// eventfd that the loop watches (add_reader). On the loop's thread the
// port converts each outcome into its Python value and sets the future's
// result or exception, in the context copied when the call was made, a
// few calls per turn of the loop (each wakes a task whose step runs in
// the next turn). A loop without add_reader is woken with
// call_soon_threadsafe instead.
//
// A value that is costly to convert on the loop (a large copy into a new
// bytes object) is finished in two steps: on the loop's thread, with the
// lock, it makes what needs the lock (prepare); a runtime thread then does
// the rest without the lock (fill); the loop converts the filled value.
//
// Cancelling the future (directly, by cancelling the task that awaits it,
// or by a timeout) aborts the task at its current await point. A future
// already done when its outcome arrives is left alone (a value whose work
// cannot be undone is told: see Unclaimable), and a loop that
// was closed gets no call at all: its port died with the loop's reader,
// and what the calls still hold of Python is released later, under the
// lock (a value whose work cannot be undone is told then too).
#include <Python.h>
#include <sys/types.h>

#include <atomic>
#include <concepts>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "platform/runtime/runtime.h"
#include "yorv_sdk/request/error.h"

namespace yorvnativeclient::bridge {

namespace nb = nanobind;

// What a conversion that gives null without an error (the end of an
// iteration) resolves to.
enum class End { none, stop_async_iteration };

// A value filled off the loop before its conversion: prepare() runs on the
// loop's thread with the lock and says whether fill() is needed; fill()
// then runs on a runtime thread without the lock.
template <class V>
concept FilledOffLoop = requires(V& value) {
  { value.prepare() } -> std::same_as<bool>;
  value.fill();
};

// A value whose work cannot be undone: unclaimed() runs on the loop's
// thread, with the lock, when the work succeeded but its future was
// cancelled before the value reached it (in the synchronous form: when a
// signal handler raised while the work was waited for).
template <class V>
concept Unclaimable = requires(V& value) { value.unclaimed(); };

class Port;

// One call in flight. Its Python references (the future, the copied
// context, and whatever its outcome holds of Python) are touched only with
// the interpreter lock; the work's task touches only the outcome.
class Call {
 public:
  explicit Call(End end) : end_(end) {}
  virtual ~Call() = default;
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // The task's end, on the runtime: keeps `keep` until the delivery and
  // hands the call to its port.
  static void finish(std::shared_ptr<Call> call, std::shared_ptr<void> keep);
  // A fault of the work (an exception, not an error result).
  void fail(std::string text) { fault_ = std::move(text); }

  // With the lock: settles the future (unless it is done) and lets go of
  // every Python reference; or, for a value to fill off the loop, sends
  // the call to the runtime first (it comes back through the port).
  static void deliver(const std::shared_ptr<Call>& call);
  // With the lock: the future was cancelled.
  void cancelled();
  // With the lock: lets go of every Python reference without a call.
  virtual void release();
  // With the lock: lets go of a call whose loop is gone. Its caller never
  // learns the outcome: a success is told unclaimed, as for a cancel.
  void drop();

  // Without the lock, on a runtime thread: the fill step.
  virtual void fill() {}
  // With the lock: the future was cancelled once the work succeeded.
  virtual void unclaimed() {}
  // Without the lock, on a runtime thread: lets go of an outcome nobody
  // will take. What it holds may be waited for (a listing page that must
  // come back before the listing ends), so it does not wait for the lock;
  // its Python references are safe to drop on any thread. An Unclaimable
  // value is kept for drop(), which tells it.
  virtual void drop_outcome() {}

 protected:
  // With the lock: settles the future (unless it is done) and lets go of
  // every Python reference.
  void deliver_now();
  // With the lock: the outcome as a new Python object, or null with the
  // Python error set, or null without an error (the end).
  virtual PyObject* outcome_value() = 0;
  // With the lock: whether the outcome needs fill() before its conversion.
  virtual bool prepare() { return false; }

 private:
  // With the lock: unclaimed() once, for a call whose work succeeded. The
  // cancel and the delivery may each find the outcome unclaimed.
  void tell_unclaimed();

  friend PyObject* start(std::shared_ptr<Call> call, const nb::object& loop,
                         platform::JoinHandle<void> (*spawn)(std::shared_ptr<Call>, void*),
                         void* work);

  End end_;
  PyObject* future_ = nullptr;
  PyObject* context_ = nullptr;
  // The future's done-callback, which aborts the work of a cancelled future.
  PyObject* hook_ = nullptr;
  std::shared_ptr<Port> port_;
  std::shared_ptr<void> keep_;
  platform::JoinHandle<void> handle_;
  std::optional<std::string> fault_;
  bool filled_ = false;
  bool unclaimed_told_ = false;
  // Set by the task's end before it hands the call to its port: the
  // outcome is then complete and only the loop's thread touches it.
  std::atomic<bool> finished_{false};
};

template <class V>
class TypedCall final : public Call {
 public:
  using Deliver = PyObject* (*)(V&&);
  TypedCall(Deliver deliver, End end) : Call(end), deliver_(deliver) {}

  std::optional<yorv_sdk::Result<V>> outcome;

  void release() override {
    Call::release();
    outcome.reset();
  }

  void fill() override {
    if constexpr (FilledOffLoop<V>) (**outcome).fill();
  }

  void drop_outcome() override {
    if constexpr (!Unclaimable<V>) outcome.reset();
  }

  void unclaimed() override {
    if constexpr (Unclaimable<V>) {
      if (outcome && *outcome) (**outcome).unclaimed();
    }
  }

 protected:
  PyObject* outcome_value() override;
  bool prepare() override {
    if constexpr (FilledOffLoop<V>) {
      return outcome && *outcome && (**outcome).prepare();
    } else {
      return false;
    }
  }

 private:
  Deliver deliver_;
};

// The asyncio loop running in this thread (a new reference), or null with
// asyncio's RuntimeError set.
nb::object running_loop();

// The runtime the work runs on; null with the error set when it cannot be
// made.
std::shared_ptr<platform::Runtime> runtime();

// A future of `loop` already holding `value` (a new reference, taken
// over), or the end, or the Python error set when `value` is null; null
// with the error set when the future cannot be made.
PyObject* resolved(const nb::object& loop, PyObject* value, End end);

// Made with the lock held: the future, its done-callback and the task.
// Returns the future, or null with the error set (nothing then runs).
PyObject* start(std::shared_ptr<Call> call, const nb::object& loop,
                platform::JoinHandle<void> (*spawn)(std::shared_ptr<Call>, void*), void* work);

namespace detail {

// Hands the call to its port when the work's frame ends, however it ends
// (also when the task is aborted at an await point).
class Finisher {
 public:
  Finisher(std::shared_ptr<Call> call, std::shared_ptr<void> keep)
      : call_(std::move(call)), keep_(std::move(keep)) {}
  ~Finisher() { Call::finish(std::move(call_), std::move(keep_)); }
  Finisher(const Finisher&) = delete;
  Finisher& operator=(const Finisher&) = delete;

 private:
  std::shared_ptr<Call> call_;
  std::shared_ptr<void> keep_;
};

template <class V>
asio::awaitable<void> run(std::shared_ptr<TypedCall<V>> call, std::shared_ptr<void> keep,
                          asio::awaitable<yorv_sdk::Result<V>> work) {
  Finisher finisher(call, std::move(keep));
  try {
    auto outcome = co_await std::move(work);
    call->outcome.emplace(std::move(outcome));
  } catch (const std::exception& failure) {
    call->fail(failure.what());
  } catch (...) {
    call->fail("unknown fault");
  }
}

template <class V>
struct Pending {
  std::shared_ptr<void> keep;
  asio::awaitable<yorv_sdk::Result<V>> work;
};

template <class V>
platform::JoinHandle<void> spawn_typed(std::shared_ptr<Call> call, void* work) {
  auto& pending = *static_cast<Pending<V>*>(work);
  return runtime()->spawn(run<V>(std::static_pointer_cast<TypedCall<V>>(std::move(call)),
                                 std::move(pending.keep), std::move(pending.work)));
}

}  // namespace detail

// Starts `work` for the running loop `loop` and returns its future (a new
// reference), or null with the error set. `keep` is held until the
// outcome is delivered; `deliver` converts a value on the loop's thread.
template <class V>
PyObject* submit(const nb::object& loop, std::shared_ptr<void> keep,
                 asio::awaitable<yorv_sdk::Result<V>> work, typename TypedCall<V>::Deliver deliver,
                 End end) {
  auto call = std::make_shared<TypedCall<V>>(deliver, end);
  detail::Pending<V> pending{std::move(keep), std::move(work)};
  return start(std::move(call), loop, &detail::spawn_typed<V>, &pending);
}

// Raises `error` as YorvException; always null.
PyObject* error_value(const yorv_sdk::YorvError& error);

template <class V>
PyObject* TypedCall<V>::outcome_value() {
  if (!outcome) return nullptr;
  if (!*outcome) return error_value(outcome->error());
  return deliver_(std::move(**outcome));
}

}  // namespace yorvnativeclient::bridge
