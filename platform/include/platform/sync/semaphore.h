#pragma once
// Counting semaphore for coroutines with owned permits.
//
// Waiters are served in arrival order: a large request at the head holds
// back smaller ones behind it. A permit returns its count when destroyed
// unless forgotten. close() fails every waiter and every later acquire.
#include <cstddef>
#include <memory>
#include <optional>

#include "platform/runtime/async.h"
#include "platform/base/error.h"

namespace platform {

class Semaphore {
 public:
  struct State;

  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept : state_(std::move(other.state_)), count_(other.count_) {
      other.count_ = 0;
    }
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

    std::size_t count() const noexcept { return count_; }
    explicit operator bool() const noexcept { return state_ != nullptr; }
    // Returns the permits now.
    void release() noexcept;
    // Keeps the permits out of the semaphore for good.
    void forget() noexcept;

   private:
    friend struct State;
    Permit(std::shared_ptr<State> state, std::size_t count)
        : state_(std::move(state)), count_(count) {}
    std::shared_ptr<State> state_;
    std::size_t count_ = 0;
  };

  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Errc::closed once the semaphore is closed.
  asio::awaitable<Result<Permit>> acquire(std::size_t count = 1);
  // Nothing when the permits are not free at once, the queue is not empty
  // or the semaphore is closed.
  std::optional<Permit> try_acquire(std::size_t count = 1);
  void add_permits(std::size_t count);
  std::size_t available_permits() const;
  // Tasks parked waiting now; for diagnostics and tests.
  std::size_t waiter_count() const;
  void close();
  bool is_closed() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform
