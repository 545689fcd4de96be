#include "platform/log/record.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>

namespace platform::log {

std::int64_t now_unix_nanos() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::uint64_t current_thread_id() noexcept {
  // One system call per thread, then a thread-local read.
  thread_local const auto id = static_cast<std::uint64_t>(::syscall(SYS_gettid));
  return id;
}

}  // namespace platform::log
