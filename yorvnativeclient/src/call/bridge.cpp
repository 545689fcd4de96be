#include "call/bridge.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <utility>

#include "binding/binding.h"
#include "call/fork.h"
#include "call/held_object.h"
#include "call/wait.h"
#include "values/errors.h"

namespace yorvnativeclient::bridge {
namespace {

using binding::Box;
using binding::payload;

// A drain gives the loop back after this long, so that its timers and
// other callbacks wait no longer; what is left goes on at the next turn.
constexpr auto kDrainSlice = std::chrono::microseconds(500);
// A turn delivers at least this many ready calls, or this part of them.
// Two keeps a 1 ms timer within about 2 ms behind 64 busy readers; each
// turn more costs the loop about 8 us, so fewer per turn costs throughput.
constexpr std::size_t kFewestPerTurn = 2;
constexpr std::size_t kBacklogPart = 16;

// ---- Names and functions looked up once ----

struct Names {
  PyObject* create_future;
  PyObject* add_done_callback;
  PyObject* remove_done_callback;
  PyObject* set_result;
  PyObject* set_exception;
  PyObject* done;
  PyObject* cancelled;
  PyObject* add_reader;
  PyObject* call_soon_threadsafe;
  PyObject* context_kwname;  // ("context",)
  PyObject* get_running_loop;
};

// Made on first use with the lock held, kept for the process.
Names* names() {
  static Names* made = nullptr;
  if (made != nullptr) return made;
  PyObject* asyncio = PyImport_ImportModule("asyncio");
  if (asyncio == nullptr) return nullptr;
  PyObject* get_running_loop = PyObject_GetAttrString(asyncio, "get_running_loop");
  Py_DECREF(asyncio);
  if (get_running_loop == nullptr) return nullptr;
  auto* fresh = new Names{
      PyUnicode_InternFromString("create_future"),
      PyUnicode_InternFromString("add_done_callback"),
      PyUnicode_InternFromString("remove_done_callback"),
      PyUnicode_InternFromString("set_result"),
      PyUnicode_InternFromString("set_exception"),
      PyUnicode_InternFromString("done"),
      PyUnicode_InternFromString("cancelled"),
      PyUnicode_InternFromString("add_reader"),
      PyUnicode_InternFromString("call_soon_threadsafe"),
      Py_BuildValue("(s)", "context"),
      get_running_loop,
  };
  made = fresh;
  return made;
}

bool truth(PyObject* object, PyObject* name) {
  PyObject* answer = PyObject_CallMethodNoArgs(object, name);
  if (answer == nullptr) {
    PyErr_Clear();
    return false;
  }
  const bool yes = answer == Py_True;
  Py_DECREF(answer);
  return yes;
}

// ---- Calls that no port can take: released later, under the lock ----

// Never destroyed: runtime threads may still bury calls at exit.
std::mutex* graveyard_mutex = new std::mutex();
std::vector<std::shared_ptr<Call>>* graveyard = new std::vector<std::shared_ptr<Call>>();
std::atomic<bool> graveyard_flagged{false};
pid_t graveyard_pid = current_pid();

// With the lock: lets go of the Python references of the buried calls.
void clear_graveyard() {
  if (graveyard_pid != current_pid()) {
    // A forked child: the calls its parent buried hold the parent's core
    // clients and streams, whose release would wait for threads that do not
    // exist here; they are forgotten, with the lock a parent thread may have
    // held at the fork. No thread of this process buries a call yet: the
    // child's runtime of awaitables starts after its first clear.
    graveyard_mutex = new std::mutex();
    graveyard = new std::vector<std::shared_ptr<Call>>();
    graveyard_flagged.store(false);
    graveyard_pid = current_pid();
    return;
  }
  if (!graveyard_flagged.exchange(false)) return;
  std::vector<std::shared_ptr<Call>> buried;
  {
    std::lock_guard lock(*graveyard_mutex);
    buried.swap(*graveyard);
  }
  for (auto& call : buried) call->drop();
}

int clear_graveyard_pending(void*) {
  clear_graveyard();
  return 0;
}

void bury(std::shared_ptr<Call> call) {
  {
    std::lock_guard lock(*graveyard_mutex);
    graveyard->push_back(std::move(call));
  }
  // The main thread clears it at its next chance (one pending call for any
  // number of burials: the interpreter's queue of them is short); the next
  // call of any loop does too.
  if (!graveyard_flagged.exchange(true)) schedule_unless_exiting(clear_graveyard_pending, nullptr);
}

// With the lock: schedules one wake-up of a loop without readers; false
// when the loop is closed.
bool schedule_wake(const std::shared_ptr<Port>& port);

}  // namespace

// ---- Ports ----

// Where the calls of one loop wait for the loop's thread.
class Port : public std::enable_shared_from_this<Port> {
 public:
  Port(PyObject* loop, int fd) : loop_(loop), fd_(fd) {}
  ~Port() {
    if (fd_ >= 0) ::close(fd_);
  }

  // With the lock: wake the loop through call_soon_threadsafe. `keeper`
  // keeps the port for as long as the loop lives: a weak reference to the
  // loop whose callback detaches the port when the loop goes, so that a
  // closed loop is not kept; or, for a loop that cannot be referenced
  // weakly, the port's box, with the loop held (`owned_loop`). detach()
  // lets go of both.
  void without_reader(PyObject* keeper, PyObject* owned_loop) {
    std::lock_guard lock(mutex_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    keeper_ = keeper;
    owned_loop_ = owned_loop;
  }

  PyObject* loop() const noexcept { return loop_; }
  bool is_dead() const {
    std::lock_guard lock(mutex_);
    return dead_;
  }

  // Any thread, without the lock.
  void post(std::shared_ptr<Call> call) {
    std::unique_lock lock(mutex_);
    if (dead_) {
      lock.unlock();
      call->drop_outcome();
      bury(std::move(call));
      return;
    }
    ready_.push_back(std::move(call));
    if (woken_) return;
    woken_ = true;
    if (fd_ >= 0) {
      wake_locked();
      return;
    }
    // A loop without add_reader: its thread-safe scheduling call, which
    // needs the interpreter lock.
    lock.unlock();
    ForeignLock python;
    if (!python) return;
    // Detached meanwhile (its loop was closed or is gone): the call went
    // with the rest.
    if (keeper_ == nullptr) return;
    // The loop is closed: it gets no call; the port dies with it.
    if (!schedule_wake(shared_from_this())) detach();
  }

  // The loop's thread, with the lock. Delivers a share of the ready calls:
  // each delivery wakes a task whose step runs in the loop's next turn, so
  // delivering every ready call at once would make that turn as long as
  // all their steps together, and the loop's timers and other callbacks
  // would wait behind them. While calls are left, the eventfd stays
  // readable and the loop comes back at its next turn.
  void drain() {
    clear_graveyard();
    std::vector<std::shared_ptr<Call>> batch;
    {
      std::lock_guard lock(mutex_);
      const std::size_t share = std::min(ready_.size(), turn_share(ready_.size()));
      batch.assign(std::make_move_iterator(ready_.begin()),
                   std::make_move_iterator(ready_.begin() + share));
      ready_.erase(ready_.begin(), ready_.begin() + share);
      if (ready_.empty()) {
        // Under the mutex: a call posted from here on finds woken_ false
        // and wakes the loop again.
        woken_ = false;
        if (fd_ >= 0) reset_locked();
      } else if (fd_ < 0) {
        reschedule_ = true;
      }
    }
    const auto deadline = std::chrono::steady_clock::now() + kDrainSlice;
    std::size_t index = 0;
    for (; index < batch.size(); ++index) {
      Call::deliver(batch[index]);
      batch[index].reset();
      if (std::chrono::steady_clock::now() >= deadline) {
        ++index;
        break;
      }
    }
    if (index < batch.size()) {
      // The rest at the next turn of the loop, before anything posted since.
      std::unique_lock lock(mutex_);
      if (dead_) {
        lock.unlock();
        for (; index < batch.size(); ++index) batch[index]->drop();
        return;
      }
      ready_.insert(ready_.begin(), std::make_move_iterator(batch.begin() + index),
                    std::make_move_iterator(batch.end()));
      if (!woken_) {
        woken_ = true;
        if (fd_ >= 0) wake_locked();
      }
      if (fd_ < 0) reschedule_ = true;
    }
  }

  // With the lock: the loop let go of the port (it was closed or is gone).
  // Its calls get no call; later ones go to the graveyard.
  void detach() {
    std::vector<std::shared_ptr<Call>> left;
    {
      std::lock_guard lock(mutex_);
      if (dead_) return;
      dead_ = true;
      left.swap(ready_);
    }
    for (auto& call : left) call->drop();
    if (keeper_ != nullptr) {
      Py_CLEAR(owned_loop_);
      Py_CLEAR(keeper_);
    }
  }

  bool take_reschedule() {
    std::lock_guard lock(mutex_);
    return std::exchange(reschedule_, false);
  }

 private:
  void wake_locked() {
    const std::uint64_t one = 1;
    while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  void reset_locked() {
    std::uint64_t count = 0;
    while (::read(fd_, &count, sizeof count) < 0 && errno == EINTR) {
    }
  }

  // How many of `ready` calls one turn delivers: a few, or a fixed part of
  // a larger backlog, so that a loop whose turns are long for other reasons
  // still catches up.
  static std::size_t turn_share(std::size_t ready) {
    return std::max(kFewestPerTurn, ready / kBacklogPart);
  }

  // Identity only: the loop holds the port, not the reverse (a loop
  // without readers that cannot be referenced weakly is held through
  // owned_loop_ until the port is detached).
  PyObject* loop_;
  int fd_;
  // A loop without readers only: what keeps the port with the loop, and
  // the loop when the port must hold it.
  PyObject* keeper_ = nullptr;
  PyObject* owned_loop_ = nullptr;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Call>> ready_;
  bool woken_ = false;
  bool dead_ = false;
  bool reschedule_ = false;
};

namespace {

// ---- The Python objects the loop holds ----

// The port's box: its drain function is what the loop calls.
struct PortHolder {
  std::shared_ptr<Port> port;
  pid_t pid = current_pid();
};

PyTypeObject* port_type = nullptr;

void port_dealloc(PyObject* self) {
  PortHolder& holder = payload<PortHolder>(self);
  if (holder.port && holder.pid == current_pid()) holder.port->detach();
  binding::box_dealloc<PortHolder>(self);
}

void drain_port(const std::shared_ptr<Port>& port) {
  if (!port || port->is_dead()) return;
  port->drain();
  if (port->take_reschedule() && !port->is_dead() && !schedule_wake(port)) port->detach();
}

PyObject* port_drain(PyObject* self, PyObject*) {
  PortHolder& holder = payload<PortHolder>(self);
  // A forked child's inherited port is never touched: its mutex may have
  // been held by a parent thread at the fork.
  if (holder.pid == current_pid()) drain_port(holder.port);
  Py_RETURN_NONE;
}

// One wake-up of a loop without readers. A loop closed before it ran
// drops it uncalled, and nothing else would tell the port that its loop
// is gone: it detaches the port then.
struct WakeHolder {
  std::shared_ptr<Port> port;
  pid_t pid = current_pid();
};

PyTypeObject* wake_type = nullptr;

void wake_dealloc(PyObject* self) {
  WakeHolder& holder = payload<WakeHolder>(self);
  if (holder.port && holder.pid == current_pid()) holder.port->detach();
  binding::box_dealloc<WakeHolder>(self);
}

PyObject* wake_call(PyObject* self, PyObject*, PyObject*) {
  WakeHolder& holder = payload<WakeHolder>(self);
  std::shared_ptr<Port> port = std::move(holder.port);
  if (holder.pid == current_pid()) drain_port(port);
  Py_RETURN_NONE;
}

bool schedule_wake(const std::shared_ptr<Port>& port) {
  nb::object wake = nb::steal(binding::box_new(wake_type, WakeHolder{port}));
  PyObject* scheduled =
      wake ? PyObject_CallMethodOneArg(port->loop(), names()->call_soon_threadsafe, wake.ptr())
           : nullptr;
  if (scheduled == nullptr) {
    PyErr_Clear();
    return false;
  }
  Py_DECREF(scheduled);
  return true;
}

// The callback of the weak reference to a loop without readers: the loop
// is gone, and so is the port.
PyObject* port_forget(PyObject* self, PyObject*) {
  PortHolder& holder = payload<PortHolder>(self);
  if (holder.port && holder.pid == current_pid()) holder.port->detach();
  Py_RETURN_NONE;
}

PyMethodDef port_methods[] = {
    {"drain", port_drain, METH_NOARGS, nullptr},
    {"forget", port_forget, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The future's done-callback: aborts the work of a cancelled future.
struct HookHolder {
  std::shared_ptr<Call> call;
};

PyTypeObject* hook_type = nullptr;

PyObject* hook_call(PyObject* self, PyObject* args, PyObject*) {
  std::shared_ptr<Call> call = std::move(payload<HookHolder>(self).call);
  PyObject* future = PyTuple_GET_SIZE(args) > 0 ? PyTuple_GET_ITEM(args, 0) : nullptr;
  if (call && future != nullptr && truth(future, names()->cancelled)) call->cancelled();
  Py_RETURN_NONE;
}

bool make_types() {
  if (port_type != nullptr) return true;
  PyType_Slot port_slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(binding::no_constructor)},
      {Py_tp_dealloc, reinterpret_cast<void*>(port_dealloc)},
      {Py_tp_methods, port_methods},
      {0, nullptr},
  };
  PyType_Slot wake_slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(binding::no_constructor)},
      {Py_tp_dealloc, reinterpret_cast<void*>(wake_dealloc)},
      {Py_tp_call, reinterpret_cast<void*>(wake_call)},
      {0, nullptr},
  };
  PyType_Slot hook_slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(binding::no_constructor)},
      {Py_tp_dealloc, reinterpret_cast<void*>(binding::box_dealloc<HookHolder>)},
      {Py_tp_call, reinterpret_cast<void*>(hook_call)},
      {0, nullptr},
  };
  PyTypeObject* made_port =
      binding::make_type("yorvnativeclient._LoopPort", sizeof(Box<PortHolder>), port_slots);
  if (made_port == nullptr) return false;
  PyTypeObject* made_wake =
      binding::make_type("yorvnativeclient._LoopWake", sizeof(Box<WakeHolder>), wake_slots);
  if (made_wake == nullptr) return false;
  PyTypeObject* made_hook =
      binding::make_type("yorvnativeclient._DoneCallback", sizeof(Box<HookHolder>), hook_slots);
  if (made_hook == nullptr) return false;
  port_type = made_port;
  wake_type = made_wake;
  hook_type = made_hook;
  return true;
}

