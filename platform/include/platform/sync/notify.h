#pragma once
// Task notification.
//
// notify_one() wakes the oldest registration or, when nobody is registered,
// stores one permit that the next registration takes. notify_waiters() wakes
// every current registration and stores nothing.
//
// A registration (Notified) is made before the condition is tested and
// awaited afterwards, so a signal sent between the test and the wait is
// never lost:
//
//   auto notified = notify.notified();
//   if (!condition()) co_await notified.wait();
//
// Waiting for the first of several registrations works with Asio's
// awaitable operators, co_await (a.wait() || b.wait()), for signals sent
// by notify_waiters(): a notify_one() that the losing side took before the
// group settled is gone with it, never passed on to another waiter. Where
// a notify_one() may be sent, wait on one registration at a time.
#include <cstddef>
#include <memory>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>

#include "platform/runtime/async.h"

namespace platform {

class Notify {
 public:
  class Notified;

  Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();
  void notify_waiters();
  // Registers now; the registration sees every later signal.
  Notified notified() const;
  // Shorthand for notified().wait().
  asio::awaitable<void> wait() const;
  // Registrations whose wait is parked now; for diagnostics and tests.
  std::size_t waiter_count() const;

  struct State;
  struct Registration;

 private:
  std::shared_ptr<State> state_;
};

class Notify::Notified {
 public:
  Notified(Notified&&) noexcept;
  Notified& operator=(Notified&&) noexcept;
  Notified(const Notified&) = delete;
  Notified& operator=(const Notified&) = delete;
  // Unregisters. A notify_one() this registration received but never
  // consumed passes on to the next registration, so it is not lost.
  ~Notified();

  // Completes at once when signalled since registration (cancellable).
  // A registration is consumed by its first completed wait.
  asio::awaitable<void> wait();
  // In place of a wait: runs `wake` on `executor` once signalled since
  // registration (posted at once when it was), for a race against other
  // work that needs no coroutine of its own and no exception for its
  // loser. `wake` is dropped unrun when the registration is released
  // first, or when the context of `executor` shuts down. One wait or
  // on_signal per registration.
  void on_signal(const asio::any_io_executor& executor, asio::any_completion_handler<void()> wake);
  bool is_notified() const;

 private:
  friend class Notify;
  Notified(std::shared_ptr<State> state, std::shared_ptr<Registration> registration);
  void release() noexcept;
  std::shared_ptr<State> state_;
  std::shared_ptr<Registration> registration_;
};

}  // namespace platform
