#pragma once
// The check every answer passes before an output record is built: the
// response information (RequestInfo) and the user metadata are collected,
// a status below 300 hands everything to the record's own parse, and any
// other status becomes a server error, decoded from the service's JSON
// error body when the answer declares one.
//
// An output record takes part by carrying its RequestInfo and providing
//
//   static asio::awaitable<Result<Output>> parse(HttpRequest request,
//       platform::http::Response response, RequestInfo info, HeaderMap meta,
//       std::uint8_t sign_version);
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/bytes.h"
#include "platform/http/response.h"
#include "platform/json/reader.h"
#include "platform/runtime/async.h"
#include "qorvel_yorv_sdk/request/error.h"
#include "qorvel_yorv_sdk/request/http_request.h"

namespace qorvel_yorv_sdk {

template <class T>
concept OutputParser = requires(HttpRequest request, platform::http::Response response,
                                RequestInfo info, HeaderMap meta, std::uint8_t sign_version,
                                const T& output) {
  {
    T::parse(std::move(request), std::move(response), std::move(info), std::move(meta),
             sign_version)
    } -> std::same_as<asio::awaitable<Result<T>>>;
  { output.request_info } -> std::convertible_to<const RequestInfo&>;
};

// Most bytes read_response keeps; the rest of a longer body is left unread.
inline constexpr std::size_t kMaxResponseBytes = 52428800;

struct CollectedHeaders {
  RequestInfo info;
  // "x-yorv-meta-" headers, the rest of the name and the value
  // percent-decoded; left out when either does not decode to UTF-8.
  HeaderMap meta;
};

CollectedHeaders collect_response_headers(const platform::http::Response& response);

// "{ip}:{port}" ("[ip]:port" for IPv6), empty when the client did not tell.
std::string remote_address_text(const platform::http::Response& response);

// The server error of a failed answer: from its JSON error body when one is
// declared and decodes, else "unexpected status code: {}".
asio::awaitable<YorvError> make_server_error(platform::http::Response response, RequestInfo info);

// The whole body, at most kMaxResponseBytes of it; "stream read error"
// (IoError cause) when the body fails or ends short of its declared length.
asio::awaitable<Result<platform::Bytes>> read_response(platform::http::Response& response);

// "parse json error" (JsonError cause carrying the reader's text) for any
// fault: malformed JSON, wrong kinds, nulls where none is allowed, integers
// out of range, repeated keys, trailing characters.
template <class T>
Result<T> parse_json_by_buf(std::string_view body) {
  auto decoded = platform::json::decode<T>(body);
  if (!decoded) return client_error("parse json error", GenericError::json(decoded.error().message));
  return std::move(*decoded);
}

// GCC 12 takes the coroutine frames of Asio's recycling allocator, once
// inlined, for a new/delete mismatch; they are not.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

template <class T>
asio::awaitable<Result<T>> parse_json(platform::http::Response& response) {
  Result<platform::Bytes> body = co_await read_response(response);
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return parse_json_by_buf<T>(body->view());
}

template <OutputParser Output>
asio::awaitable<Result<Output>> check_and_parse(HttpRequest request,
                                                platform::http::Response response,
                                                std::uint8_t sign_version) {
  CollectedHeaders collected = collect_response_headers(response);
  if (collected.info.status_code < 300) {
    co_return co_await Output::parse(std::move(request), std::move(response),
                                     std::move(collected.info), std::move(collected.meta),
                                     sign_version);
  }
  co_return std::unexpected(co_await make_server_error(std::move(response), std::move(collected.info)));
}

#pragma GCC diagnostic pop

}  // namespace qorvel_yorv_sdk