// ---- The process's ports and runtime ----

struct BridgeState {
  pid_t pid = current_pid();
  std::shared_ptr<platform::Runtime> runtime;
  std::vector<std::weak_ptr<Port>> ports;  // touched with the lock only
};

// Never destroyed: runtime threads may still post at exit.
BridgeState* state = new BridgeState();

// A forked child has none of its parent's runtime threads and none of its
// loops: it starts afresh and forgets what the parent made. The ports are
// kept as they are, never locked: a parent thread may have held one's
// mutex at the fork, and their calls and eventfds belong to the parent.
void forget_parent() {
  if (state->pid == current_pid()) return;
  abandon(state->runtime);
  for (auto& weak : state->ports) {
    if (auto port = weak.lock()) abandon(port);
  }
  state->ports.clear();
  state->pid = current_pid();
}

thread_local struct {
  PyObject* loop = nullptr;
  pid_t pid = 0;
  std::weak_ptr<Port> port;
} cached;

// The port of `loop`, made on first use; null with the error set.
std::shared_ptr<Port> port_for(PyObject* loop) {
  forget_parent();
  if (cached.loop == loop && cached.pid == state->pid) {
    if (auto port = cached.port.lock(); port && !port->is_dead()) return port;
  }
  // A live port answers for its loop: it dies with the loop's reader,
  // before that loop can go away and another take its address.
  std::erase_if(state->ports, [](const std::weak_ptr<Port>& weak) {
    auto port = weak.lock();
    return !port || port->is_dead();
  });
  for (auto& weak : state->ports) {
    if (auto port = weak.lock(); port && port->loop() == loop) {
      cached = {loop, state->pid, port};
      return port;
    }
  }
  if (!make_types()) return nullptr;
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) {
    PyErr_SetFromErrno(PyExc_OSError);
    return nullptr;
  }
  auto port = std::make_shared<Port>(loop, fd);
  nb::object holder = nb::steal(binding::box_new(port_type, PortHolder{port}));
  if (!holder) return nullptr;
  nb::object drain = nb::steal(PyObject_GetAttrString(holder.ptr(), "drain"));
  if (!drain) return nullptr;
  nb::object fd_object = nb::steal(PyLong_FromLong(fd));
  nb::object added = nb::steal(
      PyObject_CallMethodObjArgs(loop, names()->add_reader, fd_object.ptr(), drain.ptr(), nullptr));
  if (!added) {
    if (!PyErr_ExceptionMatches(PyExc_NotImplementedError)) return nullptr;
    PyErr_Clear();
    // No readers on this loop: it is woken with call_soon_threadsafe,
    // which needs the port for as long as the loop lives.
    nb::object forget = nb::steal(PyObject_GetAttrString(holder.ptr(), "forget"));
    if (!forget) return nullptr;
    PyObject* keeper = PyWeakref_NewRef(loop, forget.ptr());
    if (keeper != nullptr) {
      port->without_reader(keeper, nullptr);
    } else {
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) return nullptr;
      PyErr_Clear();
      port->without_reader(holder.release().ptr(), Py_NewRef(loop));
    }
  }
  state->ports.push_back(port);
  cached = {loop, state->pid, port};
  return port;
}

