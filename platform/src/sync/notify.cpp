/*
 * Lets coroutines wait for a signal sent either to one of them or to all those registered at that
 * moment. notified() registers in arrival order before any waiting begins, so a signal sent
 * between registration and wait() is kept in the registration and not lost. With nobody
 * registered, notify_one() stores a permit for the next notified(). The state's mutex guards the
 * list, the permit and the flags and handlers of the registrations. Dropping a Notified unlists it
 * and passes on an unused notify_one().
 */
#include "platform/sync/notify.h"

#include <list>
#include <mutex>
#include <optional>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/runtime/detail/parked_waiters.h"
#include "platform/sync/detail/wait_list.h"

namespace platform {

namespace {
struct Unit {};
using Handler = asio::any_completion_handler<void(boost::system::error_code, Unit)>;
}  // namespace

struct Notify::Registration final : detail::ParkedWaiter {
  bool queued = false;         // in the state's list, waiting for a signal
  bool notified = false;       // a signal arrived
  bool by_one = false;         // ... from notify_one (or a stored permit)
  bool consumed = false;       // a wait completed with it
  Handler handler;             // set while a wait is parked
  asio::any_io_executor executor;
  // Meaningful only while queued is true; release() erases through it without searching the list.
  std::list<std::shared_ptr<Registration>>::iterator position;
  // Weak, because the state's list owns the registrations and a strong pointer back would form a
  // cycle.
  std::weak_ptr<State> owner;

  void reclaim() noexcept override;
};

struct Notify::State {
  std::mutex mutex;
  // A flag and not a count: three notify_one() calls with nobody registered still let just one
  // later notified() start out signalled.
  bool permit = false;
  std::list<std::shared_ptr<Registration>> registrations;

  // Under the lock: marks `r` signalled and wakes its parked wait, if any.
  void signal_locked(Registration& r, bool by_one) {
    r.notified = true;
    r.by_one = by_one;
    // With no handler parked, the flags alone carry the signal, and the next wait() or on_signal()
    // finds it and completes without parking.
    if (r.handler) {
      r.consumed = true;
      detail::post_completion(r.executor, std::move(r.handler), boost::system::error_code{},
                              Unit{});
      r.handler = nullptr;
      r.executor = asio::any_io_executor();  // a strand must not outlive its context
      r.leave_registry();
    }
  }

  void notify_one_locked() {
    if (registrations.empty()) {
      permit = true;
      return;
    }
    auto r = std::move(registrations.front());
    registrations.pop_front();
    r->queued = false;
    signal_locked(*r, true);
  }
};

void Notify::Registration::reclaim() noexcept {
  // Destroyed last, once the state's lock is released. The registration
  // itself stays listed: its Notified, in the destroyed coroutine, drops it.
  Handler doomed;
  // The state may already be gone; then there is no mutex to take and only the registry entry to
  // drop.
  if (auto state = owner.lock()) {
    std::lock_guard lock(state->mutex);
    if (handler) detail::assign_handler(doomed, std::move(handler));
    handler = nullptr;
    executor = asio::any_io_executor();
    leave_registry();
  } else {
    leave_registry();
  }
}

Notify::Notify() : state_(std::make_shared<State>()) {}

void Notify::notify_one() {
  std::lock_guard lock(state_->mutex);
  state_->notify_one_locked();
}

void Notify::notify_waiters() {
  std::lock_guard lock(state_->mutex);
  auto all = std::move(state_->registrations);
  state_->registrations.clear();
  for (auto& r : all) {
    // Must be cleared, as release() would otherwise erase through a position that is no longer in
    // the state's list.
    r->queued = false;
    state_->signal_locked(*r, false);
  }
}

Notify::Notified Notify::notified() const {
  auto registration = std::make_shared<Registration>();
  registration->owner = state_;
  std::lock_guard lock(state_->mutex);
  // A stored permit is spent here, and the registration starts out signalled without entering the
  // list.
  if (state_->permit) {
    state_->permit = false;
    registration->notified = true;
    registration->by_one = true;
  } else {
    registration->queued = true;
    registration->position =
        state_->registrations.insert(state_->registrations.end(), registration);
  }
  return Notified(state_, std::move(registration));
}

std::size_t Notify::waiter_count() const {
  std::lock_guard lock(state_->mutex);
  std::size_t parked = 0;
  for (const auto& registration : state_->registrations) {
    // Registrations that have not parked yet, or whose wait was cancelled, are listed but not
    // counted.
    if (registration->handler) ++parked;
  }
  return parked;
}

asio::awaitable<void> Notify::wait() const {
  // This local Notified drops the registration on exit, also when a cancelled wait throws.
  auto registration = notified();
  co_await registration.wait();
}

Notify::Notified::Notified(std::shared_ptr<State> state, std::shared_ptr<Registration> registration)
    : state_(std::move(state)), registration_(std::move(registration)) {}

Notify::Notified::Notified(Notified&& other) noexcept
    : state_(std::move(other.state_)), registration_(std::move(other.registration_)) {}

Notify::Notified& Notify::Notified::operator=(Notified&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    registration_ = std::move(other.registration_);
  }
  return *this;
}

