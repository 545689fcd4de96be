// One attempt of one request: URL, fixed headers, authentication, send.
#include <fmt/format.h>

#include "client/log_event.h"
#include "client/token_failure.h"
#include "drell_sdk/auth/signing.h"
#include "drell_sdk/client/client.h"
#include "drell_sdk/client/response_check.h"
#include "platform/codec/encoding.h"

namespace drell_sdk::client {
namespace {

using platform::log::Level;

// The characters a request path may hold as it is: unreserved, sub-delims,
// ":", "@", "/" and percent escapes. Paths are built by paths.h, which
// encodes everything else.
bool is_path_text(std::string_view path) {
  // A '%' passes without a look at the digits after it. '?' and '#' are refused because they would
  // end the path inside the URL, and an empty path fails the leading slash test.
  for (const char c : path) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("-._~!$&'()*+,;=:@/%").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return path.starts_with('/');
}

// A value outside visible ASCII enters the signature as empty text, while the header itself is
// sent unchanged.
std::string signing_value(std::string_view value) {
  return is_visible_ascii(value) ? std::string(value) : std::string();
}

}  // namespace

// Runs its checks before the send, so a refused attempt does not reach the service for the call
// itself. The signature covers the headers present when it is made, so content-type, x-date, host
// and the security token must be set before it, and authorization comes last. The method and path
// are views and must stay alive until the coroutine ends.
asio::awaitable<error::Result<SentResponse>> Client::send_raw(
    std::string_view method, std::string_view path, const std::optional<QueryPairs>& query,
    types::HeaderMap headers, platform::http::Body body,
    const std::optional<std::string>& content_type, bool fresh_connection) const {
  const ClientInner& inner = *inner_;
  if (!inner.base_url) {
    co_return error::client_error(fmt::format("invalid url: {}", inner.base_url.error().message));
  }
  const platform::Url& base = *inner.base_url;
  // The request path is appended to the endpoint's, so a query or fragment there would have no
  // proper place in the result.
  if (base.query() || base.fragment() || (base.scheme() != "http" && base.scheme() != "https")) {
    co_return error::client_error("invalid url: the endpoint must be an http or https address");
  }
  if (!is_path_text(path)) {
    co_return error::client_error("invalid url: the path holds text a request line cannot carry");
  }
  // The endpoint's own path, if any, comes before the request's.
  std::string sent_path = base.path() == "/" ? std::string() : base.path();
  // Base path "/api" and path "/v1/x" give "/api/v1/x"; a bare "/" was dropped above, or the
  // result would start with "//".
  sent_path += path;
  std::string url = base.origin() + sent_path;
  if (query) {
    url += '?';
    url += platform::form_urlencoded_serialize(*query);
  }
  // Taken once, so the x-date header and the signature carry the same time.
  const std::string x_date = auth::format_x_date(platform::now_utc());

  // A given type overrides one already in the headers, and so does the JSON default when there is
  // a body; with neither, the headers stay as they came.
  if (content_type) {
    if (!is_header_value(*content_type)) {
      co_return error::client_error("invalid content-type: failed to parse header value");
    }
    headers.set("content-type", *content_type);
  } else if (!body.is_none()) {
    headers.set("content-type", "application/json");
  }
  headers.set("x-date", x_date);
  headers.set("host", base.host_with_port());

  // Stays empty with static keys or with authentication off; only an OAuth attempt reports which
  // token set it used.
  std::optional<std::uint64_t> token_generation;
  if (inner.config.auth_enabled) {
    // One snapshot for the whole attempt.
    const std::shared_ptr<const credential::Credentials> credentials = inner.credentials.load();
    if (const credential::StaticKeys* keys = credentials->keys()) {
      if (keys->security_token) {
        if (!is_header_value(*keys->security_token)) {
          co_return error::client_error("invalid security token: failed to parse header value");
        }
        headers.set("x-security-token", *keys->security_token);
      }
      std::vector<auth::HeaderEntry> entries;
      entries.reserve(headers.entries().size());
      for (const auto& [name, value] : headers.entries()) {
        entries.emplace_back(name, signing_value(value));
      }
      // The service signs the path its caller named, encoded one way: the
      // escapes of the request line are undone and every byte outside the
      // unreserved set is encoded again (the ':' of an action included).
      const std::string signed_path =
          auth::uri_encode(platform::percent_decode_lenient(sent_path), false);
      // The payload argument is the hash of a fixed constant, not of the body, so the signature
      // does not depend on the body's bytes.
      std::string authorization = auth::sign_request(
          method, url, signed_path, x_date, entries, auth::sha256_hex_str(auth::kUnsignedPayload),
          keys->access_key, keys->secret_key, inner.config.region, auth::kService);
      if (!is_header_value(authorization)) {
        co_return error::client_error("invalid authorization: failed to parse header value");
      }
      headers.set("authorization", std::move(authorization));
    } else if (const credential::OAuthCredentials* oauth = credentials->oauth()) {
      const credential::TokenEndpoint endpoint = token_endpoint();
      // Needs a running runtime to spawn the worker; later attempts find it started and return at
      // once.
      if (auto started = oauth->ensure_refresh_worker(endpoint); !started) {
        co_return std::unexpected(std::move(started.error()));
      }
      if (auto ensured = co_await oauth->ensure_access_token(endpoint); !ensured) {
        // The renewal is a request of its own, so its transport failure is marked with the call it
        // was made for.
        co_return std::unexpected(token_request_failure(std::move(ensured.error()), method, path));
      }
      // Loads the token set anew, so the generation returned is that of the token really placed in
      // the header, even if a renewal came in between. It is the number renew_after_refusal
      // expects.
      auto generation = oauth->apply_bearer_auth(headers);
      if (!generation) co_return std::unexpected(std::move(generation.error()));
      token_generation = *generation;
    }
  }

  // Must come before the request is built, which moves the URL away.
  detail::log_event(Level::debug, detail::kClientTarget, "executing DRELL request", [&] {
    return detail::EventFields{{"method", std::string(method)}, {"url", url}};
  });
  platform::http::Request request{std::string(method), std::move(url)};
  request.headers.reserve(headers.entries().size());
  for (const auto& [name, value] : headers.entries()) request.headers.push_back({name, value});
  request.body = std::move(body);
  request.fresh_connection = fresh_connection;
  auto response = co_await inner.http->send(std::move(request));
  if (!response) co_return std::unexpected(error::Error::http_send(std::move(response.error())));
  co_return SentResponse{std::move(*response), token_generation};
}

}  // namespace drell_sdk::client
