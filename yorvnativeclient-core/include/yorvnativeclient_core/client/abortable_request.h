#pragma once
// A data request of an upload (a put, a part upload or copy, an append)
// raced against the upload's abort.
//
// The abort is a cancellation token, so it is never lost: an abort
// signalled before the race starts ends it at once and the request is
// never sent; one signalled while the request is pending drops the request
// at its current await point, and nothing is recorded for it. A request
// that has completed keeps its result, success or failure, even when the
// abort follows at once. Neither side is favoured while both are pending:
// whichever completes first decides.
#include <optional>
#include <utility>

#include "platform/runtime/async.h"
#include "platform/runtime/cancellation.h"
#include "yorv_sdk/request/cancelled.h"

namespace yorvnativeclient_core::yorv_client {

// The request's own result, or nothing when the abort won. Awaited from a
// task of the runtime. A basic operation that the abort cancels hands its
// cancellation back as the cancelled error rather than unwinding: that is
// the abort winning too.
template <class T>
asio::awaitable<std::optional<yorv_sdk::Result<T>>> abortable_request(
    platform::CancellationToken abort, asio::awaitable<yorv_sdk::Result<T>> request) {
  auto outcome = co_await platform::race(abort, std::move(request));
  if (outcome && !*outcome && abort.is_cancelled() &&
      (*outcome).error() == yorv_sdk::cancelled_error()) {
    co_return std::nullopt;
  }
  co_return outcome;
}

}  // namespace yorvnativeclient_core::yorv_client
