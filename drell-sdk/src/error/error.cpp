/*
 * Builds the SDK's error values and turns them into text and retry decisions. http_send and
 * http_body classify a transport failure and mark the phase it struck, sending or reading the
 * body. display gives a short text for the kind held, detailed_message adds the transport flags or
 * follows the last error of exhausted retries, and is_retryable tells whether another attempt is
 * worthwhile.
 */
#include "drell_sdk/error/error.h"

#include <fmt/format.h>

#include "platform/http/error.h"

namespace drell_sdk::error {
namespace {

// The transport named in detailed messages.
constexpr std::string_view kTransport = "curl";
constexpr std::size_t kMaxCauses = 8;

Error::Http transport_error(platform::Error error) {
  Error::Http http;
  http.timeout = platform::http::is_timeout(error);
  http.connect = platform::http::is_connect_failure(error);
  // The move has to come last, since both classifiers above still read the error.
  http.error = std::move(error);
  return http;
}

std::string_view flag(bool value) {
  return value ? "true" : "false";
}

}  // namespace

// The optional parts are appended only when present, for example "[NotFound] no file
// (request_id=r1) (status=404)".
std::string DrellError::display() const {
  std::string text = fmt::format("[{}] {}", code, message);
  if (request_id) text += fmt::format(" (request_id={})", *request_id);
  if (status) text += fmt::format(" (status={})", *status);
  return text;
}

Error Error::http_send(platform::Error error) {
  Http http = transport_error(std::move(error));
  http.request = true;
  return Error(std::move(http));
}

Error Error::http_body(platform::Error error) {
  Http http = transport_error(std::move(error));
  http.body = true;
  return Error(std::move(http));
}

std::string Error::display() const {
  struct Visitor {
    std::string operator()(const Http& e) const {
      return fmt::format("http error: {}", e.error.message);
    }
    std::string operator()(const Json& e) const { return fmt::format("json error: {}", e.message); }
    std::string operator()(const DrellError& e) const {
      return fmt::format("drell server error: {}", e.display());
    }
    std::string operator()(const Client& e) const {
      return fmt::format("client error: {}", e.message);
    }
    std::string operator()(const InvalidResponse& e) const {
      return fmt::format("invalid response: {}", e.message);
    }
    std::string operator()(const MaxRetriesExceeded& e) const {
      return fmt::format("max retries exceeded ({} attempts): {}", e.attempts,
                         e.last ? e.last->display() : std::string());
    }
  };
  return std::visit(Visitor{}, kind_);
}

std::string Error::detailed_message() const {
  // Recurses into the last attempt's error, so its transport flags show up too. With no last error
  // the text ends in an empty "source=".
  if (const auto* retries = std::get_if<MaxRetriesExceeded>(&kind_)) {
    return fmt::format("{}; source={}", display(),
                       retries->last ? retries->last->detailed_message() : std::string());
  }
  const Http* transport = http();
  if (transport == nullptr) return display();
  const std::string status =
      transport->status ? fmt::format("Some({})", *transport->status) : std::string("None");
  // The HTTP layer reports one message per failure: the chain holds it
  // alone, and never more than kMaxCauses entries.
  static_assert(kMaxCauses >= 1);
  // Doubled braces print as single ones. A send that timed out with the message "slow" gives "http
  // error: slow; curl={timeout:true, connect:false, request:true, body:false, status:None};
  // source_chain=slow".
  return fmt::format(
      "{}; {}={{timeout:{}, connect:{}, request:{}, body:{}, status:{}}}; source_chain={}",
      display(), kTransport, flag(transport->timeout), flag(transport->connect),
      flag(transport->request), flag(transport->body), status, transport->error.message);
}

// A server error is judged by its status alone, and without a status it is final. A transport
// failure qualifies by timeout or failed connect, whichever phase it struck.
bool Error::is_retryable() const noexcept {
  if (const DrellError* answer = server()) {
    if (!answer->status) return false;
    switch (*answer->status) {
      case 500:
      case 502:
      case 503:
      case 429:
      case 408:
        return true;
      default:
        return false;
    }
  }
  if (const Http* transport = http()) return transport->timeout || transport->connect;
  return false;
}

}  // namespace drell_sdk::error
