#pragma once
// Objects that cross a fork(): a process forked from one that built a core
// client or opened a stream inherits their memory but none of their
// runtime's threads. Such a core must never be used, destroyed or joined in
// the child, so the child lets go of it without running its destructor.
#include <unistd.h>

#include <memory>
#include <utility>

namespace yorvnativeclient {

// The id of the calling process: asked of the system once per process (a
// forked child asks again), since every call of every method checks it.
pid_t current_pid();

// Forgets `held` without destroying what it points to: its threads exist
// only in the parent, and joining them here would never return.
template <class T>
void abandon(std::shared_ptr<T>& held) {
  if (held) new std::shared_ptr<T>(std::move(held));
  held.reset();
}

}  // namespace yorvnativeclient
