/*
 * Caches the process id in an atomic, which a fork handler refreshes in the child.
 */
#include "call/fork.h"

#include <pthread.h>

#include <atomic>

namespace yorvnativeclient {
namespace {

std::atomic<pid_t> known_pid{0};

void learn_pid() { known_pid.store(getpid(), std::memory_order_relaxed); }

}  // namespace

pid_t current_pid() {
  const pid_t known = known_pid.load(std::memory_order_relaxed);
  if (known != 0) return known;
  [[maybe_unused]] static const bool registered = [] {
    pthread_atfork(nullptr, nullptr, learn_pid);
    return true;
  }();
  // Stored only after registering: a fork between the two would otherwise leave the child its
  // parent's id.
  learn_pid();
  return known_pid.load(std::memory_order_relaxed);
}

}  // namespace yorvnativeclient
