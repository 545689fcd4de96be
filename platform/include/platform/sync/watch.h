#pragma once
// A watched value: the sender replaces it, receivers read the latest value
// and wait for the next change. Changes are versioned; a receiver sees a
// change once, however many values were sent meanwhile.
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/runtime/async.h"
#include "platform/sync/notify.h"

namespace platform {

template <class T>
class WatchReceiver;

namespace detail {
template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}
  mutable std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool closed = false;
  Notify changed;
};
}  // namespace detail

template <class T>
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}
  WatchSender(WatchSender&&) noexcept = default;
  // The replaced sender is gone, as if dropped: its receivers are told.
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  // Closing wakes every receiver; their changed() then reports false.
  ~WatchSender() { close(); }

  void send(T value) {
    modify([&](T& current) { current = std::move(value); });
  }
  template <class F>
  void modify(F&& f) {
    {
      std::lock_guard lock(state_->mutex);
      f(state_->value);
      ++state_->version;
    }
    state_->changed.notify_waiters();
  }
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  WatchReceiver<T> subscribe() const;
  // Receivers parked in changed() now; for diagnostics and tests.
  std::size_t waiting_receivers() const { return state_->changed.waiter_count(); }
  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed) return;
      state_->closed = true;
    }
    state_->changed.notify_waiters();
  }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
class WatchReceiver {
 public:
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
      : state_(std::move(state)), seen_(seen) {}

  // The latest value, without marking it seen.
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  // The latest value, marked seen.
  T borrow_and_update() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }
  bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return state_->version != seen_;
  }
  // Waits for a value newer than the last one seen and marks it seen; false
  // when the sender is gone and no unseen value is left.
  asio::awaitable<bool> changed() {
    for (;;) {
      auto notified = state_->changed.notified();
      {
        std::lock_guard lock(state_->mutex);
        if (state_->version != seen_) {
          seen_ = state_->version;
          co_return true;
        }
        if (state_->closed) co_return false;
      }
      co_await notified.wait();
    }
  }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_;
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  std::lock_guard lock(state_->mutex);
  return WatchReceiver<T>(state_, state_->version);
}

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(state), WatchReceiver<T>(state, 0)};
}

}  // namespace platform
