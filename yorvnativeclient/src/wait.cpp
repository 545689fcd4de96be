#include "wait.h"

#include <unistd.h>

#include "yorvnativeclient_core/common/error.h"

namespace yorvnativeclient {
namespace {

unsigned long main_thread_id = 0;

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
}

void Unlocked::relock() {
  if (state_ == nullptr) return;
  // The finalising thread is the main thread; any other thread that came
  // back from the runtime after teardown began waits here for the exit.
  while (interpreter_finalizing() && PyThread_get_thread_ident() != main_thread_id) pause();
  PyEval_RestoreThread(state_);
  state_ = nullptr;
}

int Unlocked::check_signals() {
  relock();
  const int outcome = PyErr_CheckSignals();
  state_ = PyEval_SaveThread();
  return outcome;
}

namespace detail {

yorv_sdk::YorvError refusal(const char* message) {
  return yorvnativeclient_core::common::new_yorv_error(message);
}

bool wait_cell(WaitCell& cell, const std::function<bool()>& finished,
               const std::function<void()>& then) {
  Unlocked unlocked;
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
