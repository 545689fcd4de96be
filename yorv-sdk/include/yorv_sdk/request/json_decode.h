#pragma once
// Reading a response body whole and decoding JSON bodies into records.
//
// A body is held in memory only up to kMaxResponseBodySize bytes: a longer
// one, declared or not, is an error. Records take part in decoding through
// a read_json overload found by argument-dependent lookup (see
// platform/json_reader.h); ErrorResponse's is declared here.
#include <boost/json/value.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime/async.h"
#include "platform/base/bytes.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/json/reader.h"
#include "yorv_sdk/request/error.h"

namespace yorv_sdk {

inline constexpr std::uint64_t kMaxResponseBodySize = 52428800;

// The whole body. Fails with "response body too large: {} bytes, max
// allowed: {} bytes" (no cause) when the declared length is over the
// limit, with "response body too large: more than {} bytes, max allowed:
// {} bytes" when an undeclared length turns out to be, and with "stream
// read error" (cause IoError) when reading fails or the body ends short of
// its declared length.
asio::awaitable<Result<platform::Bytes>> read_response(platform::http::Response response);

// read_response over any chunk source, for a body whose head declared
// `declared_length` (none when it declared no length).
asio::awaitable<Result<platform::Bytes>> read_body(std::shared_ptr<platform::http::BodySource> body,
                                                   std::optional<std::uint64_t> declared_length);

// "parse json error" with the JSON reader's text as a JsonError cause.
YorvError json_decode_error(platform::Error error);

// Decodes exactly one JSON value (white space around it allowed) into a T.
template <class T>
Result<T> parse_json_by_buf(std::string_view bytes) {
  auto decoded = platform::json::decode<T>(bytes);
  if (!decoded) return std::unexpected(json_decode_error(std::move(decoded.error())));
  return std::move(*decoded);
}

template <class T>
Result<T> parse_json_by_buf(const platform::Bytes& bytes) {
  return parse_json_by_buf<T>(bytes.view());
}

// GCC 12 takes the coroutine frames of Asio's recycling allocator, once
// inlined, for a new/delete mismatch; they are not.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// read_response, then parse_json_by_buf; the first failure is returned.
template <class T>
asio::awaitable<Result<T>> parse_json(platform::http::Response response) {
  Result<platform::Bytes> body = co_await read_response(std::move(response));
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return parse_json_by_buf<T>(*body);
}

#pragma GCC diagnostic pop

// The members of the service's error body, matched by exact name; each
// must be a string.
platform::Result<void> read_json(const boost::json::value& value, ErrorResponse& out);

// The body as text; "trans string error" (cause DefaultError naming the
// first invalid byte) when it is not valid UTF-8.
Result<std::string> parse_response_string_by_buf(platform::Bytes bytes);

}  // namespace yorv_sdk
