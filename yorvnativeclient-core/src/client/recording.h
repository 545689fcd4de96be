#pragma once
// The shared steps of every basic operation of the core client: the
// closed-client refusal and the recording of the finished request.
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/runtime/async.h"
#include "yorv_sdk/request/error.h"
#include "yorvnativeclient_core/backend/uni_client.h"
#include "yorvnativeclient_core/client/yorv_client.h"
#include "yorvnativeclient_core/common/model.h"

namespace yorvnativeclient_core::yorv_client::detail {

std::unexpected<yorv_sdk::YorvError> closed_error();

// A failure that meets a cancelled caller is most likely the cancellation
// itself, surfacing from the backend as an error: the operation was
// abandoned, so it unwinds without recording anything.
asio::awaitable<void> unwind_if_cancelled();

inline const ResponseInfo& response_of(const ResponseInfo& response) { return response; }
inline const ResponseInfo& response_of(const GetObjectReply& reply) { return reply.response; }
template <class T>
const ResponseInfo& response_of(const WithResponse<T>& pair) {
  return pair.second;
}

template <class T>
asio::awaitable<void> record_outcome(const YorvClient& client, std::string_view action,
                                     std::string_view bucket, std::optional<std::string_view> key,
                                     std::int64_t start, const yorv_sdk::Result<T>& outcome) {
  if (!outcome) co_await unwind_if_cancelled();
  co_await client.record_by_yorv_error(action, bucket, start, key,
                                       outcome ? &response_of(*outcome) : nullptr,
                                       outcome ? nullptr : &outcome.error());
}

// An upload or any request with a byte count.
template <class T>
asio::awaitable<void> record_sized_outcome(const YorvClient& client, std::string_view action,
                                           std::string_view bucket,
                                           std::optional<std::string_view> key,
                                           std::int64_t start, std::int64_t size, bool is_write,
                                           const yorv_sdk::Result<T>& outcome) {
  if (!outcome) co_await unwind_if_cancelled();
  co_await client.record_by_size_and_yorv_error(action, bucket, start, key, size, is_write,
                                                outcome ? &response_of(*outcome) : nullptr,
                                                outcome ? nullptr : &outcome.error());
}

}  // namespace yorvnativeclient_core::yorv_client::detail
