#include "call/held_object.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "call/wait.h"

namespace yorvnativeclient {
namespace {

// Never destroyed: runtime threads may let go of references while the
// process exits.
std::mutex& released_mutex = *new std::mutex();
std::vector<PyObject*>& released = *new std::vector<PyObject*>();
// Whether `released` holds any; read without the lock by the cheap check.
std::atomic<bool> released_waiting{false};
// Whether a pending call that drops them is queued; under released_mutex.
bool drop_queued = false;

int drop_pending(void*) {
  {
    std::lock_guard lock(released_mutex);
    drop_queued = false;
  }
  drop_released_references();
  return 0;
}

// Set, under released_mutex, by the exit hook before finalisation begins.
bool releases_stopped = false;

// Whether this thread holds the interpreter lock. PyGILState_Check cannot
// tell: once the process has made a sub-interpreter it answers yes on
// every thread for good, and a runtime thread would then change reference
// counts without the lock. A thread the interpreter does not know has no
// thread state of its own; one that released the lock is not the holder.
bool holds_interpreter_lock() {
  PyThreadState* mine = PyGILState_GetThisThreadState();
#if PY_VERSION_HEX >= 0x030D0000
  return mine != nullptr && mine == PyThreadState_GetUnchecked();
#else
  return mine != nullptr && mine == _PyThreadState_UncheckedGet();
#endif
}

void let_go(PyObject* object) {
  // While the interpreter ends, nothing of Python may be touched: the
  // reference is left as it is.
  if (interpreter_exiting()) return;
  if (holds_interpreter_lock()) {
    Py_DECREF(object);
    return;
  }
  // Checked and scheduled under the lock the exit hook takes: no pending
  // call is being added while the interpreter finalises (which frees what
  // adding one uses).
  std::lock_guard lock(released_mutex);
  if (releases_stopped) return;
  released.push_back(object);
  released_waiting.store(true);
  // A full queue of pending calls refuses this one: the next release tries
  // again, and the module's own calls drop what waits meanwhile.
  if (!drop_queued) drop_queued = Py_AddPendingCall(drop_pending, nullptr) == 0;
}

// The deleter of held_reference's owners; by its type held_object knows
// them from any other.
struct LetGo {
  void operator()(const void* held) const {
    let_go(static_cast<PyObject*>(const_cast<void*>(held)));
  }
};

}  // namespace

std::shared_ptr<const void> held_reference(PyObject* object) {
  Py_INCREF(object);
  return std::shared_ptr<const void>(object, LetGo{});
}

PyObject* held_object(const std::shared_ptr<const void>& owner) {
  if (!owner || std::get_deleter<LetGo>(owner) == nullptr) return nullptr;
  return static_cast<PyObject*>(const_cast<void*>(owner.get()));
}

void stop_releasing_references() {
  std::lock_guard lock(released_mutex);
  releases_stopped = true;
}

void drop_released_references() {
  if (!released_waiting.load(std::memory_order_relaxed)) return;
  std::vector<PyObject*> taken;
  {
    std::lock_guard lock(released_mutex);
    taken.swap(released);
    // Cleared under the lock: a release after the swap sets it again.
    released_waiting.store(false);
  }
  for (PyObject* object : taken) Py_DECREF(object);
}

}  // namespace yorvnativeclient