void settle(PyObject* future, PyObject* value, End end) {
  PyObject* done = nullptr;
  if (value != nullptr) {
    done = PyObject_CallMethodOneArg(future, names()->set_result, value);
    Py_DECREF(value);
  } else if (PyErr_Occurred()) {
    PyObject* type = nullptr;
    PyObject* exception = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &exception, &traceback);
    PyErr_NormalizeException(&type, &exception, &traceback);
    if (exception != nullptr && traceback != nullptr)
      PyException_SetTraceback(exception, traceback);
    done = exception != nullptr
               ? PyObject_CallMethodOneArg(future, names()->set_exception, exception)
               : nullptr;
    Py_XDECREF(type);
    Py_XDECREF(exception);
    Py_XDECREF(traceback);
  } else if (end == End::stop_async_iteration) {
    nb::object stop = nb::steal(PyObject_CallNoArgs(PyExc_StopAsyncIteration));
    if (stop) done = PyObject_CallMethodOneArg(future, names()->set_exception, stop.ptr());
  } else {
    done = PyObject_CallMethodOneArg(future, names()->set_result, Py_None);
  }
  if (done == nullptr) {
    PyErr_WriteUnraisable(future);
  } else {
    Py_DECREF(done);
  }
}

}  // namespace

// ---- Calls ----

