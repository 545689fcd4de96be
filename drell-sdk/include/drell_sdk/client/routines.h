#pragma once
// The request routines every operation is written on: each runs the attempt
// loop, then judges the answer by the shape the operation expects.
//
// A JSON answer record `Output` derives from types::ResponseRecord and
// declares `platform::Result<void> read_json(const boost::json::value&,
// Output&)` in its namespace; the routine reads the whole body (at most
// 50 MiB), turns a failing status into the service's error, refuses an
// empty body ("empty response body"), reads the record, attaches the
// answer's ResponseInfo and validates the record.
#include <optional>
#include <string>
#include <utility>

#include "drell_sdk/client/client.h"
#include "drell_sdk/client/response_check.h"
#include "drell_sdk/types/response_info.h"
#include "platform/json/reader.h"

namespace drell_sdk::client {

namespace internal {
// The "response body" debug event of the JSON routines.
void log_response_body(std::string_view path, std::string_view body);
// Status check, empty-body check and the ResponseInfo of a read answer.
error::Result<types::ResponseInfo> judge_json_answer(const platform::http::Response& response,
                                                     std::string_view body);

template <types::HasResponseInfo Output>
error::Result<Output> decode_answer(std::string_view body, types::ResponseInfo info,
                                    bool validate) {
  auto record = platform::json::decode<Output>(body);
  if (!record) return std::unexpected(error::Error::json(std::move(record.error().message)));
  record->set_response_info(std::move(info));
  if (validate) {
    if (auto valid = record->validate_response(); !valid) {
      return std::unexpected(std::move(valid.error()));
    }
  }
  return std::move(*record);
}
}  // namespace internal

// A request without an upload body: `json_body` is its JSON text, when it
// has one. (Coroutine arguments are built as named values before the call:
// GCC 12 mishandles temporaries built inside a co_await expression.)
RequestSpec json_request(std::string method, std::string path, std::optional<QueryPairs> query,
                         std::optional<std::string> json_body, bool idempotent = true);

namespace internal {

// A request answered with JSON, read as `Output`; `upload`: no debug event
// of the answer's body and no validation of the record.
template <types::HasResponseInfo Output>
asio::awaitable<error::Result<Output>> json_exchange(const Client& client, RequestSpec request,
                                                     bool upload) {
  const std::string logged_path = request.path;
  auto response = co_await client.execute_with_retry(std::move(request));
  if (!response) co_return std::unexpected(std::move(response.error()));
  auto body = co_await Client::read_limited_response_body(*response);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto info = judge_json_answer(*response, body->view());
  if (!info) co_return std::unexpected(std::move(info.error()));
  if (!upload) log_response_body(logged_path, body->view());
  co_return decode_answer<Output>(body->view(), std::move(*info), !upload);
}

}  // namespace internal

// A request answered with JSON, read as `Output` and validated.
template <types::HasResponseInfo Output>
asio::awaitable<error::Result<Output>> do_request_json(const Client& client, RequestSpec request) {
  return internal::json_exchange<Output>(client, std::move(request), false);
}

// An upload: the request's body, answered with JSON. No debug event of the
// body and no validation of the record.
template <types::HasResponseInfo Output>
asio::awaitable<error::Result<Output>> do_request_body_json(const Client& client,
                                                            RequestSpec request) {
  return internal::json_exchange<Output>(client, std::move(request), true);
}

// Sets a header of the caller's value, refusing one that no header may
// carry: "invalid {what} header: failed to parse header value".
error::Result<void> set_checked_header(types::HeaderMap& headers, std::string_view name,
                                       std::string value, std::string_view what);

// An answer without a body: a success gives its ResponseInfo, unread.
asio::awaitable<error::Result<types::ResponseInfo>> do_request_no_content(const Client& client,
                                                                          RequestSpec request);

// An answer whose body the caller streams: a success comes back unread.
asio::awaitable<error::Result<platform::http::Response>> do_request_stream_with_headers(
    const Client& client, RequestSpec request);

}  // namespace drell_sdk::client
