/*
 * Collects client settings and turns them into a running client. The setters only store values;
 * build checks them, derives the HTTP options, then wires up the runtime, shutdown channel, DNS
 * resolver, credentials and HTTP client. The order inside build matters, because later steps read
 * what earlier ones have filled in and several values are moved away at their last use. Background
 * tasks share the client's closed flag and shutdown channel, which is how they learn that it has
 * gone.
 */
#include <algorithm>
#include <chrono>

#include "yorv_sdk/client/client.h"
#include "yorv_sdk/client/dns_resolver.h"
#include "yorv_sdk/client/proxy.h"
#include "yorv_sdk/client/tls_material.h"

namespace yorv_sdk {

namespace {

using std::chrono::milliseconds;

// The HTTP client checks both proxies when it is created; its message
// names the one it refused.
YorvError http_client_failure(const platform::Error& error) {
  // Sorts the failure by the start of the message text, so these prefixes must stay equal to the
  // HTTP client's wording. A message that matches neither gets the general error; in each case the
  // original text is kept as the cause.
  const std::string_view message = error.message;
  if (message.starts_with("invalid http proxy url")) {
    return YorvError::client_error_with_cause("build http proxy error",
                                              GenericError::default_error(error.message));
  }
  if (message.starts_with("invalid https proxy url")) {
    return YorvError::client_error_with_cause("build https proxy error",
                                              GenericError::default_error(error.message));
  }
  return YorvError::client_error_with_cause("build yorv client error",
                                            GenericError::default_error(error.message));
}

// Translates the configuration into HTTP options. It needs the user agent to be generated already,
// and it stops at the first proxy or certificate that cannot be built.
Result<platform::http::ClientOptions> http_client_options(const ConfigHolder& config) {
  platform::http::ClientOptions options;
  // curl's own "Accept: */*" stays; no-delay on and keep-alive probes off
  // are the HTTP client's fixed socket settings.
  options.user_agent = config.user_agent;
  // Negative timeouts are raised to 0, so -5 becomes 0 and not a negative duration.
  options.connect_timeout = milliseconds(std::max<std::int64_t>(0, config.connection_timeout));
  // The pool counts in whole seconds, and rounding up keeps a short timeout from becoming 0: 1500
  // ms gives 2 s, and 1 ms gives 1 s.
  options.pool_idle_timeout = std::chrono::ceil<std::chrono::seconds>(
      milliseconds(std::max<std::int64_t>(0, config.idle_connection_timeout)));
  options.pool_max_idle_per_host = static_cast<std::size_t>(config.max_idle_connections);
  options.request_timeout = milliseconds(config.request_timeout >= 1 ? config.request_timeout : 0);
  options.max_redirects =
      config.max_redirects >= 1 ? static_cast<std::size_t>(config.max_redirects) : 0;

  auto proxy = build_proxy(config);
  if (!proxy) return std::unexpected(std::move(proxy.error()));
  // One proxy setting serves both schemes. The first assignment copies it and the second moves it,
  // so their order must stay.
  options.http_proxy = *proxy;
  options.https_proxy = std::move(*proxy);

  options.accept_invalid_certs = !config.verify_certificates;
  // An empty path means no extra root certificate was asked for; a path that cannot be loaded is
  // an error.
  if (!config.ca_cert_path.empty()) {
    auto der = build_certificate(config.ca_cert_path);
    if (!der) return std::unexpected(std::move(der.error()));
    options.extra_root_der = std::move(*der);
  }
  // An identity needs the certificate and its key, so it is built only when both paths are set.
  if (!config.client_cert_path.empty() && !config.client_key_path.empty()) {
    auto identity = build_identity(config.client_cert_path, config.client_key_path);
    if (!identity) return std::unexpected(std::move(identity.error()));
    options.client_identity_pem = std::move(*identity);
  }
  // Over TLS the server picks HTTP/2 or HTTP/1.1; plain http is HTTP/1.1.
  options.enable_http2 = true;
  return options;
}

}  // namespace

// Used only when no credentials provider is set; the same holds for sk and security_token.
YorvClientBuilder& YorvClientBuilder::ak(std::string value) {
  ak_ = std::move(value);
  return *this;
}

YorvClientBuilder& YorvClientBuilder::sk(std::string value) {
  sk_ = std::move(value);
  return *this;
}

YorvClientBuilder& YorvClientBuilder::security_token(std::string value) {
  security_token_ = std::move(value);
  return *this;
}

YorvClientBuilder& YorvClientBuilder::region(std::string value) {
  region_ = std::move(value);
  return *this;
}

YorvClientBuilder& YorvClientBuilder::endpoint(std::string value) {
  endpoint_ = std::move(value);
  return *this;
}

YorvClientBuilder& YorvClientBuilder::control_endpoint(std::string value) {
  control_endpoint_ = std::move(value);
  return *this;
}

// Takes precedence over the separate keys. Passing null is the same as setting none, and build
// then falls back to the keys.
YorvClientBuilder& YorvClientBuilder::credentials_provider(
    std::shared_ptr<CredentialsProvider> provider) {
  credentials_provider_ = std::move(provider);
  return *this;
}

YorvClientBuilder& YorvClientBuilder::runtime(std::shared_ptr<AsyncRuntime> value) {
  runtime_ = std::move(value);
  return *this;
}

// Replaces all earlier pairs instead of adding to them. Of duplicate keys the last one wins: (a,
// 1) followed by (a, 2) leaves a with 2.
YorvClientBuilder& YorvClientBuilder::user_agent_pairs(
    std::vector<std::pair<std::string, std::string>> pairs) {
  std::map<std::string, std::string> map;
  for (auto& [key, value] : pairs) map.insert_or_assign(std::move(key), std::move(value));
  config_.user_agent_pairs = std::move(map);
  return *this;
}

// Can be called only on an rvalue, since it moves the settings out and leaves the builder spent.
Result<std::shared_ptr<YorvClientImpl>> YorvClientBuilder::build() && {
  ConfigHolder config = std::move(config_);
  if (auto checked = config.check(std::move(endpoint_), std::move(region_)); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // Must follow check, because it compares against the region and port which that call stored.
  if (auto checked = config.check_control(std::move(control_endpoint_)); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // Has to run before the options are made, as they copy the finished user agent.
  config.gen_user_agent();

  auto options = http_client_options(config);
  if (!options) return std::unexpected(std::move(options.error()));

  // From here on a failure destroys the client, which closes the shutdown
  // channel: a refresh task already started ends at its next wait.
  auto client = std::make_shared<YorvClientImpl>();
  std::shared_ptr<AsyncRuntime> runtime =
      runtime_ ? std::move(runtime_) : std::make_shared<PlatformAsyncRuntime>();
  client->runtime_ = runtime;
  // No value is ever sent on this channel; closing it is the signal, and each background task
  // holds a receiver.
  auto [shutdown_sender, shutdown_receiver] = platform::make_channel<std::monostate>(1);
  client->shutdown_sender_ = std::move(shutdown_sender);
  std::vector<platform::JoinHandle<void>> tasks;

  // A cache time below 1 minute leaves the HTTP client with its default resolver.
  if (config.dns_cache_time >= 1) {
    // The resolver attaches a port to its addresses, so without an explicit one the scheme
    // decides: 443 for https, otherwise 80.
    const std::uint16_t port =
        config.port ? *config.port : (config.scheme == "https://" ? 443 : 80);
    auto dns =
        InternalDnsResolver::create(runtime, config.dns_cache_time, config.dns_cache_async_refresh,
                                    port, client->closed_, shutdown_receiver);
    if (dns.refresh_task) tasks.push_back(std::move(*dns.refresh_task));
    options->resolver = std::move(dns.resolver);
  }

  std::shared_ptr<CredentialsProvider> provider = std::move(credentials_provider_);
  // Has to be recorded before the default provider is put in, after which the two cases look
  // alike. It later decides whether keys can be replaced and whether the cache is consulted.
  client->credentials_from_keys_ = provider == nullptr;
  if (!provider) {
    provider = std::make_shared<CommonCredentialsProvider>(
        CommonCredentials(std::move(ak_), std::move(sk_), std::move(security_token_)));
  }

  // The options are moved away here, so the resolver must already be in them.
  auto http_client =
      platform::http::Client::create(runtime->platform_runtime(), std::move(*options));
  if (!http_client) return std::unexpected(http_client_failure(http_client.error()));
  client->http_client_ = std::move(*http_client);

  client->credentials_provider_.store(provider);
  // Fixed keys need no renewal, so the refresh task exists only for a provider supplied by the
  // caller.
  if (!client->credentials_from_keys_) {
    tasks.push_back(async_refresh_credentials(client->closed_, runtime, std::move(provider),
                                              client->cached_credentials_, shutdown_receiver));
  }
  // Config is moved into its shared, constant form last, once nothing here reads it any more.
  client->config_holder_.store(std::make_shared<const ConfigHolder>(std::move(config)));
  client->background_tasks_ = std::move(tasks);
  return client;
}

}  // namespace yorv_sdk
