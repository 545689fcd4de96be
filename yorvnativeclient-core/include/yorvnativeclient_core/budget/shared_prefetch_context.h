#pragma once
// The client-wide budget of extra prefetch tasks: a read stream that wants
// more tasks than its own limit takes slots from here and gives them back
// when it no longer needs them. Lock-free; shared by every read stream of
// one client.
#include <atomic>
#include <cstdint>
#include <memory>

namespace yorvnativeclient_core::yorv_client {

class SharedPrefetchContext {
 public:
  // A budget of `limit` slots; a limit of 0 or less refuses every request.
  explicit SharedPrefetchContext(std::int64_t limit) noexcept : limit_(limit) {}
  static std::shared_ptr<SharedPrefetchContext> create(std::int64_t limit);

  SharedPrefetchContext(const SharedPrefetchContext&) = delete;
  SharedPrefetchContext& operator=(const SharedPrefetchContext&) = delete;

  // Takes one slot when one is free. Concurrent takers can never push the
  // count past the limit.
  bool try_steal_shared_prefetch_task() noexcept;
  // Gives back one slot taken by try_steal_shared_prefetch_task.
  void release_shared_prefetch_task() noexcept { used_.fetch_sub(1); }

  std::int64_t used() const noexcept { return used_.load(); }
  std::int64_t limit() const noexcept { return limit_; }

 private:
  std::atomic<std::int64_t> used_{0};
  const std::int64_t limit_;
};

}  // namespace yorvnativeclient_core::yorv_client
