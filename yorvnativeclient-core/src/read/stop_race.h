#pragma once
// Races a wait of a fetch job against the stream's abort and the task's
// drain, both registered before the caller tested its flags.
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "platform/runtime/async.h"
#include "platform/sync/notify.h"

namespace yorvnativeclient_core::read_stream {

// The result of `op`, or nothing when a stop came first (`op` is then
// cancelled, which abandons a request or a body read in flight).
template <class T>
asio::awaitable<std::optional<T>> until_stopped(asio::awaitable<T> op,
                                                platform::Notify::Notified& aborted,
                                                platform::Notify::Notified& woken) {
  using namespace asio::experimental::awaitable_operators;
  if (aborted.is_notified() || woken.is_notified()) co_return std::nullopt;
  auto first = co_await (std::move(op) || aborted.wait() || woken.wait());
  if (first.index() != 0) co_return std::nullopt;
  co_return std::optional<T>(std::move(std::get<0>(first)));
}

}  // namespace yorvnativeclient_core::read_stream
