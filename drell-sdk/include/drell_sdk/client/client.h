#pragma once
// The Drell client: one shared inner state (configuration, HTTP client,
// credentials that can be swapped while requests run) behind a cheap
// handle. Copies share the state; any number of requests may run on one
// client from any task. Requests run on the caller's task.
//
// TLS certificates are always verified; a configuration can only add a
// trusted root.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "drell_sdk/config/config.h"
#include "drell_sdk/credential/credentials.h"
#include "drell_sdk/error/error.h"
#include "drell_sdk/rate_limiter/rate_limiter.h"
#include "drell_sdk/types/body.h"
#include "drell_sdk/types/header_map.h"
#include "drell_sdk/types/response_info.h"
#include "platform/http/client.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/runtime.h"
#include "platform/text/url.h"

namespace drell_sdk::client {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::uint64_t kMaxResponseBody = 52428800;

struct ClientInner {
  config::ClientConfig config;
  std::shared_ptr<platform::http::Client> http;
  std::atomic<std::shared_ptr<const credential::Credentials>> credentials;
  // The retry pauses wait on it.
  std::shared_ptr<platform::Clock> clock;
  // The endpoint without trailing "/", and what parsing it gave.
  std::string base;
  platform::Result<platform::Url> base_url = platform::make_error(platform::Errc::parse, "");
};

// The body handed to the attempt loop: none, JSON text (copied into every
// attempt), or an upload body.
using InternalBody = std::variant<std::monostate, platform::Bytes, types::Body>;

// One request as the operations describe it to the attempt loop. `path`
// is percent-encoded already (see paths.h) and sent as it is.
struct RequestSpec {
  std::string method;
  std::string path;
  std::optional<QueryPairs> query;
  types::HeaderMap headers;
  InternalBody body;
  std::optional<std::string> content_type;
  std::optional<std::uint64_t> content_length;
  types::Crc64Cell crc64;
  std::shared_ptr<rate_limiter::RateLimiter> rate_limiter;
  // False for requests that must not be carried out twice (a multipart
  // start or completion, a rename, a copy, a metadata update): once such a
  // request may have reached the service it is not sent again.
  bool idempotent = true;
};

// An answer, and the OAuth token set the request carried (none without
// OAuth).
struct SentResponse {
  platform::http::Response response;
  std::optional<std::uint64_t> token_generation;
};

class ClientBuilder;

class Client {
 public:
  static ClientBuilder builder(credential::Credentials credentials);
  // Builds the HTTP client from `config` as it stands (an empty user agent
  // stays empty). `runtime`: where the HTTP client runs; null means the
  // caller's runtime, else the process runtime.
  static error::Result<Client> with_config(credential::Credentials credentials,
                                           config::ClientConfig config,
                                           std::shared_ptr<platform::Runtime> runtime = nullptr);

  const config::ClientConfig& config() const noexcept { return inner_->config; }
  const std::shared_ptr<platform::http::Client>& http() const noexcept { return inner_->http; }
  std::shared_ptr<const credential::Credentials> credentials() const {
    return inner_->credentials.load();
  }
  // Swaps the credentials in one atomic step: requests that loaded the old
  // ones finish with them, later ones use the new ones, through every copy.
  void refresh_credential(credential::Credentials credentials) const;

  // One attempt: URL, fixed headers, authentication, send. The answer is
  // returned whatever its status, its body unread.
  asio::awaitable<error::Result<SentResponse>> send_raw(
      std::string_view method, std::string_view path, const std::optional<QueryPairs>& query,
      types::HeaderMap headers, platform::http::Body body,
      const std::optional<std::string>& content_type, bool fresh_connection) const;

  // The attempt loop: retries transport time-outs and connection failures
  // with growing pauses (a stream body gets one attempt; a request that is
  // not idempotent is retried only when it never reached the service), and
  // a read whose reply on a pooled connection began with bytes an earlier
  // answer left past its declared length; it sends once more with renewed
  // tokens a request whose OAuth token the service refused (401).
  asio::awaitable<error::Result<platform::http::Response>> execute_with_retry(
      RequestSpec request) const;

  // The whole body, at most 52428800 bytes.
  static asio::awaitable<error::Result<platform::Bytes>> read_limited_response_body(
      platform::http::Response& response);

 private:
  friend class ClientBuilder;
  explicit Client(std::shared_ptr<ClientInner> inner) : inner_(std::move(inner)) {}
  credential::TokenEndpoint token_endpoint() const;

  std::shared_ptr<ClientInner> inner_;
};

class ClientBuilder {
 public:
  explicit ClientBuilder(credential::Credentials credentials)
      : credentials_(std::move(credentials)) {}

  config::ClientConfigBuilder& config() noexcept { return config_; }
  ClientBuilder& runtime(std::shared_ptr<platform::Runtime> runtime) {
    runtime_ = std::move(runtime);
    return *this;
  }
  // A ready HTTP client: nothing is built then.
  ClientBuilder& http_client(std::shared_ptr<platform::http::Client> http) {
    http_ = std::move(http);
    return *this;
  }
  ClientBuilder& clock(std::shared_ptr<platform::Clock> clock) {
    clock_ = std::move(clock);
    return *this;
  }
  // "failed to build http client: {}" when the HTTP client cannot be built.
  error::Result<Client> build() &&;

 private:
  friend class Client;
  credential::Credentials credentials_;
  config::ClientConfigBuilder config_;
  std::shared_ptr<platform::Runtime> runtime_;
  std::shared_ptr<platform::http::Client> http_;
  std::shared_ptr<platform::Clock> clock_;
};

}  // namespace drell_sdk::client
