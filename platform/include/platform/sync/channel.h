#pragma once
// Multi-producer multi-consumer channels for coroutines, bounded or not.
//
// - send waits while a bounded channel is full; a send into a closed
//   channel hands the value back.
// - receive yields buffered values even after close, then nothing.
// - close can be repeated; the first one wakes every waiting sender and
//   receiver. The channel also closes when the last Sender or the last
//   Receiver handle is destroyed.
// - Values are handed over under the channel's lock: a value taken from the
//   buffer or from a parked sender is delivered to exactly one receiver.
#include <cstddef>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/runtime/async.h"
#include "platform/sync/detail/wait_list.h"

namespace platform {

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

template <class T>
struct ChannelState {
  using ReceiveList = WaitList<std::optional<T>>;
  // Parked senders carry their value; they complete with nothing on
  // success, or with the value handed back when the channel closed.
  using SendList = WaitList<std::optional<T>, std::optional<T>>;

  std::mutex mutex;
  std::deque<T> buffer;
  std::size_t capacity;
  bool closed = false;
  std::size_t senders = 0;
  std::size_t receivers = 0;
  ReceiveList receive_waiters;
  SendList send_waiters;

  explicit ChannelState(std::size_t cap) : capacity(cap) {}

  bool full() const noexcept { return buffer.size() >= capacity; }

  // Under the lock. True when the value was delivered or buffered; false
  // (value untouched) when the channel is full or closed.
  bool offer_locked(std::optional<T>& value) {
    if (closed) return false;
    if (!receive_waiters.empty()) {
      auto node = receive_waiters.pop_front();
      complete(*node, std::move(value));
      value.reset();
      return true;
    }
    if (full() || !send_waiters.empty()) return false;
    buffer.push_back(std::move(*value));
    value.reset();
    return true;
  }

  // Under the lock: the next buffered value, admitting a parked sender
  // into the freed room.
  std::optional<T> take_locked() {
    if (buffer.empty()) return std::nullopt;
    std::optional<T> value(std::move(buffer.front()));
    buffer.pop_front();
    while (!send_waiters.empty() && !full()) {
      auto node = send_waiters.pop_front();
      buffer.push_back(std::move(*node->payload));
      node->payload.reset();
      complete(*node, std::optional<T>{});
    }
    return value;
  }

  void close() {
    std::lock_guard lock(mutex);
    if (closed) return;
    closed = true;
    for (auto& node : receive_waiters.take_all()) complete(*node, std::optional<T>{});
    for (auto& node : send_waiters.take_all()) complete(*node, std::move(node->payload));
  }
};

}  // namespace detail

inline constexpr std::size_t kUnboundedChannel = std::numeric_limits<std::size_t>::max();

template <class T>
class Sender {
 public:
  using State = detail::ChannelState<T>;

  struct TrySendError {
    T value;
    bool closed;  // false: the channel is full
  };

  Sender() = default;
  explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) { add_ref(); }
  Sender(const Sender& other) : state_(other.state_) { add_ref(); }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { drop_ref(); }

  explicit operator bool() const noexcept { return state_ != nullptr; }

  // Waits for room; hands the value back when the channel is closed.
  asio::awaitable<std::expected<void, T>> send(T value) {
    std::optional<T> pending(std::move(value));
    {
      std::lock_guard lock(state_->mutex);
      if (state_->offer_locked(pending)) co_return std::expected<void, T>{};
      if (state_->closed) co_return std::unexpected(std::move(*pending));
    }
    std::optional<T> handed_back = co_await detail::park(
        state_, &State::send_waiters, std::move(pending),
        [](State& s, std::optional<T>& payload) -> std::optional<std::optional<T>> {
          if (s.offer_locked(payload)) return std::optional<std::optional<T>>(std::optional<T>{});
          if (s.closed) return std::optional<std::optional<T>>(std::move(payload));
          return std::nullopt;
        },
        [](State&) {});
    if (handed_back) co_return std::unexpected(std::move(*handed_back));
    co_return std::expected<void, T>{};
  }

  std::expected<void, TrySendError> try_send(T value) {
    std::optional<T> pending(std::move(value));
    std::lock_guard lock(state_->mutex);
    if (state_->offer_locked(pending)) return {};
    return std::unexpected(TrySendError{std::move(*pending), state_->closed});
  }

  void close() { state_->close(); }
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }
  // Sends parked for room now; for diagnostics and tests.
  std::size_t waiting_senders() const {
    std::lock_guard lock(state_->mutex);
    return state_->send_waiters.size();
  }

 private:
  void add_ref() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void drop_ref() {
    if (!state_) return;
    bool last;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->close();
  }
  std::shared_ptr<State> state_;
};

template <class T>
class Receiver {
 public:
  using State = detail::ChannelState<T>;

  Receiver() = default;
  explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) { add_ref(); }
  Receiver(const Receiver& other) : state_(other.state_) { add_ref(); }
  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
  Receiver& operator=(Receiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Receiver() { drop_ref(); }

  explicit operator bool() const noexcept { return state_ != nullptr; }

  // The next value; nothing once the channel is closed and drained.
  asio::awaitable<std::optional<T>> receive() {
    {
      std::lock_guard lock(state_->mutex);
      if (auto value = state_->take_locked()) co_return value;
      if (state_->closed) co_return std::nullopt;
    }
    co_return co_await detail::park(
        state_, &State::receive_waiters, detail::NoPayload{},
        [](State& s, detail::NoPayload&) -> std::optional<std::optional<T>> {
          if (auto value = s.take_locked()) return std::optional<std::optional<T>>(std::move(value));
          if (s.closed) return std::optional<std::optional<T>>(std::optional<T>{});
          return std::nullopt;
        },
        [](State&) {});
  }

  // A value when one is buffered now.
  std::optional<T> try_receive() {
    std::lock_guard lock(state_->mutex);
    return state_->take_locked();
  }

  void close() { state_->close(); }
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }
  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->buffer.size();
  }
  // Receives parked for a value now; for diagnostics and tests.
  std::size_t waiting_receivers() const {
    std::lock_guard lock(state_->mutex);
    return state_->receive_waiters.size();
  }

 private:
  void add_ref() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
  }
  void drop_ref() {
    if (!state_) return;
    bool last;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->receivers == 0;
    }
    if (last) state_->close();
  }
  std::shared_ptr<State> state_;
};

// A channel holding at most `capacity` values (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> make_unbounded_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>(kUnboundedChannel);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace platform
