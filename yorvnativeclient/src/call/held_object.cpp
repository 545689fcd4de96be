#include "call/held_object.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "call/wait.h"
#include "platform/runtime/per_process.h"

namespace yorvnativeclient {
namespace {

// References let go of on threads without the interpreter lock, waiting to
// be dropped under it.
struct ReleaseQueue {
  std::mutex mutex;
  std::vector<PyObject*> released;
  // Whether a pending call that drops them is queued.
  bool drop_queued = false;
  // Set by the exit hook before finalisation begins.
  bool releases_stopped = false;
};

// Never destroyed: runtime threads may let go of references while the
// process exits. A forked child has a queue of its own: a runtime thread
// of the parent may have held this one's lock at the fork, and what it
// holds is the parent's to drop.
ReleaseQueue& release_queue() {
  static platform::PerProcess<ReleaseQueue*> queue([] { return new ReleaseQueue; });
  return *queue.get();
}

// Whether any reference waits; read without the lock by the cheap check.
std::atomic<bool> released_waiting{false};

int drop_pending(void*) {
  {
    ReleaseQueue& queue = release_queue();
    std::lock_guard lock(queue.mutex);
    queue.drop_queued = false;
  }
  drop_released_references();
  return 0;
}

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
  ReleaseQueue& queue = release_queue();
  std::lock_guard lock(queue.mutex);
  if (queue.releases_stopped) return;
  queue.released.push_back(object);
  released_waiting.store(true);
  // A full queue of pending calls refuses this one: the next release tries
  // again, and the module's own calls drop what waits meanwhile.
  if (!queue.drop_queued) queue.drop_queued = Py_AddPendingCall(drop_pending, nullptr) == 0;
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

bool schedule_unless_exiting(int (*call)(void*), void* argument) {
  ReleaseQueue& queue = release_queue();
  std::lock_guard lock(queue.mutex);
  return !queue.releases_stopped && Py_AddPendingCall(call, argument) == 0;
}

void stop_releasing_references() {
  ReleaseQueue& queue = release_queue();
  std::lock_guard lock(queue.mutex);
  queue.releases_stopped = true;
}

void drop_released_references() {
  if (!released_waiting.load(std::memory_order_relaxed)) return;
  std::vector<PyObject*> taken;
  {
    ReleaseQueue& queue = release_queue();
    std::lock_guard lock(queue.mutex);
    taken.swap(queue.released);
    // Cleared under the lock: a release after the swap sets it again.
    released_waiting.store(false);
  }
  for (PyObject* object : taken) Py_DECREF(object);
}

}  // namespace yorvnativeclient
