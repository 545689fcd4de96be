#pragma once
// FIFO-fair mutex for coroutines: unlock hands the lock to the oldest waiter.
#include <memory>
#include <optional>

#include "platform/runtime/async.h"

namespace platform {

class AsyncMutex {
 public:
  struct State;

  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }
    bool owns_lock() const noexcept { return state_ != nullptr; }
    void unlock() noexcept;

   private:
    friend struct State;
    explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  asio::awaitable<Guard> lock();
  std::optional<Guard> try_lock();
  bool is_locked() const;
  // Tasks parked waiting now; for diagnostics and tests.
  std::size_t waiter_count() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform
