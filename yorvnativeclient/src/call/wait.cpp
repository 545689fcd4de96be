#include "call/wait.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "call/held_object.h"
#include "yorvnativeclient_core/common/error.h"

namespace yorvnativeclient {
namespace {

unsigned long main_thread_id = 0;

// Python 3.11 ends a thread that takes the interpreter lock back once
// finalisation has begun (pthread_exit, unwinding through frames that
// cannot be unwound: the process aborts). Checking for finalisation first
// leaves a window, so the exit is marked before finalisation begins, and
// every thread already past that check takes the lock and goes on before
// the marking returns. Threads that come back later park instead.
std::atomic<bool> exiting{false};
std::atomic<int> relocking{0};

// A forked child has only the thread that forked, which held the lock: the
// threads counted in `relocking` stayed in the parent, and the child's exit
// must not wait for them. That thread is the child's main thread, whichever
// thread of the parent it was: it handles the child's signals and runs its
// exit.
void forget_parent_threads() {
  relocking.store(0);
  main_thread_id = PyThread_get_thread_ident();
}

void mark_exit(PyObject*) {
  exiting.store(true);
  stop_releasing_references();
  if (relocking.load() > 0) {
    Py_BEGIN_ALLOW_THREADS;
    while (relocking.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Py_END_ALLOW_THREADS;
  }
}

// atexit runs its handlers newest first: a handler run at the exit would
// come before those registered ahead of the import, which may still wait
// for threads that call the module. atexit lets go of its handlers only
// once it ran them all, just before finalisation begins, so the exit is
// marked then, when this empty handler releases the capsule it holds.
PyObject* at_exit(PyObject*, PyObject*) { Py_RETURN_NONE; }

PyMethodDef at_exit_def = {"_at_exit", at_exit, METH_NOARGS, nullptr};

[[noreturn]] void park() {
  for (;;) pause();
}

constexpr auto kSignalCheckPeriod = std::chrono::milliseconds(100);

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

}  // namespace

void remember_main_thread() {
  // The interpreter's main thread, which need not be the importing one.
  main_thread_id = PyThread_get_thread_ident();
  PyObject* threading = PyImport_ImportModule("threading");
  PyObject* thread =
      threading != nullptr ? PyObject_CallMethod(threading, "main_thread", nullptr) : nullptr;
  PyObject* ident = thread != nullptr ? PyObject_GetAttrString(thread, "ident") : nullptr;
  if (ident != nullptr && PyLong_Check(ident)) main_thread_id = PyLong_AsUnsignedLong(ident);
  Py_XDECREF(ident);
  Py_XDECREF(thread);
  Py_XDECREF(threading);
  PyErr_Clear();
  // Once per process, however many interpreters import the module.
  [[maybe_unused]] static const bool fork_hooked =
      pthread_atfork(nullptr, nullptr, forget_parent_threads) == 0;
  PyObject* atexit = PyImport_ImportModule("atexit");
  PyObject* marker = PyCapsule_New(&at_exit_def, "yorvnativeclient._exit_marker", mark_exit);
  PyObject* hook = marker != nullptr ? PyCFunction_New(&at_exit_def, marker) : nullptr;
  PyObject* registered = atexit != nullptr && hook != nullptr
                             ? PyObject_CallMethod(atexit, "register", "O", hook)
                             : nullptr;
  Py_XDECREF(registered);
  Py_XDECREF(hook);
  Py_XDECREF(marker);
  Py_XDECREF(atexit);
  PyErr_Clear();
}

void Unlocked::relock() {
  if (state_ == nullptr) return;
  // The finalising thread is the main thread; any other thread that came
  // back from the runtime once the exit began waits here for the exit.
  if (PyThread_get_thread_ident() != main_thread_id) {
    relocking.fetch_add(1);
    if (exiting.load() || interpreter_finalizing()) {
      relocking.fetch_sub(1);
      park();
    }
    PyEval_RestoreThread(state_);
    relocking.fetch_sub(1);
  } else {
    PyEval_RestoreThread(state_);
  }
  state_ = nullptr;
}

ForeignLock::ForeignLock() {
  relocking.fetch_add(1);
  if (exiting.load() || interpreter_finalizing()) {
    relocking.fetch_sub(1);
    return;
  }
  state_ = PyGILState_Ensure();
  held_ = true;
}

ForeignLock::~ForeignLock() {
  if (!held_) return;
  PyGILState_Release(state_);
  relocking.fetch_sub(1);
}

bool interpreter_exiting() { return exiting.load() || interpreter_finalizing(); }

int Unlocked::check_signals() {
  relock();
  const int outcome = PyErr_CheckSignals();
  state_ = PyEval_SaveThread();
  return outcome;
}

namespace detail {

std::size_t worker_of_this_thread(platform::Runtime& runtime) {
  // Per thread and runtime; a thread calling into another runtime takes a
  // worker of that one.
  thread_local const platform::Runtime* owner = nullptr;
  thread_local std::size_t worker = 0;
  if (owner != &runtime) {
    owner = &runtime;
    worker = runtime.pick_worker();
  }
  return worker;
}

yorv_sdk::YorvError refusal(const char* message) {
  return yorvnativeclient_core::common::new_yorv_error(message);
}

bool wait_cell(WaitCell& cell, const std::function<void()>& start,
               const std::function<bool()>& finished, const std::function<void()>& then) {
  Unlocked unlocked;
  start();
  std::unique_lock lock(cell.mutex);
  while (!cell.done) {
    if (cell.done_cv.wait_for(lock, kSignalCheckPeriod, [&cell] { return cell.done; })) break;
    // A task the runtime destroyed before it could post never will.
    if (finished()) {
      if (!cell.done) return true;
      break;
    }
    if (PyThread_get_thread_ident() != main_thread_id) continue;
    lock.unlock();
    if (unlocked.check_signals() != 0) return false;
    lock.lock();
  }
  lock.unlock();
  if (then) then();
  return true;
}

}  // namespace detail
}  // namespace yorvnativeclient
