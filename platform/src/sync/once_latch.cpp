/*
 * Provides a one-way event for coroutines: the first set() raises the flag and completes the
 * parked waiters, and later calls return false. wait() returns at once if the flag is up and parks
 * otherwise. Nothing here lowers the flag again.
 */
#include "platform/sync/once_latch.h"

#include <atomic>
#include <mutex>

#include "platform/sync/detail/wait_list.h"

namespace platform {

struct Unit {};

struct OnceLatch::State {
  std::mutex mutex;
  std::atomic<bool> set{false};
  detail::WaitList<Unit> waiters;
};

OnceLatch::OnceLatch() : state_(std::make_shared<State>()) {}

bool OnceLatch::set() {
  std::lock_guard lock(state_->mutex);
  if (state_->set.load(std::memory_order_relaxed)) return false;
  // Pairs with the acquire load in is_set(), so a caller that sees true without the mutex also
  // sees what was written before set().
  state_->set.store(true, std::memory_order_release);
  for (auto& node : state_->waiters.take_all()) detail::complete(*node, Unit{});
  return true;
}

bool OnceLatch::is_set() const noexcept { return state_->set.load(std::memory_order_acquire); }

std::size_t OnceLatch::waiter_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

asio::awaitable<void> OnceLatch::wait() const {
  if (is_set()) co_return;
  co_await detail::park(
      state_, &State::waiters, detail::NoPayload{},
      [](State& s, detail::NoPayload&) -> std::optional<Unit> {
        // Tested again, because set() may have emptied the queue since the check above.
        if (s.set.load(std::memory_order_relaxed)) return Unit{};
        return std::nullopt;
      },
      [](State&) {});
}

}  // namespace platform
