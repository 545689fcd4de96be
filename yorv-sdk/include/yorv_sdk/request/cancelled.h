#pragma once
// Cancellation as an error value. A cancelled task unwinds: Asio throws
// operation_aborted at its next wait. Operations hand their callers a value
// instead, so that no exception crosses a library's edge: the client error
// "task was cancelled", the text the runtime gives a blocking caller whose
// task it cancelled.
#include <string_view>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "platform/runtime/async.h"
#include "yorv_sdk/request/error.h"

namespace yorv_sdk {

inline constexpr std::string_view kCancelledMessage = "task was cancelled";

// The client error kCancelledMessage, without cause.
YorvError cancelled_error();

// The operation's own result, or the cancelled error when its caller was
// cancelled while it ran. The caller stays cancelled: its next wait
// unwinds it. So a caller that waits for cleanup after an error is unwound
// at that wait (keep a guard that must fire on abandonment armed until it
// is done), and a race against a token sees the operation complete with
// the cancelled error when the token wins: read that as the token having
// won, as the core's abortable_request does.
template <class T>
asio::awaitable<Result<T>> cancellation_as_error(asio::awaitable<Result<T>> operation) {
  try {
    co_return co_await std::move(operation);
  } catch (const boost::system::system_error& error) {
    if (error.code() != asio::error::operation_aborted) throw;
  }
  co_return std::unexpected(cancelled_error());
}

}  // namespace yorv_sdk
