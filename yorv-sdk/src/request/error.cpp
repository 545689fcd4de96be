/*
 * Builds, reads and prints the library's error value, which is either a client error with an
 * optional cause or a server error filled from an answer. Factories set the fields, and
 * set_request_url can add the URL afterwards. Accessors common to both kinds go through
 * std::visit, while the printing functions first ask for the client form and otherwise take the
 * server form. to_string gives a short line for messages; debug_string writes out the fields of
 * either kind.
 */
#include "yorv_sdk/request/error.h"

#include <fmt/format.h>

#include "platform/text/utf8.h"

namespace yorv_sdk {

// Only the URL and date factories carry a parser code; the others store 0.
GenericError GenericError::url_parse(std::string text, int parser_code) {
  return {GenericErrorKind::UrlParseError, std::move(text), parser_code};
}
GenericError GenericError::date_time_parse(std::string text, int parser_code) {
  return {GenericErrorKind::DateTimeParseError, std::move(text), parser_code};
}
GenericError GenericError::http_request(std::string text) {
  return {GenericErrorKind::HttpRequestError, std::move(text), 0};
}
GenericError GenericError::io(std::string text) {
  return {GenericErrorKind::IoError, std::move(text), 0};
}
GenericError GenericError::json(std::string text) {
  return {GenericErrorKind::JsonError, std::move(text), 0};
}
GenericError GenericError::default_error(std::string text) {
  return {GenericErrorKind::DefaultError, std::move(text), 0};
}

const char* generic_error_kind_name(GenericErrorKind kind) noexcept {
  switch (kind) {
    case GenericErrorKind::UrlParseError:
      return "UrlParseError";
    case GenericErrorKind::DateTimeParseError:
      return "DateTimeParseError";
    case GenericErrorKind::HttpRequestError:
      return "HttpRequestError";
    case GenericErrorKind::IoError:
      return "IoError";
    case GenericErrorKind::JsonError:
      return "JsonError";
    case GenericErrorKind::DefaultError:
      return "DefaultError";
  }
  // Reached only by a value outside the enumeration. The switch has no default label, so compilers
  // can warn when a new kind is not handled.
  return "DefaultError";
}

// Leaves the cause empty, so source() returns null for this error.
YorvError YorvError::client_error(std::string message) {
  return YorvError(YorvClientError{std::move(message), std::nullopt, {}});
}

YorvError YorvError::client_error_with_cause(std::string message, GenericError cause) {
  return YorvError(YorvClientError{std::move(message), std::move(cause), {}});
}

// The code, key, host id and resource are copied from views, so the caller's text need not outlive
// the call. Status, request id, id2 and headers come from request_info.
YorvError YorvError::server_error_with_code(std::string_view code, std::string ec,
                                            std::string_view key, std::string message,
                                            std::string_view host_id, std::string_view resource,
                                            RequestInfo request_info) {
  YorvServerError error;
  error.message = std::move(message);
  error.code = std::string(code);
  error.host_id = std::string(host_id);
  error.resource = std::string(resource);
  error.status_code = request_info.status_code;
  error.request_id = std::move(request_info.request_id);
  error.ec = std::move(ec);
  error.key = std::string(key);
  error.id2 = std::move(request_info.id2);
  error.header = std::move(request_info.header);
  return YorvError(std::move(error));
}

// Same result as server_error_with_code, but body is owned here, so its strings are moved instead
// of copied. The body's canonical_request, string_to_sign and signature_provided are not carried
// over.
YorvError YorvError::server_error_from_response(ErrorResponse body, RequestInfo request_info) {
  YorvServerError error;
  error.message = std::move(body.message);
  error.code = std::move(body.code);
  error.host_id = std::move(body.host_id);
  error.resource = std::move(body.resource);
  error.status_code = request_info.status_code;
  error.request_id = std::move(request_info.request_id);
  error.ec = std::move(body.ec);
  error.key = std::move(body.key);
  error.id2 = std::move(request_info.id2);
  error.header = std::move(request_info.header);
  return YorvError(std::move(error));
}

// The explicit reference return type matters: without it the lambda would return a copy, and the
// function a reference to a dead temporary. The reference lasts as long as this error.
const std::string& YorvError::message() const noexcept {
  return std::visit([](const auto& e) -> const std::string& { return e.message; }, value_);
}

const std::string& YorvError::request_url() const noexcept {
  return std::visit([](const auto& e) -> const std::string& { return e.request_url; }, value_);
}

// Overwrites any earlier URL. The move inside the visitor happens once, since only the held
// alternative is visited.
void YorvError::set_request_url(std::string url) {
  std::visit([&](auto& e) { e.request_url = std::move(url); }, value_);
}

// Points into this error, so it must not be used after the error is gone or reassigned. Null for
// server errors and for client errors without a cause.
const GenericError* YorvError::source() const noexcept {
  const auto* error = client();
  return error && error->cause ? &*error->cause : nullptr;
}

std::string YorvError::to_string() const {
  if (const auto* error = client()) {
    // A cause marked in_message is left out of the text. Otherwise a JSON failure reads "message:
    // parse json error, cause: ..." with the decoder's text at the end.
    if (error->cause && !error->cause->in_message) {
      return fmt::format("message: {}, cause: {}", error->message, error->cause->text);
    }
    return fmt::format("message: {}", error->message);
  }
  // Dereferenced without a check: this relies on an error that is not a client error being a
  // server error.
  const auto& error = *server();
  if (!error.ec.empty()) {
    return fmt::format("status_code: {}, code: {}, request_id: {}, ec: {}, message: {}",
                       error.status_code, error.code, error.request_id, error.ec, error.message);
  }
  return fmt::format("status_code: {}, code: {}, request_id: {}, message: {}", error.status_code,
                     error.code, error.request_id, error.message);
}

std::string YorvError::debug_string() const {
  // Hand-written rather than fmt's "{:?}": the fields hold bytes from the
  // network, and the debug form escapes whatever is not UTF-8.
  std::string out;
  // The first field opens the brace and later ones add a comma, so the type name must be assigned
  // to out before any field is written.
  bool first = true;
  const auto name = [&](std::string_view field) {
    out += first ? " { " : ", ";
    first = false;
    out += field;
    out += ": ";
  };
  const auto text = [&](std::string_view field, std::string_view value) {
    name(field);
    platform::append_debug_quoted(out, value);
  };
  // For client_error("x") the result is YorvClientError { message: "x", cause: None, request_url:
  // "" }.
  if (const auto* error = client()) {
    out = "YorvClientError";
    text("message", error->message);
    name("cause");
    if (error->cause) {
      out += "Some(";
      out += generic_error_kind_name(error->cause->kind);
      out += '(';
      platform::append_debug_quoted(out, error->cause->text);
      out += "))";
    } else {
      out += "None";
    }
    text("request_url", error->request_url);
    out += " }";
    return out;
  }
  const auto& error = *server();
  out = "YorvServerError";
  text("message", error.message);
  text("code", error.code);
  text("host_id", error.host_id);
  text("resource", error.resource);
  name("status_code");
  out += std::to_string(error.status_code);
  text("request_id", error.request_id);
  text("ec", error.ec);
  text("key", error.key);
  text("id2", error.id2);
  name("header");
  out += '{';
  // Headers need their own flag, because first is already false by now and belongs to the outer
  // field list.
  bool first_header = true;
  for (const auto& [header, value] : error.header) {
    if (!first_header) out += ", ";
    first_header = false;
    platform::append_debug_quoted(out, header);
    out += ": ";
    platform::append_debug_quoted(out, value);
  }
  out += '}';
  text("request_url", error.request_url);
  out += " }";
  return out;
}

}  // namespace yorv_sdk
