#include "qorvel_yorv_sdk/transport/transport.h"

#include <fmt/format.h>

#include <array>
#include <cstdlib>

#include "platform/codec/encoding.h"
#include "platform/http/error.h"
#include "platform/log/log.h"
#include "platform/text/utf8.h"
#include "qorvel_yorv_sdk/request/fields.h"
#include "qorvel_yorv_sdk/request/signer.h"
#include "qorvel_yorv_sdk/transport/dns.h"
#include "qorvel_yorv_sdk/vexo/vexo_task.h"

namespace qorvel_yorv_sdk {
namespace {

constexpr std::string_view kTarget = "qorvel_yorv_sdk::transport";

// A client is bound to one bucket, and a process may use hundreds: each of
// its multi handles holds descriptors, so there are at most this many
// whatever the number of runtime workers. Fewer cost a single busy bucket
// throughput on eight cores (bench/README.md, "In-house backend").
constexpr std::size_t kMaxMultiHandles = 8;

// The service's public endpoints, addressed with the bucket in the host.
constexpr std::array<std::string_view, 19> kPublicDomains = {
    "yorvstorage.com",           "north-1.yorvstorage.com",  "north-2.yorvstorage.com",
    "east-1.yorvstorage.com",    "south-1.yorvstorage.com",  "south-2.yorvstorage.com",
    "north-1.yorvstorage.net",   "north-2.yorvstorage.net",  "east-1.yorvstorage.net",
    "south-1.yorvstorage.net",   "south-2.yorvstorage.net",  "north-1.yorv-internal.com",
    "north-2.yorv-internal.com", "east-1.yorv-internal.com", "south-1.yorv-internal.com",
    "south-2.yorv-internal.com", "accelerate.yorvstorage.com",
    "dualstack.yorvstorage.com", "global.yorvstorage.com"};

// Headers whose values are credentials: shown masked in debug lines.
bool secret_header(std::string_view name) {
  return name == "x-yorv-security-token" || name == "x-yorv-signature" ||
         name == "x-yorv-copy-signature" || name == "authorization";
}

// Names and values quoted and escaped as texts are in a debug form: a
// caller's value holding quotes cannot pass for further headers.
std::string headers_debug(const std::vector<platform::http::Header>& headers) {
  std::string out = "{";
  for (const platform::http::Header& header : headers) {
    if (out.size() > 1) out.append(", ");
    platform::append_debug_quoted(out, header.name);
    out.append(": ");
    platform::append_debug_quoted(
        out, secret_header(header.name) ? std::string_view("***") : std::string_view(header.value));
  }
  out.push_back('}');
  return out;
}

bool env_is_true(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return false;
  std::string_view text(value);
  if (text.size() != 4) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "true"[i]) return false;
  }
  return true;
}

std::string addr_list_text(const std::vector<SocketAddr>& addrs) {
  std::string out = "[";
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    if (i > 0) out.append(", ");
    out.append(socket_addr_text(addrs[i]));
  }
  out.push_back(']');
  return out;
}

// A fixed endpoint may carry "user:password@" before its host, which then
// rides in every URL: log lines show only that it is there.
std::string without_user_info(std::string_view text) {
  const std::size_t scheme_end = text.find("://");
  const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const std::string_view authority = text.substr(start, text.find_first_of("/?#", start) - start);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  std::string shown(text.substr(0, start));
  shown.append("***").append(text.substr(start + at));
  return shown;
}

