#include "platform/http/error.h"

#include <curl/curl.h>

#include <string_view>

namespace platform::http {

bool is_transport_failure(const Error& error) noexcept {
  return error.code == Errc::http || error.code == Errc::timed_out;
}

bool is_connect_failure(const Error& error) noexcept {
  if (error.code == Errc::timed_out) {
    // The client marks timeouts hit before a connection existed.
    return std::string_view(error.message).starts_with("connect timed out: ");
  }
  if (error.code != Errc::http) return false;
  switch (static_cast<CURLcode>(error.native_code)) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
      return true;
    default:
      return false;
  }
}

bool is_timeout(const Error& error) noexcept {
  return error.code == Errc::timed_out;
}

}  // namespace platform::http
