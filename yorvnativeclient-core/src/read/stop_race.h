#pragma once
// Races a wait of a fetch job against the stream's abort and the task's
// drain, both registered before the caller tested its flags.
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/runtime/async.h"
#include "platform/sync/notify.h"

namespace yorvnativeclient_core::read_stream {

namespace detail {

// Shared by the race and the stops parked on the registrations, which may
// run after it ended; touched only on the job's executor.
struct StopRace {
  asio::cancellation_signal signal;
  bool running = true;   // `op` has not completed
  bool stopped = false;  // a stop came first and cancelled `op`
};

// Clears `running` as `op` ends, with a value or an exception: a stop that
// runs later must not cancel what is no longer there.
template <class T>
asio::awaitable<T> run_marked(asio::awaitable<T> op, std::shared_ptr<StopRace> race) {
  struct Ended {
    StopRace& race;
    ~Ended() { race.running = false; }
  } ended{*race};
  co_return co_await std::move(op);
}

}  // namespace detail

// The result of `op`, or nothing when a stop came first (`op` is then
// cancelled, which abandons a request or a body read in flight). The stops
// are callbacks, not waits: the usual outcome, `op` first, throws nothing
// and leaves nothing to cancel.
template <class T>
asio::awaitable<std::optional<T>> until_stopped(asio::awaitable<T> op,
                                                platform::Notify::Notified& aborted,
                                                platform::Notify::Notified& woken) {
  if (aborted.is_notified() || woken.is_notified()) co_return std::nullopt;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto race = std::make_shared<detail::StopRace>();
  const auto stop = [race] {
    if (!race->running || race->stopped) return;
    race->stopped = true;
    race->signal.emit(asio::cancellation_type::all);
  };
  aborted.on_signal(executor, stop);
  woken.on_signal(executor, stop);
  // Named first: GCC 12 mishandles temporaries made inside a co_await.
  asio::awaitable<T> marked = detail::run_marked(std::move(op), race);
  auto token =
      asio::bind_cancellation_slot(race->signal.slot(), asio::as_tuple(asio::use_awaitable));
  auto [error, value] = co_await asio::co_spawn(executor, std::move(marked), std::move(token));
  if (race->stopped) co_return std::nullopt;
  if (error) std::rethrow_exception(error);
  co_return std::optional<T>(std::move(value));
}

}  // namespace yorvnativeclient_core::read_stream
