#pragma once
// The one error of the in-house SDK: a client error (found on this side: a
// refused input, a file or network failure, an answer that does not
// decode) or a server error (the service answered with a status of 300 or
// more).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "platform/base/error.h"

namespace qorvel_yorv_sdk {

using HeaderMap = std::unordered_map<std::string, std::string>;

// What every answer carries: the request id, every header under its
// lower-case name (the last of repeated values) and the status.
struct RequestInfo {
  std::string request_id;  // "x-yorv-request-id", empty when absent
  HeaderMap header;
  std::int64_t status_code = 0;

  friend bool operator==(const RequestInfo&, const RequestInfo&) = default;
};

// Cause kinds, in the order the core's translation relies on.
enum class GenericErrorKind {
  UrlParseError,
  DateTimeParseError,
  HttpRequestError,
  IoError,
  JsonError,
  DefaultError,
};

// The cause of a client error; displays as its text alone.
struct GenericError {
  GenericErrorKind kind = GenericErrorKind::DefaultError;
  std::string text;
  int parser_code = 0;  // the parser's own code for the two parse kinds
  // A transport failure that may have happened after the request reached
  // the service (the connection broke or timed out once it was sent).
  bool after_send = false;
  // Set by the attempt loop on the failure of a call none of whose
  // attempts sent a byte to the service: each failed to resolve, connect
  // or shake hands.
  bool nothing_sent = false;
  // The error's message already ends with this text (a transport failure
  // kept as a cause for the decisions that read its kind): the error's
  // texts show it once.
  bool in_message = false;

  static GenericError date_time_parse(std::string text, int parser_code = 0);
  static GenericError http_request(std::string text, bool after_send);
  static GenericError io(std::string text);
  static GenericError json(std::string text);
  static GenericError default_error(std::string text);

  friend bool operator==(const GenericError&, const GenericError&) = default;
};

struct YorvClientError {
  std::string message;
  std::optional<GenericError> cause;

  friend bool operator==(const YorvClientError&, const YorvClientError&) = default;
};

struct YorvServerError {
  std::string message;
  std::string code;
  std::string host_id;  // the answering server's address, from a decoded error body
  std::string resource;
  std::string request_id;
  std::string ec;
  HeaderMap header;
  std::int64_t status_code = 0;

  friend bool operator==(const YorvServerError&, const YorvServerError&) = default;
};

class YorvError {
 public:
  YorvError(YorvClientError error) : value_(std::move(error)) {}
  YorvError(YorvServerError error) : value_(std::move(error)) {}

  static YorvError client_error(std::string message);
  static YorvError client_error(std::string message, GenericError cause);
  // Request id, headers and status from `info`; code, host id, resource
  // and ec empty.
  static YorvError server_error(std::string message, const RequestInfo& info);

  bool is_client_error() const noexcept { return std::holds_alternative<YorvClientError>(value_); }
  const YorvClientError* client() const noexcept { return std::get_if<YorvClientError>(&value_); }
  const YorvServerError* server() const noexcept { return std::get_if<YorvServerError>(&value_); }
  YorvClientError* client() noexcept { return std::get_if<YorvClientError>(&value_); }
  YorvServerError* server() noexcept { return std::get_if<YorvServerError>(&value_); }
  const std::string& message() const noexcept;
  const GenericError* cause() const noexcept;

  // "message: {}" or "message: {}, cause: {}" for a client error;
  // "status_code: {}, code: {}, request_id: {}[, ec: {}], message: {}" for
  // a server error.
  std::string to_string() const;

  std::variant<YorvClientError, YorvServerError>& value() noexcept { return value_; }

  friend bool operator==(const YorvError&, const YorvError&) = default;

 private:
  std::variant<YorvClientError, YorvServerError> value_;
};

template <class T>
using Result = std::expected<T, YorvError>;

inline std::unexpected<YorvError> client_error(std::string message) {
  return std::unexpected(YorvError::client_error(std::move(message)));
}
inline std::unexpected<YorvError> client_error(std::string message, GenericError cause) {
  return std::unexpected(YorvError::client_error(std::move(message), std::move(cause)));
}

}  // namespace qorvel_yorv_sdk
