#pragma once
// How many file descriptors this process holds open, for tests that bound
// what the code under test keeps open.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <system_error>

#include "platform/runtime/async.h"
#include "platform/runtime/runtime.h"

namespace yorv_test {

// The entries of /proc/self/fd, less the one the listing itself opens.
inline std::size_t open_descriptors() {
  std::size_t count = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end;
       it.increment(error)) {
    ++count;
  }
  return count > 0 ? count - 1 : 0;
}

// A worker opens its reactor's descriptors at its first timer or socket, and
// keeps them: waits on a timer on every worker, so that a count taken after
// does not charge them to what runs first.
inline void open_every_reactor(platform::Runtime& runtime) {
  for (std::size_t worker = 0; worker < runtime.worker_threads(); ++worker) {
    (void)runtime.spawn_on(worker, platform::sleep(std::chrono::milliseconds(1))).join_blocking();
  }
}

}  // namespace yorv_test
