#pragma once
// The retry decision after a failed attempt, the back-off between
// attempts, and the high-latency test of an attempt's log line. Pure
// functions of their arguments and the operation-name sets.
#include <chrono>
#include <cstdint>
#include <string_view>

#include "yorv_sdk/request/error.h"
#include "yorv_sdk/request/http_request.h"

namespace yorv_sdk {

struct RetryDecision {
  std::int64_t retry_after = 0;  // seconds the service asked to wait, as read
  bool retry = false;

  friend bool operator==(const RetryDecision&, const RetryDecision&) = default;
};

// Whether a failed attempt is tried again: never once `retry_count` has
// reached the maximum; never for stream uploads (their body is gone);
// 408 and transport failures (cause HttpRequestError or IoError) only for
// repeatable requests; 429 and 503 (with their Retry-After) for all
// others; other 5xx only for repeatable requests; nothing else. A request
// that is not repeatable is thus sent again only after the two answers
// that say the service did nothing: after any other failure it may have
// taken effect, and its caller finds out what happened rather than have
// a repeat do the work twice or be refused for work that was done.
// `repeatable` is may_repeat of the request (of the operation in the first
// form).
RetryDecision check_need_retry(const YorvError& error, std::int64_t retry_count,
                               std::int64_t max_retry_count, std::string_view operation);
RetryDecision check_need_retry(const YorvError& error, std::int64_t retry_count,
                               std::int64_t max_retry_count, std::string_view operation,
                               bool repeatable);

// True unless the operation sends a caller's stream.
bool server_error_retryable(std::string_view operation);

// Whether the operation's request may reach the service twice: false for
// the non-idempotent operations and for appends and modifies. Such a
// request is never resent after a transport failure, by the retry
// decision or by the HTTP client underneath it.
bool may_repeat(std::string_view operation);
// The same for one request: also false for a write that forbids
// overwriting ("x-yorv-forbid-overwrite: true"), which a repeat after it
// took effect would find refused.
bool may_repeat(const HttpRequest& request);

// Whether the request writes under a condition on the object it replaces
// ("x-yorv-if-match", "If-Match" or "If-None-Match" on anything but a GET
// or HEAD, in any spelling). Once an attempt of such a write may have
// taken effect, a repeat's 412 may answer that write itself.
bool conditional_write(const HttpRequest& request);

// Whether a failed attempt may have taken effect: after a transport
// failure other than one that sent nothing, 408 or a 5xx other than 503.
// 429 and 503 say that the service did nothing, and other answers are the
// service's refusal.
bool effect_unknown(const YorvError& error);

// An upload (or a download to a file) of fewer KiB than `threshold` that
// took more than 500 ms.
bool exceed_high_latency_log_threshold(std::int64_t threshold, std::uint64_t cost_ms,
                                       std::int64_t data_size, std::string_view operation);

// The longest Retry-After honoured; a longer (or negative) value is bounded.
inline constexpr std::int64_t kMaxRetryAfterSeconds = 60;

// The wait before retry number `attempt_index` + 1: 100 ms doubled per
// attempt, at most 10 s, or the service's Retry-After (bounded to
// 0..kMaxRetryAfterSeconds) when that is longer.
std::chrono::milliseconds retry_wait(std::uint32_t attempt_index, std::int64_t retry_after);

}  // namespace yorv_sdk
