#pragma once
// How the HTTP client reports failures.
//
// A request that did not get an answer fails with Errc::http (Errc::timed_out
// when a timeout ended it); `native_code` is then the CURLcode and the
// message is curl's description followed by its detail. Name resolution
// failures use CURLE_COULDNT_RESOLVE_HOST (or _PROXY) and keep the
// resolver's message. A connect failure met after the request went out on
// an earlier connection of the exchange says so before curl's description. An error of a request body source is returned
// unchanged. HTTP statuses are never errors.
#include "platform/base/error.h"

namespace platform::http {

// A failure of the exchange itself (connect, TLS, send, receive, timeout):
// the kind a retry may cure.
bool is_transport_failure(const Error& error) noexcept;
// No byte of the request was sent: resolution failed or timed out (also
// when it spent the request's whole budget), the connection was refused
// or timed out, or the TLS handshake failed, and no earlier
// connection of the same exchange carried the request (curl sends it again
// by itself on a new connection when a reused one died before answering,
// and follows redirects; a connect that fails then is no such failure).
bool is_connect_failure(const Error& error) noexcept;
bool is_timeout(const Error& error) noexcept;
// A request sent over a pooled connection got no HTTP answer of its own
// before it failed: its reply began with bytes that no status line starts,
// left there by an earlier answer whose body ran past its declared
// Content-Length. The request went out and may have reached the server;
// the connection is closed, so a repeat goes out on another one.
bool is_stale_connection_reply(const Error& error) noexcept;

}  // namespace platform::http
