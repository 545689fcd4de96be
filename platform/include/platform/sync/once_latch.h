#pragma once
// A latch that is set once and wakes every waiter, present and future.
#include <cstddef>
#include <memory>

#include "platform/runtime/async.h"

namespace platform {

class OnceLatch {
 public:
  OnceLatch();
  OnceLatch(const OnceLatch&) = delete;
  OnceLatch& operator=(const OnceLatch&) = delete;

  // Sets the latch and wakes all waiters; true for the call that set it.
  bool set();
  bool is_set() const noexcept;
  // Tasks parked waiting now; for diagnostics and tests.
  std::size_t waiter_count() const;
  // Completes at once when set, else when set() is called (cancellable).
  asio::awaitable<void> wait() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform
