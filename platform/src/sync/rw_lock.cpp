/*
 * Implements a reader-writer lock for coroutines, with many readers or one writer, served in
 * arrival order. Both modes are held through an RwGrant, which remembers its mode so that
 * releasing it undoes the right part of the state. Callers first try without suspending, then park
 * in a single queue shared by readers and writers. A release then grants waiters from the head of
 * that queue for as long as the state allows.
 */
#include "platform/sync/rw_lock.h"

#include <mutex>

#include "platform/sync/detail/wait_list.h"

namespace platform {

struct AsyncRwLock::State : std::enable_shared_from_this<AsyncRwLock::State> {
  std::mutex mutex;
  std::size_t readers = 0;
  bool writer = false;
  // Payload: true for a writer.
  detail::WaitList<RwGrant, bool> waiters;

  bool can_read() const noexcept { return !writer; }
  bool can_write() const noexcept { return !writer && readers == 0; }

  // Under the lock: grants the waiters at the head of the queue, in order.
  void grant_locked() {
    while (!waiters.empty()) {
      bool exclusive = waiters.front().payload;
      // The first waiter that cannot be served stops the loop, even if later ones could be. With
      // R, R, W, R queued on a free lock, the two leading readers are granted, readers becomes 2,
      // and W holds back the last R.
      if (exclusive ? !can_write() : !can_read()) return;
      auto node = waiters.pop_front();
      if (exclusive) {
        writer = true;
      } else {
        ++readers;
      }
      detail::complete(*node, RwGrant(shared_from_this(), exclusive));
      if (exclusive) return;
    }
  }

  void release(bool exclusive) {
    std::lock_guard lock(mutex);
    if (exclusive) {
      writer = false;
    } else {
      // With 2 readers, the first release leaves 1 and a writer at the head keeps waiting; the
      // second reaches 0 and lets it in.
      --readers;
    }
    grant_locked();
  }

  asio::awaitable<RwGrant> acquire(bool exclusive) {
    return detail::park(
        shared_from_this(), &State::waiters, exclusive,
        [](State& s, bool& wants_write) -> std::optional<RwGrant> {
          if (!s.waiters.empty()) return std::nullopt;
          if (wants_write ? !s.can_write() : !s.can_read()) return std::nullopt;
          if (wants_write) {
            s.writer = true;
          } else {
            ++s.readers;
          }
          return RwGrant(s.shared_from_this(), wants_write);
        },
        // A cancelled writer at the head may have held readers back.
        [](State& s) { s.grant_locked(); });
  }

  std::optional<RwGrant> try_acquire(bool exclusive) {
    std::lock_guard lock(mutex);
    // Newcomers do not overtake the queue, so a steady stream of readers cannot starve a waiting
    // writer.
    if (!waiters.empty()) return std::nullopt;
    if (exclusive ? !can_write() : !can_read()) return std::nullopt;
    if (exclusive) {
      writer = true;
    } else {
      ++readers;
    }
    return RwGrant(shared_from_this(), exclusive);
  }
};

RwGrant& RwGrant::operator=(RwGrant&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    exclusive_ = other.exclusive_;
  }
  return *this;
}

void RwGrant::release() noexcept {
  // state_ is emptied first, so a repeated release cannot decrement readers twice.
  if (auto state = std::move(state_)) state->release(exclusive_);
}

AsyncRwLock::AsyncRwLock() : state_(std::make_shared<State>()) {}

asio::awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
  if (auto grant = state_->try_acquire(false)) co_return ReadGuard(std::move(*grant));
  co_return ReadGuard(co_await state_->acquire(false));
}

asio::awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
  if (auto grant = state_->try_acquire(true)) co_return WriteGuard(std::move(*grant));
  co_return WriteGuard(co_await state_->acquire(true));
}

std::optional<AsyncRwLock::ReadGuard> AsyncRwLock::try_read() {
  if (auto grant = state_->try_acquire(false)) return ReadGuard(std::move(*grant));
  return std::nullopt;
}

std::optional<AsyncRwLock::WriteGuard> AsyncRwLock::try_write() {
  if (auto grant = state_->try_acquire(true)) return WriteGuard(std::move(*grant));
  return std::nullopt;
}

std::size_t AsyncRwLock::waiter_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

}  // namespace platform
