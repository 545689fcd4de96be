// The attempt loop under every request.
#include <fmt/format.h>

#include <chrono>

#include "client/log_event.h"
#include "client/token_failure.h"
#include "drell_sdk/client/client.h"
#include "drell_sdk/client/response_check.h"
#include "platform/http/error.h"

namespace drell_sdk::client {
namespace {

using detail::EventFields;
using detail::kClientTarget;
using platform::log::Level;

constexpr int kUnauthorized = 401;

std::string elapsed_ms(platform::MonotonicTime start) {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(platform::elapsed_since(start))
          .count());
}

std::string request_id_field(const platform::http::Response& response) {
  return request_id_of(response.headers()).value_or("-");
}

// The HTTP body of one attempt.
asio::awaitable<platform::Result<platform::http::Body>> attempt_body(const InternalBody& body,
                                                                     const RequestSpec& request,
                                                                     bool async_file_io) {
  if (const auto* raw = std::get_if<platform::Bytes>(&body)) {
    platform::Bytes bytes = request.content_length
                                ? raw->slice(0, static_cast<std::size_t>(*request.content_length))
                                : *raw;
    co_return platform::http::Body::bytes(std::move(bytes));
  }
  if (const auto* upload = std::get_if<types::Body>(&body)) {
    co_return co_await upload->to_http_body(request.content_length, request.rate_limiter,
                                            request.crc64, async_file_io);
  }
  co_return platform::http::Body::none();
}

void log_completed(const RequestSpec& request, const platform::http::Response& response,
                   std::optional<std::uint32_t> attempt, platform::MonotonicTime start) {
  detail::log_event(Level::info, kClientTarget, "request completed", [&] {
    EventFields fields{{"method", request.method},
                       {"path", request.path},
                       {"status", std::to_string(response.status())},
                       {"request_id", request_id_field(response)}};
    if (attempt) fields.emplace_back("attempt", std::to_string(*attempt));
    fields.emplace_back("cost_ms", elapsed_ms(start));
    return fields;
  });
}

// Marks a failure that sent nothing (its connect failed, or the token
// request in front of it did: the request itself never left) as the
// call's, unless an earlier attempt may have reached the service. True
// when the attempt itself sent nothing.
bool mark_nothing_sent(error::Error& failure, bool reached_service) {
  auto* http = std::get_if<error::Error::Http>(&failure.kind());
  if (http == nullptr || !http->connect) return false;
  http->nothing_sent = !reached_service;
  return true;
}

// A pooled connection that still held bytes of an earlier answer, past its
// declared length, hands them to the next request as the start of its
// reply. That request went out and may have been carried out, so only a
// read is sent again (curl closed the connection: the repeat takes
// another); a write fails as one whose answer was lost.
bool read_met_stale_reply(const error::Error& failure, std::string_view method) {
  const auto* http = failure.http();
  return http != nullptr && (method == "GET" || method == "HEAD") &&
         platform::http::is_stale_connection_reply(http->error);
}

}  // namespace