void Call::finish(std::shared_ptr<Call> call, std::shared_ptr<void> keep) {
  call->keep_ = std::move(keep);
  call->finished_.store(true, std::memory_order_release);
  std::shared_ptr<Port> port = call->port_;
  port->post(std::move(call));
}

void Call::release() {
  Py_CLEAR(future_);
  Py_CLEAR(context_);
  Py_CLEAR(hook_);
  keep_.reset();
}

void Call::drop() {
  if (finished_.load(std::memory_order_acquire)) tell_unclaimed();
  release();
}

void Call::cancelled() {
  // Told now, before a task that awaited the future resumes and asks for
  // more of the same object; an outcome that comes later is told on its
  // delivery.
  if (finished_.load(std::memory_order_acquire)) tell_unclaimed();
  handle_.abort();
  // The outcome, whenever it comes, goes nowhere.
  Py_CLEAR(future_);
  Py_CLEAR(context_);
  Py_CLEAR(hook_);
}

namespace {

asio::awaitable<void> fill_off_loop(std::shared_ptr<Call> call, std::shared_ptr<void> keep) {
  detail::Finisher finisher(call, std::move(keep));
  call->fill();
  co_return;
}

}  // namespace

void Call::deliver(const std::shared_ptr<Call>& call) {
  Call& self = *call;
  if (self.future_ != nullptr && !self.filled_ && !self.fault_ && self.prepare()) {
    self.filled_ = true;
    if (std::shared_ptr<platform::Runtime> work = runtime()) {
      // Back through the port once filled; a cancel meanwhile aborts
      // nothing (fill has no await) and the call is then released.
      self.handle_ = work->spawn(fill_off_loop(call, std::move(self.keep_)));
      return;
    }
    PyErr_Clear();
    self.fill();
  }
  self.deliver_now();
}

