// Building a client, and swapping its credentials.
#include "drell_sdk/client/client.h"

#include <fmt/format.h>

#include "drell_sdk/dns/shuffling_resolver.h"
#include "drell_sdk/types/limited_body.h"

namespace drell_sdk::client {
namespace {

// Lets a path that begins with "/" be appended without doubling it: "h//" becomes "h". A text of
// slashes alone becomes empty.
std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

std::shared_ptr<ClientInner> make_inner(credential::Credentials credentials,
                                        config::ClientConfig config,
                                        std::shared_ptr<platform::http::Client> http,
                                        std::shared_ptr<platform::Clock> clock) {
  auto inner = std::make_shared<ClientInner>();
  // Read before config is moved away below. The stored config keeps the endpoint as given; only
  // base is trimmed.
  inner->base = without_trailing_slashes(config.endpoint);
  inner->base_url = platform::Url::parse(inner->base);
  inner->config = std::move(config);
  inner->http = std::move(http);
  // Held as a const object that is replaced whole, never edited, so a request that has loaded it
  // keeps a consistent set.
  inner->credentials.store(std::make_shared<const credential::Credentials>(std::move(credentials)));
  inner->clock = clock ? std::move(clock) : platform::monotonic_clock();
  return inner;
}

error::Result<std::shared_ptr<platform::http::Client>> build_http(
    const config::ClientConfig& config, std::shared_ptr<platform::Runtime> runtime) {
  // A runtime passed in wins, then the one the caller is running on, and the global one comes
  // last.
  if (!runtime) {
    runtime = platform::Runtime::current_shared();
    if (!runtime) runtime = platform::Runtime::global();
  }
  platform::http::ClientOptions options;
  options.user_agent = config.user_agent;
  options.connect_timeout = config.connect_timeout;
  options.request_timeout = config.request_timeout;
  options.pool_max_idle_per_host = config.pool_max_idle_per_host;
  options.resolver = std::make_shared<dns::ShufflingDnsResolver>();
  // No proxy: the environment's proxy settings are never read. Server
  // certificates are always verified.
  options.accept_invalid_certs = false;
  options.extra_root_der = config.extra_root_certificate;
  auto http = platform::http::Client::create(std::move(runtime), std::move(options));
  if (!http) {
    return error::client_error(
        fmt::format("failed to build http client: {}", http.error().message));
  }
  return std::move(*http);
}

}  // namespace

ClientBuilder Client::builder(credential::Credentials credentials) {
  return ClientBuilder(std::move(credentials));
}

error::Result<Client> Client::with_config(credential::Credentials credentials,
                                          config::ClientConfig config,
                                          std::shared_ptr<platform::Runtime> runtime) {
  // The HTTP client is built first because build_http reads config, which is moved into the client
  // afterwards. The null clock selects the monotonic one.
  auto http = build_http(config, std::move(runtime));
  if (!http) return std::unexpected(std::move(http.error()));
  return Client(make_inner(std::move(credentials), std::move(config), std::move(*http), nullptr));
}

// Consumes the builder. If an HTTP client was supplied it is used as it is: the runtime is
// ignored, and the timeouts, pool size and extra root certificate in config are not applied to it.
error::Result<Client> ClientBuilder::build() && {
  config::ClientConfig config = std::move(config_).build();
  std::shared_ptr<platform::http::Client> http = std::move(http_);
  if (!http) {
    auto built = build_http(config, std::move(runtime_));
    if (!built) return std::unexpected(std::move(built.error()));
    http = std::move(*built);
  }
  return Client(
      make_inner(std::move(credentials_), std::move(config), std::move(http), std::move(clock_)));
}

// Const because only the shared inner state changes. Code that loaded the earlier credentials
// keeps them alive until it lets go; later loads get the new ones.
void Client::refresh_credential(credential::Credentials credentials) const {
  inner_->credentials.store(
      std::make_shared<const credential::Credentials>(std::move(credentials)));
}

credential::TokenEndpoint Client::token_endpoint() const {
  // Token requests go through the same HTTP client as the others and so share its connections and
  // limits.
  return credential::TokenEndpoint{inner_->http, inner_->base};
}

asio::awaitable<error::Result<platform::Bytes>> Client::read_limited_response_body(
    platform::http::Response& response) {
  // The texts are matched by position: the first takes the announced length and the limit, the
  // second the limit alone. The awaitable refers to response, which must outlive the wait.
  return types::read_limited_body(response, kMaxResponseBody,
                                  {"response body too large: {} bytes, max allowed: {} bytes",
                                   "response body exceeds max allowed size: {} bytes"});
}

}  // namespace drell_sdk::client