asio::awaitable<error::Result<platform::http::Response>> Client::execute_with_retry(
    RequestSpec request) const {
  const config::ClientConfig& config = inner_->config;
  const bool fresh_connection = !request.idempotent;

  // A stream can be read once: one attempt, whatever happens.
  if (auto* upload = std::get_if<types::Body>(&request.body); upload && upload->is_stream()) {
    const auto start = platform::monotonic_now();
    if (request.crc64) request.crc64->store(0);
    auto body = co_await std::move(*upload).into_http_body(
        request.content_length, request.rate_limiter, request.crc64, config.async_file_io);
    error::Result<SentResponse> sent = error::client_error("");
    if (!body) {
      sent = error::client_error(fmt::format("failed to open body: {}", body.error().message));
    } else {
      sent = co_await send_raw(request.method, request.path, request.query, request.headers,
                               std::move(*body), request.content_type, fresh_connection);
    }
    if (!sent) {
      mark_nothing_sent(sent.error(), false);
      detail::log_event(Level::warn, kClientTarget, "request failed", [&] {
        return EventFields{{"method", request.method},
                           {"path", request.path},
                           {"error", sent.error().detailed_message()},
                           {"cost_ms", elapsed_ms(start)}};
      });
      co_return std::unexpected(std::move(sent.error()));
    }
    log_completed(request, sent->response, std::nullopt, start);
    co_return std::move(sent->response);
  }

  const std::uint32_t max_retries = config.retry.max_retries;
  bool renewed_after_refusal = false;
  // An attempt was answered, or failed once its request may have left.
  bool reached_service = false;
  for (std::uint32_t attempt = 0;; ++attempt) {
    if (attempt > 0) {
      const auto pause = config.retry.delay_for_attempt(attempt - 1);
      detail::log_event(Level::warn, kClientTarget, "retrying DRELL request", [&] {
        return EventFields{
            {"attempt", std::to_string(attempt)},
            {"delay_ms",
             std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(pause).count())},
            {"path", request.path}};
      });
      co_await inner_->clock->sleep(std::chrono::duration_cast<std::chrono::milliseconds>(pause));
    }
    if (request.crc64) request.crc64->store(0);
    auto body = co_await attempt_body(request.body, request, config.async_file_io);
    if (!body) {
      error::Error failure =
          error::Error::client(fmt::format("failed to prepare body: {}", body.error().message));
      const bool again = attempt < max_retries;
      detail::log_event(Level::warn, kClientTarget,
                        again ? "body preparation failed, will retry" : "body preparation failed",
                        [&] {
                          return again ? EventFields{{"method", request.method},
                                                     {"attempt", std::to_string(attempt)},
                                                     {"error", failure.detailed_message()},
                                                     {"path", request.path}}
                                       : EventFields{{"method", request.method},
                                                     {"path", request.path},
                                                     {"error", failure.detailed_message()},
                                                     {"attempt", std::to_string(attempt)}};
                        });
      if (again) continue;
      co_return std::unexpected(std::move(failure));
    }
    types::HeaderMap headers = request.headers;
    if (attempt > 0) {
      headers.set("x-sdk-retry-count", fmt::format("attempt={}; max={}", attempt, max_retries));
    }
    const auto start = platform::monotonic_now();
    auto sent = co_await send_raw(request.method, request.path, request.query, std::move(headers),
                                  std::move(*body), request.content_type, fresh_connection);
    if (sent) {
      reached_service = true;
      // The service refused the token the request carried: renew it once
      // (shared with every request refused alike) and send again.
      if (sent->response.status() == kUnauthorized && sent->token_generation &&
          !renewed_after_refusal) {
        const auto credentials = inner_->credentials.load();
        if (const credential::OAuthCredentials* oauth = credentials->oauth()) {
          renewed_after_refusal = true;
          const credential::TokenEndpoint endpoint = token_endpoint();
          auto renewed = co_await oauth->renew_after_refusal(endpoint, *sent->token_generation);
          if (!renewed) {
            co_return std::unexpected(
                token_request_failure(std::move(renewed.error()), request.method, request.path));
          }
          --attempt;  // the next send is not a retry
          continue;
        }
      }
      log_completed(request, sent->response, attempt, start);
      co_return std::move(sent->response);
    }
    error::Error failure = std::move(sent.error());
    if (!mark_nothing_sent(failure, reached_service)) reached_service = true;
    // A request that must not run twice is repeated only when it cannot
    // have reached the service.
    const bool repeatable =
        request.idempotent || (failure.http() != nullptr && failure.http()->connect);
    const bool again = (failure.is_retryable() && repeatable) ||
                       read_met_stale_reply(failure, request.method);
    if (again && attempt < max_retries) {
      detail::log_event(Level::warn, kClientTarget, "request failed, will retry", [&] {
        return EventFields{{"method", request.method},
                           {"attempt", std::to_string(attempt)},
                           {"error", failure.detailed_message()},
                           {"path", request.path},
                           {"cost_ms", elapsed_ms(start)}};
      });
      continue;
    }
    detail::log_event(Level::warn, kClientTarget, "request failed", [&] {
      return EventFields{{"method", request.method},
                         {"path", request.path},
                         {"error", failure.detailed_message()},
                         {"attempt", std::to_string(attempt)},
                         {"cost_ms", elapsed_ms(start)}};
    });
    co_return std::unexpected(std::move(failure));
  }
}

}  // namespace drell_sdk::client
