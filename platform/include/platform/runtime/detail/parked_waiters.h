#pragma once
// The waiters parked on the coroutine primitives, per execution context.
//
// A parked waiter's completion handler owns the waiting coroutine, and the
// coroutine often owns the primitive that holds the waiter: a cycle that no
// completion will ever break once the context that would run it is gone.
// Every context has a registry of its parked waiters. When the context is
// destroyed (its threads stopped), the registry unlinks each waiter still
// parked and destroys its handler without running it, as the context does
// with the handlers left in its queues. Waiters of other contexts stay.
// A runtime's workers each have a context: it shuts them all down before
// it destroys any (see Runtime), so a waiter that unwinding hands a lock
// to on another worker is still reclaimed.
//
// The registry shuts down before the context's strands do. A destroyed
// handler unwinds its coroutine through the coroutine's strand (Asio posts
// that), and an unwinding coroutine may release a lock: by then no waiter
// of the context may be left parked, or the lock would be handed to it
// through a strand that destroys what is posted to it at once, under the
// lock being released.
#include <array>
#include <cstddef>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>

#include "platform/runtime/async.h"

namespace platform::detail {

class ParkedWaiters;

// A completion handler parked in a primitive, under the primitive's mutex.
class ParkedWaiter : public std::enable_shared_from_this<ParkedWaiter> {
 public:
  ParkedWaiter() = default;
  ParkedWaiter(const ParkedWaiter&) = delete;
  ParkedWaiter& operator=(const ParkedWaiter&) = delete;
  virtual ~ParkedWaiter();

  // Joins the registry of the context `executor` runs on. Under the
  // primitive's lock, once the handler is parked.
  void enter_registry(const asio::any_io_executor& executor);
  // Leaves it (a no-op when not registered). Under the primitive's lock,
  // after the handler was posted or taken: a completion posted before
  // leaving cannot meet the context's strands already shut down.
  void leave_registry() noexcept;

 private:
  friend class ParkedWaiters;
  // Called by the dying context with no lock held: when still parked,
  // unlinks the waiter under the primitive's lock and destroys its handler
  // after releasing it (the handler's coroutine may re-enter primitives).
  // Leaves the registry in every case.
  virtual void reclaim() noexcept = 0;

  ParkedWaiters* registry_ = nullptr;  // guarded by the primitive's lock
  // Guarded by the registry's shard lock.
  ParkedWaiter* previous_ = nullptr;
  ParkedWaiter* next_ = nullptr;
  bool linked_ = false;
};

class ParkedWaiters final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit ParkedWaiters(asio::execution_context& context);
  ~ParkedWaiters() override;

  // The registry of the context `executor` runs on.
  static ParkedWaiters& of(const asio::any_io_executor& executor);
  // Makes of() a thread-local look-up on the calling thread for executors
  // of `context`. Only for threads that end before `context` is destroyed.
  static void bind_thread(asio::execution_context& context);

 private:
  friend class ParkedWaiter;

  // Sharded so that tasks parking on many threads do not share one lock.
  struct alignas(64) Shard {
    std::mutex mutex;
    ParkedWaiter* first = nullptr;
    bool closed = false;
  };
  static constexpr std::size_t kShards = 16;

  Shard& shard_of(const ParkedWaiter& waiter) noexcept;
  // False once the context is shutting down.
  bool add(ParkedWaiter& waiter);
  void remove(ParkedWaiter& waiter) noexcept;
  void shutdown() override;

  std::array<Shard, kShards> shards_;
};

}  // namespace platform::detail
