#pragma once
// The validated configuration of one SDK client. The builder completes it
// with check, check_control and gen_user_agent; afterwards it is an
// immutable snapshot that every request reads.
//
// An endpoint is "[http://|https://]host[:port]"; the configuration keeps it
// split into scheme ("https://" or "http://"), domain (the host, plus
// ":port" when the endpoint names a port other than the scheme's default)
// and port. An empty text means "not set".
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "yorv_sdk/request/error.h"

namespace yorv_sdk {

struct SplitEndpoint {
  std::string scheme;  // "https://" or "http://"
  std::string domain;  // host, plus ":port" when the endpoint names one
  std::optional<std::uint16_t> port;
  bool host_is_ip_address = false;  // IPv4, or IPv6 in brackets
};

struct ParsedDomain {
  std::string domain;       // host, plus ":port" when the URL names a non-default one
  std::string scheme_name;  // "https", "http"
  std::optional<std::uint16_t> port;
  bool host_is_ip_address = false;
};

struct ConfigHolder {
  std::string region = "north-1";
  std::string scheme;
  std::string domain;
  std::optional<std::uint16_t> port;
  bool domain_is_ip_address = false;  // set by check with the domain
  std::int64_t max_retry_count = 3;
  std::int64_t request_timeout = 120000;    // ms; below 1: no limit
  std::int64_t connection_timeout = 10000;  // ms
  std::uint64_t max_idle_connections = 1024;
  std::int64_t idle_connection_timeout = 60000;  // ms
  std::int64_t dns_cache_time = 15;              // minutes; below 1: no caching resolver
  bool dns_cache_async_refresh = true;
  std::string proxy_host;        // empty: no proxy
  std::int64_t proxy_port = -1;  // below 0: none given
  std::string proxy_username;
  std::string proxy_password;
  std::string ca_cert_path;      // an extra trusted root, DER
  std::string client_cert_path;  // PEM holding the client certificate and its key
  std::string client_key_path;   // must be set for the identity to be used; not read
  bool verify_certificates = true;
  std::int64_t max_redirects = 0;                  // below 1: redirects reach the caller
  std::int64_t expect_continue_threshold = 65536;  // bytes
  std::int64_t high_latency_log_threshold = 100;   // KiB
  bool enable_crc = true;
  bool auto_content_type = true;
  bool is_custom_domain = false;
  bool skip_metadata_encoding = false;
  bool file_reader_mode = false;
  std::string user_agent_product;
  std::string user_agent_client;
  std::string user_agent_version;
  std::optional<std::map<std::string, std::string>> user_agent_pairs;
  std::string user_agent;

  static ConfigHolder default_config() { return ConfigHolder{}; }

  // Sets region, scheme, domain, port and domain_is_ip_address from the
  // trimmed region and the endpoint (the region's default endpoint when it
  // is empty). Changes nothing on failure.
  Result<void> check(std::string endpoint, std::string region);
  // Checks that the control endpoint (the region's default when empty)
  // names the same port as the data endpoint. Changes nothing.
  Result<void> check_control(std::string control_endpoint) const;
  Result<SplitEndpoint> split_endpoint(std::string_view endpoint) const;
  // Parses an absolute URL by the WHATWG rules and keeps its host and port.
  Result<ParsedDomain> parse_domain(std::string_view url) const;
  void gen_user_agent();

  // "bucket.domain", or the domain alone for no bucket or a custom domain;
  // an empty `domain` means the configured one.
  std::string get_host(std::string_view bucket) const;
  std::string get_host_with_domain(std::string_view bucket, std::string_view domain,
                                   bool is_custom_domain) const;
  // "scheme[bucket.]domain[/encoded key]"; empty scheme or domain mean the
  // configured ones.
  std::string get_endpoint(std::string_view bucket, std::string_view key) const;
  std::string get_endpoint_with_domain(std::string_view bucket, std::string_view key,
                                       std::string_view scheme, std::string_view domain,
                                       bool with_key, bool is_custom_domain) const;
};

// A bucket is addressed as the first label of the host name, which an IP
// address cannot take: a request for a bucket whose domain is one is refused
// before it is built, rather than sent to a host that does not exist.
// Requests without a bucket, and a custom domain, put nothing in front.
Result<void> check_bucket_in_host(std::string_view bucket, std::string_view domain,
                                  bool domain_is_ip_address, bool is_custom_domain);

// The product token that starts every user agent of this library.
inline constexpr std::string_view kUserAgentProduct = "yorv-sdk-cpp";
inline constexpr std::string_view kUserAgentVersion = "2.0.0";

}  // namespace yorv_sdk
