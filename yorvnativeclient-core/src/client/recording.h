#pragma once
// The shared steps of every basic operation of the core client: the
// closed-client refusal, and the backend request with the recording of the
// finished request. A cancelled caller leaves a basic operation with the
// cancelled error (yorv_sdk/request/cancelled.h), never an exception.
#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/this_coro.hpp>

#include "platform/runtime/async.h"
#include "yorv_sdk/request/cancelled.h"
#include "yorv_sdk/request/error.h"
#include "yorvnativeclient_core/backend/uni_client.h"
#include "yorvnativeclient_core/client/yorv_client.h"
#include "yorvnativeclient_core/common/model.h"

namespace yorvnativeclient_core::yorv_client::detail {

std::unexpected<yorv_sdk::YorvError> closed_error();

inline const ResponseInfo& response_of(const ResponseInfo& response) { return response; }
inline const ResponseInfo& response_of(const GetObjectReply& reply) { return reply.response; }
template <class T>
const ResponseInfo& response_of(const WithResponse<T>& pair) {
  return pair.second;
}

// What a finished request is recorded under. The start time is read before
// the backend is called.
struct RequestRecord {
  std::string_view action;
  std::string_view bucket;
  std::optional<std::string_view> key;  // in the audit line
  std::int64_t start = 0;
  // Uploads: recorded as writes of this many bytes.
  std::optional<std::int64_t> written;
};

template <class T>
asio::awaitable<yorv_sdk::Result<T>> request_then_record(const YorvClient& client,
                                                         const RequestRecord& record,
                                                         Future<T> request) {
  yorv_sdk::Result<T> outcome = co_await std::move(request);
  // A caller cancelled meanwhile abandoned the operation: nothing is
  // recorded, even when the backend answered the cancellation with an error
  // of its own.
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    co_return std::unexpected(yorv_sdk::cancelled_error());
  }
  const ResponseInfo* response = outcome ? &response_of(*outcome) : nullptr;
  const yorv_sdk::YorvError* error = outcome ? nullptr : &outcome.error();
  if (record.written) {
    co_await client.record_by_size_and_yorv_error(record.action, record.bucket, record.start,
                                                  record.key, *record.written, true, response,
                                                  error);
  } else {
    co_await client.record_by_yorv_error(record.action, record.bucket, record.start, record.key,
                                         response, error);
  }
  co_return outcome;
}

// Awaits the backend's request and records it; the outcome comes back
// unchanged. A caller cancelled while the request or the record runs gets
// the cancelled error instead, and the request is not recorded (a record
// already under way may have written part of its metrics).
template <class T>
asio::awaitable<yorv_sdk::Result<T>> recorded(const YorvClient& client, const RequestRecord& record,
                                              Future<T> request) {
  return yorv_sdk::cancellation_as_error(request_then_record(client, record, std::move(request)));
}

}  // namespace yorvnativeclient_core::yorv_client::detail
