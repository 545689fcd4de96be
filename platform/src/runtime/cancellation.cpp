/*
 * Implements cancellation that happens once and is seen in three ways: by polling a flag, by
 * awaiting a latch or through callbacks. Copies of a token share one State. A child token is a
 * separate State that its parent cancels through an ordinary callback, so cancelling the child
 * leaves the parent untouched.
 */
#include "platform/runtime/cancellation.h"

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "platform/sync/once_latch.h"

namespace platform {

struct CancellationToken::State {
  std::mutex mutex;
  std::atomic<bool> cancelled{false};
  // Starts at 1 because id 0 marks an empty Registration.
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  OnceLatch latch;
  // Keeps this token registered with its parent while it lives.
  Registration parent_registration;

  void cancel() {
    std::map<std::uint64_t, std::function<void()>> to_run;
    {
      std::lock_guard lock(mutex);
      if (cancelled.load(std::memory_order_relaxed)) return;
      cancelled.store(true, std::memory_order_release);
      // Taken out under the lock but run after it is released, so a callback may use this token or
      // reset a Registration without deadlock. From here on, a reset no longer holds back its
      // callback.
      to_run.swap(callbacks);
    }
    latch.set();
    for (auto& [id, callback] : to_run) callback();
  }
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const { state_->cancel(); }

bool CancellationToken::is_cancelled() const noexcept {
  return state_->cancelled.load(std::memory_order_acquire);
}

asio::awaitable<void> CancellationToken::cancelled() const {
  // Held in the coroutine frame, so the latch outlives the token while this waits.
  auto state = state_;
  co_await state->latch.wait();
}

CancellationToken::Registration CancellationToken::on_cancel(std::function<void()> callback) const {
  {
    std::lock_guard lock(state_->mutex);
    // cancel() sets the flag and takes the callbacks under this same mutex, so a callback is
    // either in the map in time or run below, never lost.
    if (!state_->cancelled.load(std::memory_order_relaxed)) {
      std::uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(callback));
      return Registration(state_, id);
    }
  }
  callback();
  return Registration();
}

CancellationToken CancellationToken::child() const {
  auto child_state = std::make_shared<State>();
  // Weak, so that a long-lived parent does not keep abandoned children alive. If the parent is
  // already cancelled, on_cancel runs the callback at once and the child starts out cancelled.
  std::weak_ptr<State> weak_child = child_state;
  child_state->parent_registration = on_cancel([weak_child] {
    if (auto child = weak_child.lock()) child->cancel();
  });
  return CancellationToken(std::move(child_state));
}

CancellationToken::Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
  // With id 0, the moved-from object's destructor does not unregister the callback.
  other.id_ = 0;
}

CancellationToken::Registration& CancellationToken::Registration::operator=(
    Registration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

CancellationToken::Registration::~Registration() { reset(); }

void CancellationToken::Registration::reset() noexcept {
  if (id_ == 0) return;
  if (auto state = state_.lock()) {
    std::lock_guard lock(state->mutex);
    state->callbacks.erase(id_);
  }
  state_.reset();
  id_ = 0;
}

}  // namespace platform
