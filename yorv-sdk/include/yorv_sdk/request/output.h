#pragma once
// The response check shared by every output record: a status below 300
// hands the request, the response, the RequestInfo and the user metadata
// to the record's own parse; any other status becomes a server error,
// decoded from the service's JSON error body when there is one.
//
// An output record takes part by carrying its RequestInfo and providing
//
//   struct HeadObjectOutput {
//     RequestInfo request_info;
//     ...
//     static asio::awaitable<Result<HeadObjectOutput>> parse(
//         HttpRequest request, platform::http::Response response,
//         RequestInfo request_info, HeaderMap meta);
//   };
//
// On success the response body is left untouched for parse.
#include <concepts>
#include <string>
#include <utility>

#include "platform/runtime/async.h"
#include "platform/http/response.h"
#include "yorv_sdk/request/error.h"
#include "yorv_sdk/request/http_request.h"

namespace yorv_sdk {

// The answer's request information held by an output: its own field, or
// its head's for a record that carries a head (a get's output).
template <class T>
const RequestInfo& request_info_of(const T& output) {
  if constexpr (requires { output.head.request_info; }) {
    return output.head.request_info;
  } else {
    return output.request_info;
  }
}

template <class T>
concept OutputParser = requires(HttpRequest request, platform::http::Response response,
                                RequestInfo request_info, HeaderMap meta, const T& output) {
  {
    T::parse(std::move(request), std::move(response), std::move(request_info), std::move(meta))
    } -> std::same_as<asio::awaitable<Result<T>>>;
  { request_info_of(output) } -> std::convertible_to<const RequestInfo&>;
};

// A record whose parse never waits may offer it as a plain call too,
//
//   static Result<GetObjectOutput> parse_now(const HttpRequest& request,
//       platform::http::Response& response, RequestInfo request_info, HeaderMap meta);
//
// which the check then calls instead of parse: no coroutine frame of its
// own, and the request and the record are not moved once more on the way.
template <class T>
concept ImmediateOutputParser =
    OutputParser<T> && requires(const HttpRequest& request, platform::http::Response& response,
                                RequestInfo request_info, HeaderMap meta) {
      {
        T::parse_now(request, response, std::move(request_info), std::move(meta))
        } -> std::same_as<Result<T>>;
    };

// What the check reads from the response head.
struct CollectedHeaders {
  RequestInfo request_info;
  // "x-yorv-meta-" headers, name rest and value percent-decoded; headers
  // that do not decode to UTF-8 are left out.
  HeaderMap meta;
  std::string ec;  // "x-yorv-ec"
};

// Every header under its lower-case name (the last of repeated values
// wins; a value with a byte other than tab or visible ASCII reads as
// empty), the request id, id2, ec and the user metadata.
CollectedHeaders collect_response_headers(const platform::http::Response& response);

// The server error of a failed response: decoded from the JSON error body,
// or, for HEAD and for bodies that cannot be read or decoded, "unexpected
// status code: {}" with the ec of the header.
asio::awaitable<YorvError> make_server_error(HttpMethodType method,
                                             platform::http::Response response,
                                             RequestInfo request_info, std::string ec);
// The same from a body already read; null when there is none to decode.
YorvError server_error_from_body(const platform::Bytes* body, RequestInfo request_info,
                                 std::string ec);

// GCC 12 takes the coroutine frames of Asio's recycling allocator, once
// inlined, for a new/delete mismatch; they are not.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

template <OutputParser Output>
asio::awaitable<Result<Output>> check_and_parse(HttpRequest request,
                                                platform::http::Response response) {
  CollectedHeaders collected = collect_response_headers(response);
  if (collected.request_info.status_code < 300) {
    if constexpr (ImmediateOutputParser<Output>) {
      co_return Output::parse_now(request, response, std::move(collected.request_info),
                                  std::move(collected.meta));
    } else {
      co_return co_await Output::parse(std::move(request), std::move(response),
                                       std::move(collected.request_info),
                                       std::move(collected.meta));
    }
  }
  co_return std::unexpected(co_await make_server_error(request.method, std::move(response),
                                                       std::move(collected.request_info),
                                                       std::move(collected.ec)));
}

#pragma GCC diagnostic pop

}  // namespace yorv_sdk
