#pragma once
// References to Python objects held by core work, which any thread may let
// go of. A thread that holds the interpreter lock drops the reference at
// once; any other (a runtime thread must never wait for the lock) leaves it
// to be dropped by the next thread that holds the lock: the interpreter's
// next pending call, or the next call that drops them itself.
#include <Python.h>

#include <memory>

namespace yorvnativeclient {

// A new reference to `object` that lasts as long as the returned owner.
// Call with the lock held.
std::shared_ptr<const void> held_reference(PyObject* object);

// The object `owner` holds, when held_reference made it; nullptr for any
// other owner.
PyObject* held_object(const std::shared_ptr<const void>& owner);

// From the exit hook, before finalisation begins: references let go of by
// other threads from now on are left as they are.
void stop_releasing_references();

// Any thread: adds `call` to the interpreter's pending calls unless the
// exit hook ran, checked under the lock that hook takes (adding one while
// the interpreter finalises uses what it frees); whether it was added.
bool schedule_unless_exiting(int (*call)(void*), void* argument);

// Drops the references other threads have let go of. Call with the lock
// held; cheap when there are none.
void drop_released_references();

}  // namespace yorvnativeclient
