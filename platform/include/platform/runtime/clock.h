#pragma once
// A monotonic clock and a timer behind one interface, for code driven by
// time (pacing, back-off): production passes the real ones, tests a clock
// that moves only when someone waits on it.
#include <chrono>
#include <memory>

#include "platform/runtime/async.h"
#include "platform/text/time.h"

namespace platform {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonotonicTime now() = 0;
  // Waits on the runtime the caller runs on (cancellable).
  virtual asio::awaitable<void> sleep(std::chrono::milliseconds duration) = 0;
};

// The monotonic clock and the runtime's timer; one instance, never
// destroyed (transfers on runtime threads may read it while the process
// exits).
std::shared_ptr<Clock> monotonic_clock();

}  // namespace platform
