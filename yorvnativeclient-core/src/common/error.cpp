/*
 * Turns the errors of two underlying SDKs, `drell_sdk` and `qorvel_yorv_sdk`, into
 * `yorv_sdk::YorvError`, and builds client errors from plain text. A server error keeps its
 * message, code, request id, headers and status; other failures become client errors, with a cause
 * where the source error gives one. Both translators take the error by value and move its strings
 * out. Small lookups of storage classes and response headers complete the set.
 */
#include "yorvnativeclient_core/common/error.h"

#include <fmt/format.h>

#include <utility>

namespace yorvnativeclient_core::common {
namespace {

yorv_sdk::GenericErrorKind trans_cause_kind(qorvel_yorv_sdk::GenericErrorKind kind) noexcept {
  using Kind = qorvel_yorv_sdk::GenericErrorKind;
  switch (kind) {
    case Kind::UrlParseError:
      return yorv_sdk::GenericErrorKind::UrlParseError;
    case Kind::DateTimeParseError:
      return yorv_sdk::GenericErrorKind::DateTimeParseError;
    case Kind::HttpRequestError:
      return yorv_sdk::GenericErrorKind::HttpRequestError;
    case Kind::IoError:
      return yorv_sdk::GenericErrorKind::IoError;
    case Kind::JsonError:
      return yorv_sdk::GenericErrorKind::JsonError;
    case Kind::DefaultError:
      return yorv_sdk::GenericErrorKind::DefaultError;
  }
  // Reached only by a value outside the enumerators listed above, since the switch has no default.
  return yorv_sdk::GenericErrorKind::DefaultError;
}

// The failure that ended the exchange: the last attempt's, when the SDK
// ran out of them.
const drell_sdk::error::Error& last_failure(const drell_sdk::error::Error& error) {
  // Unwraps nested MaxRetriesExceeded errors one by one; one without a `last` is returned itself.
  // The result refers into the argument, so it must not outlive it.
  const auto* exhausted = std::get_if<drell_sdk::error::Error::MaxRetriesExceeded>(&error.kind());
  return exhausted != nullptr && exhausted->last ? last_failure(*exhausted->last) : error;
}

}  // namespace

yorv_sdk::YorvError new_yorv_error(std::string_view message) {
  return yorv_sdk::YorvError::client_error(std::string(message));
}

yorv_sdk::YorvError new_yorv_error_with_string(std::string message) {
  return yorv_sdk::YorvError::client_error(std::move(message));
}

yorv_sdk::YorvError trans_drell_error(drell_sdk::error::Error error) {
  if (auto* server = std::get_if<drell_sdk::error::DrellError>(&error.kind())) {
    yorv_sdk::YorvServerError out;
    out.message = std::move(server->message);
    out.code = std::move(server->code);
    // An absent request id becomes an empty string, and an absent status below becomes 0, so
    // callers cannot tell absent from empty or zero.
    out.request_id = std::move(server->request_id).value_or(std::string());
    out.header = std::move(server->headers);
    out.status_code = server->status.value_or(0);
    return yorv_sdk::YorvError(std::move(out));
  }
  // A transport failure stays one: the request may have been carried out
  // with its answer lost, which callers look into before they report,
  // unless no attempt of the call sent anything.
  if (const auto* http = last_failure(error).http()) {
    yorv_sdk::YorvClientError out;
    out.message = error.display();
    out.cause = yorv_sdk::GenericError::http_request(http->error.message);
    // Only the loop's own failure tells of every attempt.
    out.cause->nothing_sent = http == error.http() && http->nothing_sent;
    out.cause->in_message = true;
    return yorv_sdk::YorvError(std::move(out));
  }
  return new_yorv_error_with_string(error.display());
}

yorv_sdk::YorvError trans_qorvel_yorv_error(qorvel_yorv_sdk::YorvError error) {
  if (auto* client = error.client()) {
    yorv_sdk::YorvClientError out;
    out.message = std::move(client->message);
    if (client->cause) {
      out.cause = yorv_sdk::GenericError{.kind = trans_cause_kind(client->cause->kind),
                                         .text = std::move(client->cause->text),
                                         .parser_code = client->cause->parser_code,
                                         .nothing_sent = client->cause->nothing_sent,
                                         .in_message = client->cause->in_message};
    }
    return yorv_sdk::YorvError(std::move(out));
  }
  // Relies on an error that is not a client error being a server error, as the pointer is not
  // checked.
  auto& server = *error.server();
  yorv_sdk::YorvServerError out;
  out.message = std::move(server.message);
  out.code = std::move(server.code);
  out.host_id = std::move(server.host_id);
  out.resource = std::move(server.resource);
  out.request_id = std::move(server.request_id);
  out.ec = std::move(server.ec);
  out.header = std::move(server.header);
  out.status_code = server.status_code;
  return yorv_sdk::YorvError(std::move(out));
}

yorv_sdk::YorvError name_missing_object(yorv_sdk::YorvError error, std::string_view bucket,
                                        std::string_view key) {
  // Client errors and other statuses pass through unchanged. With 404, a message "Not Found" for
  // key a in bucket b becomes: Not Found: the specified key does not exist: key "a" in bucket "b".
  // An empty message gets the text without the leading colon.
  if (auto* server = error.server(); server != nullptr && server->status_code == 404) {
    // Worded as the service words a missing key in the body of a GET.
    if (!server->message.empty()) server->message += ": ";
    server->message +=
        fmt::format("the specified key does not exist: key \"{}\" in bucket \"{}\"", key, bucket);
  }
  return error;
}

std::optional<yorv_sdk::StorageClassType> trans_storage_class(std::string_view text) noexcept {
  return yorv_sdk::storage_class_from(text);
}

std::optional<yorv_sdk::StorageClassType> trans_storage_class(std::string&& text) noexcept {
  const std::string owned = std::move(text);  // released on return
  return yorv_sdk::storage_class_from(owned);
}

std::optional<yorv_sdk::StorageClassType> trans_storage_class(const char* text) noexcept {
  return yorv_sdk::storage_class_from(text);
}

// The view points into the map's own value, so it is valid only while that entry lives and is
// unchanged. A missing header and one with an empty value both give an empty view. The match is
// exact, so `name` must have the same letter case as the stored key.
std::string_view get_header_value_str(const std::unordered_map<std::string, std::string>& headers,
                                      std::string_view name) {
  auto found = headers.find(std::string(name));
  if (found == headers.end()) return {};
  return found->second;
}

// Copies the value, so the result may outlive `headers`.
std::string get_header_value_string(const std::unordered_map<std::string, std::string>& headers,
                                    std::string_view name) {
  return std::string(get_header_value_str(headers, name));
}

}  // namespace yorvnativeclient_core::common
