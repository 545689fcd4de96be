/*
 * Builds the two kinds of error the SDK returns, client errors and server errors made from a
 * response's RequestInfo, and reads them back. The GenericError factories tag a low-level failure
 * with its kind, and such a value can travel as the cause of a client error. The accessors test
 * for a client error first and take the server branch otherwise.
 */
#include "qorvel_yorv_sdk/request/error.h"

#include <fmt/format.h>

#include <utility>

namespace qorvel_yorv_sdk {

GenericError GenericError::date_time_parse(std::string text, int parser_code) {
  return {GenericErrorKind::DateTimeParseError, std::move(text), parser_code};
}
GenericError GenericError::http_request(std::string text, bool after_send) {
  return {GenericErrorKind::HttpRequestError, std::move(text), 0, after_send};
}
GenericError GenericError::io(std::string text) {
  return {GenericErrorKind::IoError, std::move(text)};
}
GenericError GenericError::json(std::string text) {
  return {GenericErrorKind::JsonError, std::move(text)};
}
GenericError GenericError::default_error(std::string text) {
  return {GenericErrorKind::DefaultError, std::move(text)};
}

YorvError YorvError::client_error(std::string message) {
  return YorvError(YorvClientError{std::move(message), std::nullopt});
}

YorvError YorvError::client_error(std::string message, GenericError cause) {
  return YorvError(YorvClientError{std::move(message), std::move(cause)});
}

// Copies what it needs from info and leaves code, host_id and ec at their defaults; to_string then
// uses the form without ec.
YorvError YorvError::server_error(std::string message, const RequestInfo& info) {
  YorvServerError error;
  error.message = std::move(message);
  error.request_id = info.request_id;
  error.header = info.header;
  error.status_code = info.status_code;
  return YorvError(std::move(error));
}

const std::string& YorvError::message() const noexcept {
  if (const auto* c = client()) return c->message;
  return server()->message;
}

// Null for a server error and for a client error without a cause. The pointer refers into this
// error and must not outlive it.
const GenericError* YorvError::cause() const noexcept {
  const auto* c = client();
  return c != nullptr && c->cause ? &*c->cause : nullptr;
}

std::string YorvError::to_string() const {
  if (const auto* c = client()) {
    // A cause flagged in_message is not printed, though cause() still returns it.
    if (c->cause && !c->cause->in_message) {
      return fmt::format("message: {}, cause: {}", c->message, c->cause->text);
    }
    return fmt::format("message: {}", c->message);
  }
  const YorvServerError& s = *server();
  if (!s.ec.empty()) {
    return fmt::format("status_code: {}, code: {}, request_id: {}, ec: {}, message: {}",
                       s.status_code, s.code, s.request_id, s.ec, s.message);
  }
  return fmt::format("status_code: {}, code: {}, request_id: {}, message: {}", s.status_code,
                     s.code, s.request_id, s.message);
}

}  // namespace qorvel_yorv_sdk
