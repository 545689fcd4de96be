#pragma once
// A set of spawned tasks that can be joined in completion order.
// Destroying the set aborts the tasks still in it.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/runtime/async.h"
#include "platform/sync/notify.h"
#include "platform/runtime/runtime.h"

namespace platform {

template <class T>
class JoinSet {
 public:
  explicit JoinSet(std::shared_ptr<Runtime> runtime)
      : runtime_(std::move(runtime)), shared_(std::make_shared<Shared>()) {}
  JoinSet(const JoinSet&) = delete;
  JoinSet& operator=(const JoinSet&) = delete;
  ~JoinSet() { abort_all(); }

  void spawn(asio::awaitable<T> task) {
    std::uint64_t id = next_id_++;
    handles_.emplace(id, runtime_->spawn(watched(std::move(task), shared_, id)));
  }

  std::size_t size() const noexcept { return handles_.size(); }
  bool empty() const noexcept { return handles_.empty(); }

  // The result of the next task to finish; nothing when the set is empty.
  // Cancelled, it leaves every task and result in the set.
  asio::awaitable<std::optional<Result<T>>> join_next() {
    for (;;) {
      if (handles_.empty()) co_return std::nullopt;
      auto notified = shared_->notify.notified();
      std::optional<std::uint64_t> id;
      {
        std::lock_guard lock(shared_->mutex);
        if (!shared_->finished.empty()) {
          id = shared_->finished.front();
          shared_->finished.pop_front();
        }
      }
      if (id) {
        auto it = handles_.find(*id);
        if (it == handles_.end()) continue;
        JoinHandle<T> handle = std::move(it->second);
        handles_.erase(it);
        // A task reports its end before its result is handed over: a join
        // cancelled in between puts the task back, first in line.
        std::optional<Result<T>> result;
        try {
          result.emplace(co_await handle.join());
        } catch (...) {
          handles_.emplace(*id, std::move(handle));
          {
            std::lock_guard lock(shared_->mutex);
            shared_->finished.push_front(*id);
          }
          shared_->notify.notify_waiters();
          throw;
        }
        co_return result;
      }
      co_await notified.wait();
    }
  }

  void abort_all() {
    for (auto& [id, handle] : handles_) handle.abort();
  }
  // Aborts every task and forgets them.
  void clear() {
    abort_all();
    handles_.clear();
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::deque<std::uint64_t> finished;
    Notify notify;
  };

  // Reports the task's end, however it ends.
  struct FinishReport {
    std::shared_ptr<Shared> shared;
    std::uint64_t id;
    ~FinishReport() {
      {
        std::lock_guard lock(shared->mutex);
        shared->finished.push_back(id);
      }
      shared->notify.notify_waiters();
    }
  };

  static asio::awaitable<T> watched(asio::awaitable<T> task, std::shared_ptr<Shared> shared,
                                    std::uint64_t id) {
    FinishReport report{std::move(shared), id};
    co_return co_await std::move(task);
  }

  std::shared_ptr<Runtime> runtime_;
  std::shared_ptr<Shared> shared_;
  std::map<std::uint64_t, JoinHandle<T>> handles_;
  std::uint64_t next_id_ = 0;
};

}  // namespace platform
