#include "platform/runtime/per_process.h"

#include <pthread.h>

namespace platform {
namespace {

std::atomic<std::uint64_t> forks{0};

void count_fork_in_child() { forks.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

std::uint64_t fork_generation() noexcept {
  // Registered before the first value is made, so before any fork that
  // could leave one behind.
  static const bool registered = pthread_atfork(nullptr, nullptr, count_fork_in_child) == 0;
  (void)registered;
  return forks.load(std::memory_order_relaxed);
}

}  // namespace platform
