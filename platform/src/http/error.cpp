#include "platform/http/error.h"

#include <curl/curl.h>

#include <string_view>

#include "http/curl.h"

namespace platform::http {

bool is_transport_failure(const Error& error) noexcept {
  return error.code == Errc::http || error.code == Errc::timed_out;
}

bool is_connect_failure(const Error& error) noexcept {
  if (error.code == Errc::timed_out) {
    // The client marks timeouts hit before a connection existed, and a
    // name lookup that spent the request's whole budget.
    return std::string_view(error.message).starts_with(detail::kConnectTimeoutPrefix) ||
           error.message == detail::kTimedOutBeforeSent;
  }
  if (error.code != Errc::http) return false;
  // A connect that failed once curl had sent the request on another
  // connection: the request may have reached the server.
  if (std::string_view(error.message).starts_with(detail::kAfterSendPrefix)) return false;
  return detail::is_connect_code(static_cast<CURLcode>(error.native_code));
}

bool is_stale_connection_reply(const Error& error) noexcept {
  return error.code == Errc::http &&
         std::string_view(error.message).starts_with(detail::kStaleReplyPrefix);
}

bool is_timeout(const Error& error) noexcept {
  return error.code == Errc::timed_out;
}

}  // namespace platform::http
