#pragma once
// One signed request becomes one HTTP exchange: the transport chooses where
// to send it (the fixed endpoint, or one address picked by the address
// manager after refreshing its list when that is due), builds the URL,
// sends, and tells the manager how the address answered. It never retries.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/client.h"
#include "platform/runtime/runtime.h"
#include "qorvel_yorv_sdk/address/manager.h"
#include "qorvel_yorv_sdk/client/config.h"
#include "qorvel_yorv_sdk/request/error.h"
#include "qorvel_yorv_sdk/request/http_request.h"

namespace qorvel_yorv_sdk {

// How discovery is set up; the defaults are the service's. Tests replace
// the agent cache, the clock and the intervals.
struct DiscoveryOptions {
  AddrManagerSettings settings;
  std::shared_ptr<qorvel_sd::CachedClient> discovery;  // null: the process's
  std::shared_ptr<const qorvel_sd::Clock> clock;       // null: the steady clock
  // The naming-service gateway template; none: chosen from the idc.
  std::optional<std::string> vexo_endpoint;
};

// The virtual-host form ("{scheme}://{bucket}.{host}/{key}") for a host that
// ends with one of the service's public domain names, the path form
// ("{scheme}://{host}/{bucket}/{key}") for every other; the key
// percent-encoded with "/" kept, sent as it is (no dot segment removed).
std::string get_url_from_endpoint(std::string_view scheme, std::string_view host,
                                  std::string_view bucket, std::string_view key);

// The HTTP client settings of a configuration: its timeouts (milliseconds),
// its idle connection time (milliseconds, taken up to whole seconds), its
// idle connections per host, user agent and certificate check, the
// shuffling resolver, and at most eight multi handles.
platform::http::ClientOptions http_client_options(const ConfigHolder& config);

// The discovery source of a client: the naming service for the bucket
// (the bucket checked first), or a lookup of the configured service name.
Result<ServiceResolver> build_resolver(bool use_vexo, const ConfigHolder& config,
                                       const std::string& bucket, const DiscoveryOptions& options,
                                       std::shared_ptr<platform::Runtime> runtime);

// A request as it goes on the wire.
struct OutgoingRequest {
  HttpMethod method = HttpMethod::Get;
  std::vector<platform::http::Header> headers;
  Body body;
  std::optional<std::uint64_t> body_length;
  std::string_view bucket;
  std::string_view key;
  const std::optional<FieldMap>* query = nullptr;
  // The request must not reach the service twice: sent on a new
  // connection, so that no layer below repeats it unseen.
  bool fresh_connection = false;
};

class YorvTransport {
 public:
  // Fails with "Failed to create address manager: {}", "Failed to create
  // HTTP client: {}", or the naming-service task's own error.
  static asio::awaitable<Result<std::shared_ptr<YorvTransport>>> create(
      std::string bucket, std::shared_ptr<const ConfigHolder> config,
      std::shared_ptr<platform::Runtime> runtime, DiscoveryOptions discovery = {});

  // The response, whatever its status, or "Request failed: {}" (with an
  // HttpRequestError cause when the exchange itself failed), or "No
  // available addresses from address manager".
  asio::awaitable<Result<platform::http::Response>> execute(OutgoingRequest request) const;

  const std::shared_ptr<AddrManager>& addr_manager() const noexcept { return addr_manager_; }
  const std::shared_ptr<platform::http::Client>& http_client() const noexcept { return client_; }

  YorvTransport(std::string bucket, std::shared_ptr<platform::http::Client> client,
                std::shared_ptr<const ConfigHolder> config,
                std::shared_ptr<AddrManager> addr_manager);

 private:
  std::string bucket_;
  std::shared_ptr<platform::http::Client> client_;
  std::shared_ptr<const ConfigHolder> config_;
  std::shared_ptr<AddrManager> addr_manager_;
};

}  // namespace qorvel_yorv_sdk
