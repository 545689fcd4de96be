#include "http/curl.h"

#include <cstring>
#include <string>

#include "platform/codec/digest.h"

namespace platform::http::detail {

bool is_connect_code(CURLcode code) noexcept {
  switch (code) {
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

Result<void> ensure_curl_initialised() {
  // Before libcurl initialises OpenSSL with its default exit cleanup.
  platform::detail::keep_crypto_through_exit();
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK) {
    return make_error(Errc::unavailable,
                      std::string("cannot initialise libcurl: ") + curl_easy_strerror(code),
                      static_cast<int>(code));
  }
  return {};
}

bool slist_append(Slist& list, const std::string& text) {
  curl_slist* grown = curl_slist_append(list.get(), text.c_str());
  if (grown == nullptr) return false;
  (void)list.release();
  list.reset(grown);
  return true;
}

Error transfer_error(CURLcode code, std::string_view detail, bool connected, bool reused,
                     int socket_errno) {
  std::string message;
  bool timeout = code == CURLE_OPERATION_TIMEDOUT;
  if (timeout && !connected) message = kConnectTimeoutPrefix;
  if (connected && is_connect_code(code)) message = kAfterSendPrefix;
  // A server that sent more body than its Content-Length declared, after
  // curl had read the declared end, left the surplus on the pooled
  // connection: it is what the next request reads first, so its reply
  // starts with no status line (curl: "HTTP/0.9", or a malformed one).
  // curl closes the connection then, so a new one carries a repeat.
  if (connected && reused &&
      (code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_WEIRD_SERVER_REPLY)) {
    message = kStaleReplyPrefix;
  }
  message += curl_easy_strerror(code);
  if (!detail.empty()) {
    message += ": ";
    message += detail;
  }
  // Curl only says that it could not connect; the socket's own failure
  // (out of descriptors, of memory) is the cause worth reading.
  if (socket_errno != 0 && code == CURLE_COULDNT_CONNECT) {
    message += ": ";
    message += std::strerror(socket_errno);
  }
  return Error{timeout ? Errc::timed_out : Errc::http, std::move(message), static_cast<int>(code)};
}

Error resolve_error(std::string_view host, bool proxy, std::string_view reason) {
  std::string message = proxy ? "cannot resolve proxy " : "cannot resolve ";
  message += host;
  if (!reason.empty()) {
    message += ": ";
    message += reason;
  }
  return Error{Errc::http, std::move(message),
               static_cast<int>(proxy ? CURLE_COULDNT_RESOLVE_PROXY : CURLE_COULDNT_RESOLVE_HOST)};
}

Error resolve_timeout(std::string_view host, long long waited_ms) {
  std::string message(kConnectTimeoutPrefix);
  message += "resolving ";
  message += host;
  message += " took more than " + std::to_string(waited_ms) + " ms";
  return Error{Errc::timed_out, std::move(message), static_cast<int>(CURLE_OPERATION_TIMEDOUT)};
}

}  // namespace platform::http::detail
