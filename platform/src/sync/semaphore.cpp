/*
 * Counts permits for coroutines: a caller takes some, waits in a queue when too few are free, and
 * gives them back when its Permit is released. Permits and semaphore share one State, whose mutex
 * guards the count, the closed flag and the queue. Returned permits go through give_back, which
 * serves waiters from the head, so a large request at the front holds back smaller ones behind it.
 */
#include "platform/sync/semaphore.h"

#include <mutex>

#include "platform/sync/detail/wait_list.h"

namespace platform {

struct Semaphore::State : std::enable_shared_from_this<Semaphore::State> {
  std::mutex mutex;
  std::size_t permits = 0;
  bool closed = false;
  // Payload: the number of permits asked for. An empty permit means closed.
  detail::WaitList<Permit, std::size_t> waiters;

  // The permit shares ownership of the state, so giving back still works after the Semaphore
  // object is gone.
  Permit make_permit(std::size_t count) { return Permit(shared_from_this(), count); }

  // Under the lock: serves the queue in order while the head fits.
  void grant_locked() {
    while (!waiters.empty() && waiters.front().payload <= permits) {
      auto node = waiters.pop_front();
      permits -= node->payload;
      detail::complete(*node, make_permit(node->payload));
    }
  }

  void give_back(std::size_t count) {
    std::lock_guard lock(mutex);
    permits += count;
    grant_locked();
  }
};

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    // Return the permits held so far before taking over the new ones, or they would be lost.
    release();
    state_ = std::move(other.state_);
    count_ = other.count_;
    other.count_ = 0;
  }
  return *this;
}

void Semaphore::Permit::release() noexcept {
  if (auto state = std::move(state_)) {
    if (count_ > 0) state->give_back(count_);
  }
  count_ = 0;
}

void Semaphore::Permit::forget() noexcept {
  // Drops the state without give_back, so these permits leave the semaphore for good.
  state_.reset();
  count_ = 0;
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<State>()) {
  state_->permits = permits;
}

std::optional<Semaphore::Permit> Semaphore::try_acquire(std::size_t count) {
  std::lock_guard lock(state_->mutex);
  // Free permits are refused while others wait, so a newcomer cannot overtake the queue.
  if (state_->closed || !state_->waiters.empty() || state_->permits < count) return std::nullopt;
  state_->permits -= count;
  return state_->make_permit(count);
}

asio::awaitable<Result<Semaphore::Permit>> Semaphore::acquire(std::size_t count) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) co_return make_error(Errc::closed, "semaphore is closed");
    if (state_->waiters.empty() && state_->permits >= count) {
      state_->permits -= count;
      co_return state_->make_permit(count);
    }
  }
  // The lock was dropped after the first check, so the first callback tests again before queueing;
  // otherwise a release or close in between could be missed.
  Permit permit = co_await detail::park(
      state_, &State::waiters, count,
      [](State& s, std::size_t& wanted) -> std::optional<Permit> {
        if (s.closed) return Permit();
        if (s.waiters.empty() && s.permits >= wanted) {
          s.permits -= wanted;
          return s.make_permit(wanted);
        }
        return std::nullopt;
      },
      // A cancelled head may have held smaller requests back.
      [](State& s) { s.grant_locked(); });
  if (!permit) co_return make_error(Errc::closed, "semaphore is closed");
  co_return std::move(permit);
}

void Semaphore::add_permits(std::size_t count) { state_->give_back(count); }

std::size_t Semaphore::available_permits() const {
  std::lock_guard lock(state_->mutex);
  return state_->permits;
}

std::size_t Semaphore::waiter_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

void Semaphore::close() {
  std::lock_guard lock(state_->mutex);
  if (state_->closed) return;
  state_->closed = true;
  for (auto& node : state_->waiters.take_all()) detail::complete(*node, Permit());
}

bool Semaphore::is_closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

}  // namespace platform
