#pragma once
// Read-write lock for coroutines, served in arrival order: a waiting writer
// holds back readers that arrive after it, so writers never starve.
#include <memory>
#include <optional>

#include "platform/runtime/async.h"

namespace platform {

class AsyncRwLock {
 public:
  struct State;

  class ReadGuard;
  class WriteGuard;

  AsyncRwLock();
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  asio::awaitable<ReadGuard> read();
  asio::awaitable<WriteGuard> write();
  std::optional<ReadGuard> try_read();
  std::optional<WriteGuard> try_write();
  // Tasks parked waiting now, readers and writers; for diagnostics and tests.
  std::size_t waiter_count() const;

 private:
  std::shared_ptr<State> state_;
};

// A held grant of the lock: shared (read) or exclusive (write).
class RwGrant {
 public:
  RwGrant() = default;
  RwGrant(std::shared_ptr<AsyncRwLock::State> state, bool exclusive)
      : state_(std::move(state)), exclusive_(exclusive) {}
  RwGrant(RwGrant&& other) noexcept
      : state_(std::move(other.state_)), exclusive_(other.exclusive_) {}
  RwGrant& operator=(RwGrant&& other) noexcept;
  RwGrant(const RwGrant&) = delete;
  RwGrant& operator=(const RwGrant&) = delete;
  ~RwGrant() { release(); }
  bool held() const noexcept { return state_ != nullptr; }
  void release() noexcept;

 private:
  std::shared_ptr<AsyncRwLock::State> state_;
  bool exclusive_ = false;
};

class AsyncRwLock::ReadGuard {
 public:
  ReadGuard() = default;
  explicit ReadGuard(RwGrant grant) : grant_(std::move(grant)) {}
  bool owns_lock() const noexcept { return grant_.held(); }
  void unlock() noexcept { grant_.release(); }

 private:
  RwGrant grant_;
};

class AsyncRwLock::WriteGuard {
 public:
  WriteGuard() = default;
  explicit WriteGuard(RwGrant grant) : grant_(std::move(grant)) {}
  bool owns_lock() const noexcept { return grant_.held(); }
  void unlock() noexcept { grant_.release(); }

 private:
  RwGrant grant_;
};

}  // namespace platform
