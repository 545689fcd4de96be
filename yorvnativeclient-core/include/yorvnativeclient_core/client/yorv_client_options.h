#pragma once
// What a core client is built from: the credentials, the addressing of the
// service, and every option of the construction with the defaults the
// Python constructors give.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "platform/runtime/runtime.h"
#include "yorvnativeclient_core/metrics/sink.h"

namespace yorvnativeclient_core::yorv_client {

// Credentials handed to construction.
struct AuthType {
  // Accepted by every backend; the in-house backend ignores the token.
  struct AccessKey {
    std::string ak;
    std::string sk;
    std::optional<std::string> security_token;
    friend bool operator==(const AccessKey&, const AccessKey&) = default;
  };
  // Accepted by the Drell backend only.
  struct OAuth {
    std::string access_token;
    std::optional<std::string> refresh_token;
    friend bool operator==(const OAuth&, const OAuth&) = default;
  };

  AuthType() = default;
  AuthType(AccessKey access_key) : value(std::move(access_key)) {}
  AuthType(OAuth oauth) : value(std::move(oauth)) {}

  const AccessKey* access_key() const noexcept { return std::get_if<AccessKey>(&value); }
  const OAuth* oauth() const noexcept { return std::get_if<OAuth>(&value); }

  std::variant<AccessKey, OAuth> value;
  friend bool operator==(const AuthType&, const AuthType&) = default;
};

// How the service is found.
struct ServiceDomainType {
  // A region and, optionally, an endpoint; accepted by every backend.
  struct Endpoint {
    std::string region;
    std::optional<std::string> endpoint;  // absent: the region's default
    friend bool operator==(const Endpoint&, const Endpoint&) = default;
  };
  // A service name resolved by discovery; the in-house backend only. The
  // further text and the flag are carried for that backend, which gives
  // them their meaning.
  struct Quib {
    std::string service_name;
    std::optional<std::string> idc;
    std::optional<std::string> cluster;
    std::optional<std::string> further_text;
    std::optional<std::string> addr_family;
    bool flag = false;
    friend bool operator==(const Quib&, const Quib&) = default;
  };

  ServiceDomainType() = default;
  ServiceDomainType(Endpoint endpoint) : value(std::move(endpoint)) {}
  ServiceDomainType(Quib quib) : value(std::move(quib)) {}

  const Endpoint* endpoint() const noexcept { return std::get_if<Endpoint>(&value); }
  const Quib* quib() const noexcept { return std::get_if<Quib>(&value); }

  std::variant<Endpoint, Quib> value;
  friend bool operator==(const ServiceDomainType&, const ServiceDomainType&) = default;
};

inline constexpr std::int64_t kDefaultPartSize = 8388608;

// Default part sizes of the client's streams, in bytes.
struct PartSizes {
  std::int64_t read_part_size = kDefaultPartSize;
  std::int64_t write_part_size = kDefaultPartSize;
  std::int64_t copy_part_size = kDefaultPartSize;
  friend bool operator==(const PartSizes&, const PartSizes&) = default;
};

// Connection settings handed to the backend.
struct Timeouts {
  std::int64_t connection_timeout_ms = 10000;
  std::int64_t request_timeout_ms = 120000;
  std::int64_t max_connections = 10000;
  friend bool operator==(const Timeouts&, const Timeouts&) = default;
};

// Turns on the on-disk read cache below `folder`.
struct CacheConfig {
  std::string folder;
  std::int64_t block_size = 0;
  std::int64_t time_to_live = 0;
  std::int64_t size_limit = 0;
};

// Turns on staging of write parts in temporary files below `folder`, within
// `quota` bytes (0 or less: no limit).
struct TempFileConfig {
  std::string folder;
  std::int64_t quota = 0;
};

// The options of a client. The defaults are those of the Python
// constructors.
struct YorvClientOptions {
  // The backend: uni_client::kCloudTypeDrell, kCloudTypeQorvelYorv, or
  // anything else for the public service.
  std::uint8_t cloud_type = 0;
  AuthType auth_type;
  ServiceDomainType service_domain_type;
  PartSizes part_sizes;
  std::int64_t max_retry_count = 3;
  std::int64_t max_prefetch_tasks = 3;
  std::int64_t shared_prefetch_tasks = 32;
  bool enable_crc = true;
  std::int64_t max_upload_part_tasks = 3;
  std::int64_t shared_upload_part_tasks = 32;
  std::int64_t max_upload_part_copy_tasks = 3;
  std::int64_t shared_upload_part_copy_tasks = 32;
  // Worker threads of a runtime built for this client; below 1: the
  // machine's parallelism.
  std::int64_t runtime_threads = 0;
  bool dns_cache_async_refresh = false;
  // Absent: 10000 ms, 120000 ms and 10000 connections.
  std::optional<Timeouts> timeouts;
  // (product, version) added to the user agent.
  std::optional<std::pair<std::string, std::string>> user_agent;
  // Used instead of a runtime of the client's own when set.
  std::shared_ptr<platform::Runtime> shared_runtime;
  std::optional<CacheConfig> cache_config;
  std::optional<TempFileConfig> temp_file_config;
  // Bytes of write buffers; 0 means no limit, anything from 1 to 10 MiB
  // becomes 10 MiB.
  std::int64_t buffer_quota = 0;
  // Request-body pacing; a capacity of 0 means none.
  std::int64_t rate_limit_capacity = 0;
  std::int64_t rate_limit_rate = 0;
};

// Settings that the blocking construction fixes and that only the
// asynchronous construction lets a caller choose.
struct ConstructionSettings {
  // Starts the gauge task.
  bool metrics_enabled = false;
  // Puts the cache and temporary folders below a fresh time-ordered UUID.
  bool unique_folder = true;
  bool verify_tls_certificate = true;
  bool is_custom_domain = false;
  // Handed to the backend unchanged; absent keeps the backend's default.
  std::optional<bool> backend_flag;
  // Where metrics go; null: a sink that discards them.
  std::shared_ptr<metrics::MClient> metrics_client;
  // Period of the gauge task.
  std::chrono::nanoseconds gauge_period = std::chrono::seconds(30);
};

}  // namespace yorvnativeclient_core::yorv_client
