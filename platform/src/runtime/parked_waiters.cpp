#include "platform/runtime/detail/parked_waiters.h"

#include <cstdint>
#include <thread>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>

namespace platform::detail {

namespace {
// The registry of the context the calling thread serves, if bound.
thread_local ParkedWaiters* tls_bound = nullptr;
}  // namespace

asio::execution_context::id ParkedWaiters::id;

ParkedWaiter::~ParkedWaiter() { leave_registry(); }

void ParkedWaiter::enter_registry(const asio::any_io_executor& executor) {
  ParkedWaiters& registry = ParkedWaiters::of(executor);
  // Refused only while the context is being destroyed, when none of its
  // coroutines runs: nothing parks then.
  if (registry.add(*this)) registry_ = &registry;
}

void ParkedWaiter::leave_registry() noexcept {
  if (ParkedWaiters* registry = registry_) {
    registry_ = nullptr;
    registry->remove(*this);
  }
}

ParkedWaiters::ParkedWaiters(asio::execution_context& context)
    : asio::execution_context::service(context) {
  // Services shut down in the reverse order of their creation: creating the
  // strand service first makes it shut down after this registry (see the
  // header).
  asio::use_service<asio::detail::strand_executor_service>(context);
}

ParkedWaiters::~ParkedWaiters() = default;

ParkedWaiters& ParkedWaiters::of(const asio::any_io_executor& executor) {
  asio::execution_context& context = asio::query(executor, asio::execution::context);
  if (tls_bound != nullptr && &tls_bound->context() == &context) return *tls_bound;
  return asio::use_service<ParkedWaiters>(context);
}

void ParkedWaiters::bind_thread(asio::execution_context& context) {
  tls_bound = &asio::use_service<ParkedWaiters>(context);
}

ParkedWaiters::Shard& ParkedWaiters::shard_of(const ParkedWaiter& waiter) noexcept {
  auto address = reinterpret_cast<std::uintptr_t>(&waiter);
  return shards_[((address >> 6) ^ (address >> 12)) % kShards];
}

bool ParkedWaiters::add(ParkedWaiter& waiter) {
  Shard& shard = shard_of(waiter);
  std::lock_guard lock(shard.mutex);
  if (shard.closed) return false;
  waiter.previous_ = nullptr;
  waiter.next_ = shard.first;
  if (shard.first != nullptr) shard.first->previous_ = &waiter;
  shard.first = &waiter;
  waiter.linked_ = true;
  return true;
}

void ParkedWaiters::remove(ParkedWaiter& waiter) noexcept {
  Shard& shard = shard_of(waiter);
  std::lock_guard lock(shard.mutex);
  if (!waiter.linked_) return;
  if (waiter.previous_ != nullptr) {
    waiter.previous_->next_ = waiter.next_;
  } else {
    shard.first = waiter.next_;
  }
  if (waiter.next_ != nullptr) waiter.next_->previous_ = waiter.previous_;
  waiter.previous_ = nullptr;
  waiter.next_ = nullptr;
  waiter.linked_ = false;
}

void ParkedWaiters::shutdown() {
  // The context's threads have stopped: no coroutine of it runs, so none
  // parks. Destroying a handler may release what other waiters wait for;
  // those leave on their own. Loop until none is left.
  for (Shard& shard : shards_) {
    for (;;) {
      std::shared_ptr<ParkedWaiter> waiter;
      {
        std::lock_guard lock(shard.mutex);
        if (shard.first == nullptr) {
          shard.closed = true;
          break;
        }
        waiter = shard.first->weak_from_this().lock();
      }
      if (waiter) {
        waiter->reclaim();
      } else {
        // Being destroyed on another thread: it leaves in its destructor.
        std::this_thread::yield();
      }
    }
  }
}

}  // namespace platform::detail
