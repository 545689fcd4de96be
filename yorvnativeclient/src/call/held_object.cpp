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
std::atomic<bool> released_waiting{false};

int drop_pending(void*) {
  drop_released_references();
  return 0;
}

// Set, under released_mutex, by the exit hook before finalisation begins.
bool releases_stopped = false;

void let_go(PyObject* object) {
  // While the interpreter ends, nothing of Python may be touched: the
  // reference is left as it is.
  if (interpreter_exiting()) return;
  if (PyGILState_Check() != 0) {
    Py_DECREF(object);
    return;
  }
  // Checked and scheduled under the lock the exit hook takes: no pending
  // call is being added while the interpreter finalises (which frees what
  // adding one uses).
  std::lock_guard lock(released_mutex);
  if (releases_stopped) return;
  released.push_back(object);
  if (!released_waiting.exchange(true)) Py_AddPendingCall(drop_pending, nullptr);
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
    // Cleared under the lock: a release after the swap schedules again.
    released_waiting.store(false);
  }
  for (PyObject* object : taken) Py_DECREF(object);
}

}  // namespace yorvnativeclient
