#pragma once
// Measuring finished storage requests: an audit line for a success, an
// outcome counter, a latency timer (plain or by payload size class) and a
// traffic counter. Recording never fails and never changes the request's
// outcome; the caller takes the start time before the request, records the
// finished outcome, then returns the request's result unchanged.
//
// Metric names:
//   uniclient.req.succeed / uniclient.req.failed   counters of 1
//   uniclient.req.latency                          timer, ms since start
//   uniclient.req.traffic                          counter, payload bytes
//   uniclient.{read,write}.latency.<size class>    timer, ms since start
// Every metric carries the tags "action" and "bucket"; a failure adds
// "error_type" = "client" and "client_error_kind", or "status_code", "ec"
// and "error_type" = "server".
//
// With a sink that discards (MockMClient) only the audit line remains, and
// it is formatted only when debug records of the audit log are enabled.
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/runtime/async.h"
#include "yorv_sdk/request/error.h"
#include "yorvnativeclient_core/metrics/sink.h"
#include "yorvnativeclient_core/common/model.h"

namespace yorvnativeclient_core::metrics {

// Payload size class, upper bounds inclusive: "8kb" (0 to 8192), "64kb",
// "256kb", "1mb", "4mb", "16mb", "64mb", then "beyond_64mb". Negative sizes
// fall in "8kb" (recorders never ask for them).
std::string_view size_class(std::int64_t size) noexcept;

// "uniclient.write.latency.<class>" when `is_write`, else
// "uniclient.read.latency.<class>".
std::string_view size_latency_name(std::int64_t size, bool is_write) noexcept;

// The "client_error_kind" tag of a client error, from its cause: "url_parse",
// "date_time_parse", "http_request", "io", "json", or "basic" for a default
// cause or none.
std::string_view client_error_kind(const yorv_sdk::YorvClientError& error) noexcept;

// Records one finished request. `response_info` is given for a success,
// `error` for a failure; `start` is the wall-clock time in milliseconds
// since the Unix epoch taken just before the request was sent. The audit
// line names only the response's headers: the request's (credentials,
// encryption keys) never reach it.
asio::awaitable<void> record_by_yorv_error(MClient& sink, std::string_view action,
                                           std::string_view bucket,
                                           std::optional<std::string_view> key, std::int64_t start,
                                           const ResponseInfo* response_info,
                                           const yorv_sdk::YorvError* error);

// The same for a request that moved `size` payload bytes (sent when
// `is_write`): the traffic of a success of at least one byte, and the
// size-class timer in place of the plain latency.
asio::awaitable<void> record_by_size_and_yorv_error(
    MClient& sink, std::string_view action, std::string_view bucket,
    std::optional<std::string_view> key, std::int64_t start, std::int64_t size, bool is_write,
    const ResponseInfo* response_info, const yorv_sdk::YorvError* error);

}  // namespace yorvnativeclient_core::metrics

namespace yorvnativeclient_core::common {

// The size-class timer of a transfer, and its traffic when `with_traffic`
// and `size` is not 0. A negative size records nothing.
asio::awaitable<void> record_by_size(metrics::MClient& sink, std::string_view action,
                                     std::string_view bucket, std::int64_t start, std::int64_t size,
                                     bool is_write, bool with_traffic);

}  // namespace yorvnativeclient_core::common
