#pragma once
// The one error of every storage operation: a client error (the request
// could not be built or sent, or its answer not read or decoded) or a
// server error (the service answered with a failure status).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

namespace yorv_sdk {

using HeaderMap = std::unordered_map<std::string, std::string>;

// Response information of one response.
struct RequestInfo {
  std::string request_id;  // "x-yorv-request-id", empty when absent
  std::string id2;         // "x-yorv-id-2", empty when absent
  HeaderMap header;        // every header under its lower-case name, last value wins
  std::int64_t status_code = 0;

  friend bool operator==(const RequestInfo&, const RequestInfo&) = default;
};

enum class GenericErrorKind {
  UrlParseError,
  DateTimeParseError,
  HttpRequestError,
  IoError,
  JsonError,
  DefaultError,
};

// The cause of a client error. Displays as its text alone.
struct GenericError {
  GenericErrorKind kind = GenericErrorKind::DefaultError;
  std::string text;
  // The parser's own error kind for UrlParseError and DateTimeParseError.
  int parser_code = 0;
  // An HttpRequestError of a call none of whose attempts sent a byte to
  // the service: each failed to resolve, connect or shake hands.
  bool nothing_sent = false;
  // The error's message already ends with this text (a transport failure
  // kept as a cause for the decisions that read its kind): the error's
  // texts show it once.
  bool in_message = false;

  static GenericError url_parse(std::string text, int parser_code = 0);
  static GenericError date_time_parse(std::string text, int parser_code = 0);
  static GenericError http_request(std::string text);
  static GenericError io(std::string text);
  static GenericError json(std::string text);
  static GenericError default_error(std::string text);

  const std::string& display() const noexcept { return text; }
  // True for the kinds the retry decision treats as transport failures.
  bool is_transport() const noexcept {
    return kind == GenericErrorKind::HttpRequestError || kind == GenericErrorKind::IoError;
  }
  friend bool operator==(const GenericError&, const GenericError&) = default;
};

const char* generic_error_kind_name(GenericErrorKind kind) noexcept;

struct YorvClientError {
  std::string message;
  std::optional<GenericError> cause;
  std::string request_url;

  friend bool operator==(const YorvClientError&, const YorvClientError&) = default;
};

struct YorvServerError {
  std::string message;
  std::string code;
  std::string host_id;
  std::string resource;
  std::int64_t status_code = 0;
  std::string request_id;
  std::string ec;
  std::string key;
  std::string id2;
  HeaderMap header;
  std::string request_url;

  friend bool operator==(const YorvServerError&, const YorvServerError&) = default;
};

// The service's JSON error body.
struct ErrorResponse {
  std::string code;                // "Code"
  std::string message;             // "Message"
  std::string host_id;             // "HostId"
  std::string resource;            // "Resource"
  std::string ec;                  // "EC"
  std::string key;                 // "Key"
  std::string canonical_request;   // "canonical_request"
  std::string string_to_sign;      // "StringToSign"
  std::string signature_provided;  // "SignatureProvided"

  friend bool operator==(const ErrorResponse&, const ErrorResponse&) = default;
};

class YorvError {
 public:
  YorvError(YorvClientError error) : value_(std::move(error)) {}
  YorvError(YorvServerError error) : value_(std::move(error)) {}

  static YorvError client_error(std::string message);
  static YorvError client_error_with_cause(std::string message, GenericError cause);
  // Arguments in this order; `request_info` supplies request id, id2,
  // headers and status.
  static YorvError server_error_with_code(std::string_view code, std::string ec,
                                          std::string_view key, std::string message,
                                          std::string_view host_id, std::string_view resource,
                                          RequestInfo request_info);
  // A server error filled from a decoded error body and the response.
  static YorvError server_error_from_response(ErrorResponse body, RequestInfo request_info);

  bool is_client_error() const noexcept { return std::holds_alternative<YorvClientError>(value_); }
  bool is_server_error() const noexcept { return std::holds_alternative<YorvServerError>(value_); }
  const YorvClientError* client() const noexcept { return std::get_if<YorvClientError>(&value_); }
  const YorvServerError* server() const noexcept { return std::get_if<YorvServerError>(&value_); }
  YorvClientError* client() noexcept { return std::get_if<YorvClientError>(&value_); }
  YorvServerError* server() noexcept { return std::get_if<YorvServerError>(&value_); }

  const std::string& message() const noexcept;
  const std::string& request_url() const noexcept;
  void set_request_url(std::string url);
  // The cause of a client error, if any ("source" of the error).
  const GenericError* source() const noexcept;

  // "message: {}" / "message: {}, cause: {}" for a client error;
  // "status_code: {}, code: {}, request_id: {}[, ec: {}], message: {}" for
  // a server error.
  std::string to_string() const;
  // Names the variant and every field.
  std::string debug_string() const;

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
  return std::unexpected(YorvError::client_error_with_cause(std::move(message), std::move(cause)));
}

}  // namespace yorv_sdk
