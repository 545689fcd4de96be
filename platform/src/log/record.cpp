#include "platform/log/record.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>

#include "platform/runtime/per_process.h"

namespace platform::log {

std::int64_t now_unix_nanos() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::uint64_t current_thread_id() noexcept {
  // One system call per thread, then thread-local reads; again in a forked
  // child, whose thread has an id of its own.
  thread_local std::uint64_t id = 0;
  thread_local std::uint64_t generation = 0;
  const std::uint64_t now = fork_generation();
  if (id == 0 || generation != now) {
    id = static_cast<std::uint64_t>(::syscall(SYS_gettid));
    generation = now;
  }
  return id;
}

}  // namespace platform::log
