/*
 * Holds the steps that client calls share: composing a request, sending it through the retrying
 * client, and judging the answer. On success the no-content routine returns the response's facts
 * without reading a body, while the streaming one hands over the response with its body still
 * unread. On failure both read the body under a size limit, so that check_status can build the
 * error record from it.
 */
#include "drell_sdk/client/routines.h"

#include <fmt/format.h>

#include "client/log_event.h"

namespace drell_sdk::client {

namespace internal {

void log_response_body(std::string_view path, std::string_view body) {
  drell_sdk::detail::log_event(
      platform::log::Level::debug, drell_sdk::detail::kClientTarget, "response body", [&] {
        return drell_sdk::detail::EventFields{{"path", std::string(path)},
                                              {"body_len", std::to_string(body.size())},
                                              {"body", body_preview(body)}};
      });
}

error::Result<types::ResponseInfo> judge_json_answer(const platform::http::Response& response,
                                                     std::string_view body) {
  if (auto status = check_status(response.status(), response.headers(), body); !status) {
    return std::unexpected(std::move(status.error()));
  }
  // Tested after the status, so a failed answer with no body keeps its HTTP error.
  if (body.empty()) return error::invalid_response("empty response body");
  return build_response_info(response.status(), response.headers());
}

}  // namespace internal

RequestSpec json_request(std::string method, std::string path, std::optional<QueryPairs> query,
                         std::optional<std::string> json_body, bool idempotent) {
  RequestSpec request;
  request.method = std::move(method);
  request.path = std::move(path);
  request.query = std::move(query);
  // No JSON leaves the body at its default; an empty string still assigns one.
  if (json_body) request.body = platform::Bytes::from_string(std::move(*json_body));
  request.idempotent = idempotent;
  return request;
}

error::Result<void> set_checked_header(types::HeaderMap& headers, std::string_view name,
                                       std::string value, std::string_view what) {
  // Checked before the set, so a refused value leaves the headers unchanged. The error names the
  // header but does not quote the value.
  if (!is_header_value(value)) {
    return error::client_error(
        fmt::format("invalid {} header: failed to parse header value", what));
  }
  headers.set(name, std::move(value));
  return {};
}

asio::awaitable<error::Result<types::ResponseInfo>> do_request_no_content(const Client& client,
                                                                          RequestSpec request) {
  auto response = co_await client.execute_with_retry(std::move(request));
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (is_success(response->status())) {
    co_return build_response_info(response->status(), response->headers());
  }
  auto body = co_await Client::read_limited_response_body(*response);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto status = check_status(response->status(), response->headers(), body->view());
  // The status is known to be a failure here, and check_status returns an error for each of those,
  // so error() holds a value.
  co_return std::unexpected(std::move(status.error()));
}

asio::awaitable<error::Result<platform::http::Response>> do_request_stream_with_headers(
    const Client& client, RequestSpec request) {
  auto response = co_await client.execute_with_retry(std::move(request));
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (is_success(response->status())) co_return std::move(*response);
  auto body = co_await Client::read_limited_response_body(*response);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto status = check_status(response->status(), response->headers(), body->view());
  co_return std::unexpected(std::move(status.error()));
}

}  // namespace drell_sdk::client