void Call::deliver_now() {
  if (future_ != nullptr && !truth(future_, names()->done)) {
    // The hook only serves a cancel: taken off, it costs the loop no
    // callback of its own once the result is set.
    if (hook_ != nullptr) {
      PyObject* removed = PyObject_CallMethodOneArg(future_, names()->remove_done_callback, hook_);
      if (removed == nullptr) PyErr_Clear();
      Py_XDECREF(removed);
    }
    const bool entered = context_ != nullptr && PyContext_Enter(context_) == 0;
    if (context_ != nullptr && !entered) PyErr_Clear();
    PyObject* value = nullptr;
    if (fault_) {
      PyErr_Format(PyExc_RuntimeError, "yorvnativeclient: the work failed: %s", fault_->c_str());
    } else {
      value = outcome_value();
    }
    settle(future_, value, end_);
    if (entered && PyContext_Exit(context_) != 0) PyErr_Clear();
  } else {
    tell_unclaimed();
  }
  release();
}

void Call::tell_unclaimed() {
  if (fault_ || std::exchange(unclaimed_told_, true)) return;
  unclaimed();
}

PyObject* error_value(const yorv_sdk::YorvError& error) {
  return raise_error(map_yorv_error(error));
}

nb::object running_loop() {
  Names* looked_up = names();
  if (looked_up == nullptr) return {};
  return nb::steal(PyObject_CallNoArgs(looked_up->get_running_loop));
}

std::shared_ptr<platform::Runtime> runtime() {
  forget_parent();
  if (state->runtime) return state->runtime;
  platform::RuntimeOptions options;
  options.name = "yorv-aio";
  auto made = platform::Runtime::create(options);
  if (!made) {
    PyErr_Format(PyExc_RuntimeError, "yorvnativeclient: cannot start the runtime of awaitables: %s",
                 made.error().message.c_str());
    return nullptr;
  }
  (*made)->stop_at_exit();
  state->runtime = std::move(*made);
  return state->runtime;
}

PyObject* resolved(const nb::object& loop, PyObject* value, End end) {
  clear_graveyard();
  if (value == nullptr && PyErr_Occurred()) return nullptr;
  nb::object future = nb::steal(PyObject_CallMethodNoArgs(loop.ptr(), names()->create_future));
  if (!future) {
    Py_XDECREF(value);
    return nullptr;
  }
  settle(future.ptr(), value, end);
  return future.release().ptr();
}

PyObject* start(std::shared_ptr<Call> call, const nb::object& loop,
                platform::JoinHandle<void> (*spawn)(std::shared_ptr<Call>, void*), void* work) {
  clear_graveyard();
  if (!make_types() || !runtime()) return nullptr;
  std::shared_ptr<Port> port = port_for(loop.ptr());
  if (!port) return nullptr;
  nb::object future = nb::steal(PyObject_CallMethodNoArgs(loop.ptr(), names()->create_future));
  if (!future) return nullptr;
  nb::object context = nb::steal(PyContext_CopyCurrent());
  if (!context) return nullptr;
  nb::object hook = nb::steal(binding::box_new(hook_type, HookHolder{call}));
  if (!hook) return nullptr;
  PyObject* arguments[] = {future.ptr(), hook.ptr(), context.ptr()};
  PyObject* added =
      PyObject_VectorcallMethod(names()->add_done_callback, arguments, 2, names()->context_kwname);
  if (added == nullptr) return nullptr;
  Py_DECREF(added);
  call->future_ = Py_NewRef(future.ptr());
  call->context_ = context.release().ptr();
  call->hook_ = hook.release().ptr();
  call->port_ = std::move(port);
  call->handle_ = spawn(call, work);
  return future.release().ptr();
}

}  // namespace yorvnativeclient::bridge
