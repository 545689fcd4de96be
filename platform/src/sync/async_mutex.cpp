/*
 * Implements a coroutine mutex whose lock belongs to a movable Guard and not to a thread.
 * try_lock() takes a free lock at once; lock() tries that first and otherwise parks in a queue.
 * Releasing a guard passes ownership to the oldest waiter, or frees the lock when nobody waits.
 */
#include "platform/sync/async_mutex.h"

#include <mutex>

#include "platform/sync/detail/wait_list.h"

namespace platform {

struct AsyncMutex::State : std::enable_shared_from_this<AsyncMutex::State> {
  std::mutex mutex;
  bool locked = false;
  detail::WaitList<Guard> waiters;

  Guard make_guard() { return Guard(shared_from_this()); }

  void unlock() {
    std::lock_guard lock(mutex);
    if (waiters.empty()) {
      locked = false;
      return;
    }
    // Hand the lock straight to the oldest waiter: no barging.
    auto node = waiters.pop_front();
    // locked stays true through the handoff, so a try_lock() in between still fails.
    detail::complete(*node, make_guard());
  }
};

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

void AsyncMutex::Guard::unlock() noexcept {
  // Moving state_ out empties the guard, so a second unlock does nothing.
  if (auto state = std::move(state_)) state->unlock();
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(state_->mutex);
  if (state_->locked) return std::nullopt;
  state_->locked = true;
  return state_->make_guard();
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  if (auto guard = try_lock()) co_return std::move(*guard);
  co_return co_await detail::park(
      state_, &State::waiters, detail::NoPayload{},
      [](State& s, detail::NoPayload&) -> std::optional<Guard> {
        // Checked again, since the lock may have changed hands after try_lock() refused.
        if (s.locked) return std::nullopt;
        s.locked = true;
        return s.make_guard();
      },
      [](State&) {});
}

bool AsyncMutex::is_locked() const {
  std::lock_guard lock(state_->mutex);
  return state_->locked;
}

std::size_t AsyncMutex::waiter_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

}  // namespace platform