std::optional<std::string> optional_text(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

std::string get_url_from_endpoint(std::string_view scheme, std::string_view host,
                                  std::string_view bucket, std::string_view key) {
  bool virtual_host = false;
  for (std::string_view domain : kPublicDomains) {
    if (host.ends_with(domain)) {
      virtual_host = true;
      break;
    }
  }
  const std::string encoded = url_encode_with_safe(key, "/");
  if (virtual_host) {
    if (key.empty()) return fmt::format("{}://{}.{}", scheme, bucket, host);
    return fmt::format("{}://{}.{}/{}", scheme, bucket, host, encoded);
  }
  if (key.empty()) return fmt::format("{}://{}/{}", scheme, host, bucket);
  return fmt::format("{}://{}/{}/{}", scheme, host, bucket, encoded);
}

Result<ServiceResolver> build_resolver(bool use_vexo, const ConfigHolder& config,
                                       const std::string& bucket, const DiscoveryOptions& options,
                                       std::shared_ptr<platform::Runtime> runtime) {
  ServiceResolver resolver;
  resolver.discovery = options.discovery;
  if (!use_vexo) {
    resolver.source = ServiceResolver::Discovery{config.get_service_name(), optional_text(config.idc),
                                                 optional_text(config.cluster),
                                                 optional_text(config.addr_family)};
    return resolver;
  }
  // The bucket goes into the naming requests: only a valid name does.
  if (auto checked = check_bucket(bucket); !checked) return std::unexpected(std::move(checked.error()));
  VexoOptions vexo;
  vexo.bucket = bucket;
  vexo.service_name = config.service_name;
  vexo.idc = config.idc;
  vexo.vexo_idc = config.vexo_idc.empty() ? config.idc : config.vexo_idc;
  vexo.cluster = config.cluster;
  vexo.remote_quib = config.remote_quib;
  vexo.endpoint = options.vexo_endpoint;
  vexo.addr_family = config.addr_family;
  vexo.discovery = options.discovery;
  vexo.clock = options.clock;
  vexo.runtime = std::move(runtime);
  auto task = VexoTask::create(std::move(vexo));
  if (!task) return std::unexpected(std::move(task.error()));
  resolver.source = ServiceResolver::Vexo{std::move(*task)};
  return resolver;
}

YorvTransport::YorvTransport(std::string bucket, std::shared_ptr<platform::http::Client> client,
                             std::shared_ptr<const ConfigHolder> config,
                             std::shared_ptr<AddrManager> addr_manager)
    : bucket_(std::move(bucket)),
      client_(std::move(client)),
      config_(std::move(config)),
      addr_manager_(std::move(addr_manager)) {}

platform::http::ClientOptions http_client_options(const ConfigHolder& config) {
  platform::http::ClientOptions options;
  options.user_agent = config.user_agent;
  options.connect_timeout = std::chrono::milliseconds(config.connection_timeout);
  options.request_timeout = std::chrono::milliseconds(config.request_timeout);
  options.pool_idle_timeout = std::chrono::seconds((config.idle_connection_time + 999) / 1000);
  options.pool_max_idle_per_host = static_cast<std::size_t>(config.max_connections);
  options.resolver = ShuffledDnsResolver::shared();
  options.accept_invalid_certs = !config.verify_tls;
  options.max_multi_handles = kMaxMultiHandles;
  return options;
}

asio::awaitable<Result<std::shared_ptr<YorvTransport>>> YorvTransport::create(
    std::string bucket, std::shared_ptr<const ConfigHolder> config,
    std::shared_ptr<platform::Runtime> runtime, DiscoveryOptions discovery) {
  std::shared_ptr<AddrManager> manager;
  if (!config->endpoint.empty()) {
    YORV_DEBUG(kTarget, kTarget, "Using fixed endpoint: {}", without_user_info(config->endpoint));
  } else {
    const bool use_vexo = config->use_vexo || !env_is_true("YORV_FORCE_QUIB");
    YORV_DEBUG(kTarget, kTarget,
               "No endpoint configured, creating address manager for service discovery "
               "(use_vexo={})",
               use_vexo);
    ServiceResolver resolver;
    std::vector<SocketAddr> fixed;
    if (const char* value = std::getenv("TEST_YORVAPI_ADDR"); value != nullptr) {
      fixed = parse_socket_addr_list(value);
    }
    if (!fixed.empty()) {
      YORV_DEBUG(kTarget, kTarget, "Using static addresses from TEST_YORVAPI_ADDR: {}",
                 addr_list_text(fixed));
      resolver.discovery = discovery.discovery;
      resolver.source = ServiceResolver::Static{std::move(fixed)};
    } else {
      auto built = build_resolver(use_vexo, *config, bucket, discovery, runtime);
      if (!built) co_return std::unexpected(std::move(built.error()));
      resolver = std::move(*built);
    }
    auto created = co_await AddrManager::create(std::move(resolver), discovery.settings, discovery.clock);
    if (!created) {
      co_return client_error(
          fmt::format("Failed to create address manager: {}", created.error().to_string()));
    }
    manager = std::move(*created);
  }
  auto client = platform::http::Client::create(std::move(runtime), http_client_options(*config));
  if (!client) {
    co_return client_error(fmt::format("Failed to create HTTP client: {}", client.error().message));
  }
  auto transport = std::make_shared<YorvTransport>(std::move(bucket), std::move(*client),
                                                   std::move(config), std::move(manager));
  co_return transport;
}

asio::awaitable<Result<platform::http::Response>> YorvTransport::execute(
    OutgoingRequest outgoing) const {
  std::string host;
  std::optional<SocketAddr> picked;
  if (addr_manager_) {
    picked = co_await addr_manager_->get_addr();
    if (!picked) co_return client_error("No available addresses from address manager");
    host = socket_addr_text(*picked);
  } else {
    host = config_->endpoint;
  }
  std::string query;
  if (outgoing.query != nullptr && *outgoing.query) {
    query.push_back('?');
    bool first = true;
    for (const auto& [key, value] : **outgoing.query) {
      if (!first) query.push_back('&');
      first = false;
      query.append(platform::form_urlencode(key)).append("=").append(platform::form_urlencode(value));
    }
  }
  std::string url =
      get_url_from_endpoint(config_->scheme, host, outgoing.bucket, outgoing.key) + query;
  // The user information is masked in the endpoint, not in the whole URL:
  // an endpoint that names a scheme of its own puts it after a second "://".
  YORV_DEBUG(kTarget, kTarget, "Executing request: {} {}, headers: {}", method_name(outgoing.method),
             get_url_from_endpoint(config_->scheme, without_user_info(host), outgoing.bucket,
                                   outgoing.key) +
                 query,
             headers_debug(outgoing.headers));
  platform::http::Request request(std::string(method_name(outgoing.method)), std::move(url));
  request.headers = std::move(outgoing.headers);
  if (outgoing.body) request.body = platform::http::Body::stream(std::move(outgoing.body), outgoing.body_length);
  request.fresh_connection = outgoing.fresh_connection;
  auto response = co_await client_->send(std::move(request));
  if (!response) {
    const platform::Error& error = response.error();
    // Discovery may list port 0, which no request can be sent to: the
    // address fails as one that refuses connections, or it would stay in
    // the list and fail its share of requests for good.
    const bool unusable_addr = picked && picked->port() == 0;
    if (platform::http::is_transport_failure(error) || unusable_addr) {
      if (picked) addr_manager_->cnt_fail(*picked);
      GenericError cause = GenericError::http_request(
          error.message, !unusable_addr && !platform::http::is_connect_failure(error));
      cause.in_message = true;
      co_return client_error(fmt::format("Request failed: {}", error.message), std::move(cause));
    }
    // The request's own body failed: nothing the address did.
    co_return client_error(fmt::format("Request failed: {}", error.message));
  }
  if (picked) {
    // A server that answers with an error of its own is not a healthy one.
    if (response->status() >= 500) {
      addr_manager_->cnt_fail(*picked);
    } else {
      addr_manager_->cnt_success(*picked);
    }
  }
  co_return std::move(*response);
}

}  // namespace qorvel_yorv_sdk
