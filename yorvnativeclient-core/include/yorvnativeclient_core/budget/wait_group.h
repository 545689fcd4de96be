#pragma once
// A count of outstanding tasks with a wake-up when it falls to zero.
//
//   auto group = WaitGroup::create();
//   for (...) { group->add(); spawn(task(..., group)); }  // task calls done() once
//   co_await group->wait();
//
// Reusable: the count may go up and down any number of times.
#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "platform/runtime/async.h"
#include "platform/sync/notify.h"

namespace yorvnativeclient_core::common {

class WaitGroup {
 public:
  WaitGroup() = default;
  static std::shared_ptr<WaitGroup> create();

  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  // Before each task is started.
  void add() noexcept;
  // Once when that task ends, whatever its outcome. More done() than add()
  // is a programming error that ends the process.
  void done() noexcept;
  // Returns once the count is 0 (at once when it already is).
  asio::awaitable<void> wait() const;

  std::int64_t count() const noexcept { return count_.load(); }
  // Waits parked now; for diagnostics and tests.
  std::size_t waiter_count() const { return notify_.waiter_count(); }

 private:
  platform::Notify notify_;
  std::atomic<std::int64_t> count_{0};
};

// One done() of a wait group, given when the guard is destroyed, however
// the task that owns it ends. As a parameter of a task's coroutine it
// counts down even for a task destroyed before it first ran. A moved-from
// guard gives nothing.
class CountDown {
 public:
  explicit CountDown(std::shared_ptr<WaitGroup> group) noexcept : group_(std::move(group)) {}
  CountDown(CountDown&& other) noexcept = default;
  CountDown& operator=(CountDown&&) = delete;
  ~CountDown() {
    if (group_) group_->done();
  }

 private:
  std::shared_ptr<WaitGroup> group_;
};

}  // namespace yorvnativeclient_core::common