Notify::Notified::~Notified() { release(); }

void Notify::Notified::release() noexcept {
  if (!registration_) return;
  // Destroying a handler can destroy a coroutine whose own Notified locks this same mutex, hence
  // the order.
  Handler parked;  // destroyed once the lock is released
  {
    std::lock_guard lock(state_->mutex);
    auto& r = *registration_;
    // Example: A and B are registered, notify_one() picks A, and A is dropped before it waits. The
    // signal then goes to B, or becomes the permit if B is not there.
    if (r.queued) {
      state_->registrations.erase(r.position);
      r.queued = false;
    } else if (r.notified && r.by_one && !r.consumed) {
      // Pass an unused notify_one on, so that it is not lost.
      state_->notify_one_locked();
    }
    if (r.handler) {
      detail::assign_handler(parked, std::move(r.handler));
      r.handler = nullptr;
      r.executor = asio::any_io_executor();
      r.leave_registry();
    }
  }
  registration_.reset();
  state_.reset();
}

bool Notify::Notified::is_notified() const {
  std::lock_guard lock(state_->mutex);
  return registration_->notified;
}

void Notify::Notified::on_signal(const asio::any_io_executor& executor,
                                 asio::any_completion_handler<void()> wake) {
  Handler handler([wake = std::move(wake)](boost::system::error_code, Unit) mutable {
    std::move(wake)();
  });
  Handler replaced;  // destroyed once the lock is released
  std::lock_guard lock(state_->mutex);
  auto& r = *registration_;
  if (r.notified) {
    r.consumed = true;
    detail::post_completion(executor, std::move(handler), boost::system::error_code{}, Unit{});
    return;
  }
  // A registration holds one handler: a second on_signal() discards the earlier wake without
  // calling it.
  if (r.handler) {
    detail::assign_handler(replaced, std::move(r.handler));
    r.leave_registry();
  }
  detail::assign_handler(r.handler, std::move(handler));
  r.executor = executor;
  r.enter_registry(executor);
}

asio::awaitable<void> Notify::Notified::wait() {
  auto executor = co_await asio::this_coro::executor;
  auto state = state_;
  auto registration = registration_;
  {
    std::lock_guard lock(state->mutex);
    if (registration->notified) {
      registration->consumed = true;
      co_return;
    }
  }
  auto initiation = [&](auto handler) {
    std::lock_guard lock(state->mutex);
    // A signal can arrive between the check above and this lock; parking now would wait for one
    // already delivered.
    if (registration->notified) {
      registration->consumed = true;
      detail::post_completion(executor, std::move(handler), boost::system::error_code{}, Unit{});
      return;
    }
    // Fetched before the handler is moved from on the next line.
    auto slot = asio::get_associated_cancellation_slot(handler);
    detail::assign_handler(registration->handler, Handler(std::move(handler)));
    registration->executor = executor;
    registration->enter_registry(executor);
    if (slot.is_connected()) {
      // Weak pointers, so that a slot left assigned after the wait does not prolong the life of
      // either object.
      slot.assign([weak_state = std::weak_ptr<State>(state),
                   weak_registration = std::weak_ptr<Registration>(registration)](
                      asio::cancellation_type_t) {
        auto s = weak_state.lock();
        auto r = weak_registration.lock();
        if (!s || !r) return;
        std::lock_guard lock(s->mutex);
        if (!r->handler) return;  // already woken: the wake-up wins
        // Only the wait ends here: the registration stays listed and can still be signalled until
        // its Notified is released.
        detail::post_completion(r->executor, std::move(r->handler),
                                asio::error::operation_aborted, Unit{});
        r->handler = nullptr;
        r->executor = asio::any_io_executor();
        r->leave_registry();
      });
    }
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                void(boost::system::error_code, Unit)>(initiation,
                                                                        asio::use_awaitable);
}

}  // namespace platform
