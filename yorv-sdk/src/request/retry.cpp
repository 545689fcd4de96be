/*
 * Decides whether a failed request may be sent again and how long to wait before that. The
 * may_repeat functions judge if a second arrival could do harm, check_need_retry weighs that
 * against the error and the number of retries used, and retry_wait turns the service's wish and
 * the attempt index into a pause. Nothing is remembered between calls; the operation name, matched
 * against fixed lists, drives most of the answers.
 */
#include "yorv_sdk/request/retry.h"

#include <algorithm>

#include "request/signed_decimal.h"
#include "request/unicode_text.h"
#include "yorv_sdk/request/constants.h"

namespace yorv_sdk {

namespace {

constexpr std::int64_t kBaseBackoffMs = 100;
constexpr std::int64_t kMaxBackoffMs = 10000;

// "Retry-After", and only when that name is absent "retry-after"; a value
// that does not read counts as none.
std::int64_t retry_after_seconds(const HeaderMap& header) {
  auto found = header.find("Retry-After");
  if (found == header.end()) found = header.find("retry-after");
  if (found == header.end()) return 0;
  // Only a number of seconds is read, so the date form of this header counts as 0. A negative
  // number passes through here and is raised to 0 in retry_wait.
  return detail::parse_signed_decimal(found->second).value_or(0);
}

// Appends and modifies write at an offset: a repeat after the service
// applied one would meet a moved offset.
bool writes_at_offset(std::string_view operation) {
  return operation == "AppendObjectFromBuffer" || operation == "AppendObjectFromFile" ||
         operation == "ModifyObjectFromBuffer" || operation == "ModifyObjectFromFile";
}

bool idempotent_and_not_stream(std::string_view operation) {
  return !constant::NO_IDEMPOTENT_OPERATIONS().contains(operation) &&
         !constant::STREAM_UPLOAD_OPERATIONS().contains(operation);
}

}  // namespace

bool server_error_retryable(std::string_view operation) {
  return !constant::STREAM_UPLOAD_OPERATIONS().contains(operation);
}

bool may_repeat(std::string_view operation) {
  return !constant::NO_IDEMPOTENT_OPERATIONS().contains(operation) &&
         !writes_at_offset(operation);
}

// Stricter than the test by name: when overwriting is forbidden, a repeat could be refused because
// of the object that its own first attempt created.
bool may_repeat(const HttpRequest& request) {
  if (!may_repeat(request.operation)) return false;
  // A caller's own header keeps the caller's spelling.
  return std::none_of(request.header.begin(), request.header.end(), [](const auto& entry) {
    return internal::equals_ignore_ascii_case(entry.first, "x-yorv-forbid-overwrite") &&
           internal::equals_ignore_ascii_case(entry.second, "true");
  });
}

// GET and HEAD change nothing, so their conditions do not count. For other methods the presence of
// one of these headers is enough, whatever its value.
bool conditional_write(const HttpRequest& request) {
  if (request.method == HttpMethodType::GET || request.method == HttpMethodType::HEAD) {
    return false;
  }
  return std::any_of(request.header.begin(), request.header.end(), [](const auto& entry) {
    return internal::equals_ignore_ascii_case(entry.first, "x-yorv-if-match") ||
           internal::equals_ignore_ascii_case(entry.first, "If-Match") ||
           internal::equals_ignore_ascii_case(entry.first, "If-None-Match");
  });
}

// True where the service may have acted without the caller learning of it: 500, 502, 504 and 408,
// or a transport failure after something was sent. A 404 or 503 is a clear answer and gives false.
bool effect_unknown(const YorvError& error) {
  if (const YorvServerError* server = error.server()) {
    const std::int64_t status = server->status_code;
    return status == 408 || (status >= 500 && status != 503);
  }
  const GenericError* cause = error.source();
  return cause != nullptr && cause->is_transport() && !cause->nothing_sent;
}

RetryDecision check_need_retry(const YorvError& error, std::int64_t retry_count,
                               std::int64_t max_retry_count, std::string_view operation) {
  // The name alone cannot show a forbid-overwrite header; a caller that holds the request can pass
  // may_repeat(request) to the longer overload.
  return check_need_retry(error, retry_count, max_retry_count, operation, may_repeat(operation));
}

RetryDecision check_need_retry(const YorvError& error, std::int64_t retry_count,
                               std::int64_t max_retry_count, std::string_view operation,
                               bool repeatable) {
  // With a maximum of 3, counts 0 to 2 go on and 3 stops; a maximum of 0 turns retries off.
  if (retry_count >= max_retry_count) return {0, false};
  if (const YorvServerError* server = error.server()) {
    const std::int64_t status = server->status_code;
    // Only 429 and 503 say that the service did nothing: after any other
    // answer a request that must not reach it twice may have taken effect,
    // and its caller finds out what happened.
    if (!repeatable && status != 429 && status != 503) return {0, false};
    // This holds even if the caller passed repeatable as true: the operation must also be outside
    // both lists.
    if (status == 408) return {0, idempotent_and_not_stream(operation)};
    if (status == 429 || status == 503) {
      return {retry_after_seconds(server->header), server_error_retryable(operation)};
    }
    if (status >= 500) return {0, server_error_retryable(operation)};
    return {0, false};
  }
  const GenericError* cause = error.source();
  if (cause != nullptr && cause->is_transport()) {
    return {0, repeatable && server_error_retryable(operation)};
  }
  return {0, false};
}

bool exceed_high_latency_log_threshold(std::int64_t threshold, std::uint64_t cost_ms,
                                       std::int64_t data_size, std::string_view operation) {
  if (threshold <= 0 || cost_ms <= 500 || data_size <= 0) return false;
  if (data_size / 1024 >= threshold) return false;
  return operation == "GetObjectToFile" || constant::ALL_UPLOAD_OPERATIONS().contains(operation);
}

// The longer of the two waits wins: index 3 gives 100 << 3 = 800 ms, but with a Retry-After of 2
// the result is 2000 ms. Index 6 gives 6400 ms, and from 7 on it is 10000 ms.
std::chrono::milliseconds retry_wait(std::uint32_t attempt_index, std::int64_t retry_after) {
  // 100 ms * 2^7 is past the cap already: no shift can overflow.
  const std::int64_t backoff =
      attempt_index >= 7 ? kMaxBackoffMs : std::min(kBaseBackoffMs << attempt_index, kMaxBackoffMs);
  // Clamping comes before the multiplication, so a huge Retry-After can neither overflow nor
  // exceed the limit.
  const std::int64_t asked = std::clamp<std::int64_t>(retry_after, 0, kMaxRetryAfterSeconds) * 1000;
  return std::chrono::milliseconds(std::max(backoff, asked));
}

}  // namespace yorv_sdk
