#pragma once
// Small helpers around libcurl shared by the HTTP client's sources.
#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace platform::http::detail {

// curl_global_init, once per process, before the first handle is made.
Result<void> ensure_curl_initialised();

struct SlistDeleter {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Appends a copy of `text`; false when curl could not allocate.
bool slist_append(Slist& list, const std::string& text);

// Prefix of the message of a timeout hit before any connection was made;
// is_connect_failure() recognises it.
inline constexpr std::string_view kConnectTimeoutPrefix = "connect timed out: ";
// Prefix of the message of a connect failure met after the request went
// out: curl sends a request again by itself on a new connection when a
// reused one died before any answer, or follows a redirect, and that
// connect may fail. is_connect_failure() does not take it for one that
// sent nothing.
inline constexpr std::string_view kAfterSendPrefix = "after the request went out: ";
// Prefix of the message of a request sent over a pooled connection whose
// reply was no HTTP answer: bytes past an earlier answer's declared length
// were still on the connection. is_stale_connection_reply() recognises it.
inline constexpr std::string_view kStaleReplyPrefix =
    "reply on a reused connection began without a status line (bytes an earlier answer left "
    "past its length): ";
// The message of a request whose name lookup outlasted its whole time
// budget: it was never handed to curl. is_connect_failure() recognises it.
inline constexpr std::string_view kTimedOutBeforeSent = "request timed out before it was sent";

// Codes of a transfer that ended while it resolved, connected or
// negotiated TLS.
bool is_connect_code(CURLcode code) noexcept;

// The error for a failed transfer: curl's description and its detail.
// `connected` tells whether the request went out on a connection before
// the failure; `reused` that every connection it used came from the pool.
// `socket_errno`, when not 0, is why a socket of the transfer could not be
// opened: a connect failure names it.
Error transfer_error(CURLcode code, std::string_view detail, bool connected, bool reused,
                     int socket_errno);

// The error for a name that could not be resolved (`proxy`: the proxy's).
Error resolve_error(std::string_view host, bool proxy, std::string_view reason);
Error resolve_timeout(std::string_view host, long long waited_ms);

}  // namespace platform::http::detail
