#pragma once
// The configuration of one in-house client, fixed once the client is built.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qorvel_yorv_sdk {

// The service name discovery looks up when none is configured.
inline constexpr std::string_view kDefaultServiceName = "yorv.access.api";
// The first word of every user agent.
inline constexpr std::string_view kSdkProduct = "qorvel-yorv-sdk";
inline constexpr std::string_view kSdkVersion = "0.1.15";

struct ConfigHolder {
  // Host with an optional ":port", without scheme; empty: discovery.
  std::string endpoint;
  std::string scheme = "http";
  std::string service_name = std::string(kDefaultServiceName);
  std::string idc;
  // Data centre whose naming service is asked; empty: `idc`.
  std::string vexo_idc;
  // Written into the signature; set only for a fixed endpoint.
  std::string region;
  std::string cluster = "default";
  std::string addr_family;  // "dual-stack", "v6", "v4" or empty
  // Sent as "x-yorv-remote-quib" on every request.
  std::string remote_quib = "-";
  std::string user_agent_product;
  std::string user_agent_name;
  std::string user_agent_version;
  std::string user_agent;  // written by gen_user_agent
  std::optional<std::map<std::string, std::string>> user_agent_extras;
  std::uint64_t max_retry_count = 3;
  std::uint64_t request_timeout = 10000;     // ms
  std::uint64_t connection_timeout = 10000;  // ms
  std::uint64_t max_connections = 1024;      // idle connections kept per host
  std::uint64_t idle_connection_time = 60000;  // ms
  // Discovery always through the naming service.
  bool use_vexo = false;
  bool enable_crc = true;
  bool verify_tls = true;
  bool no_proxy = false;
  // Upload files read with every read bounded by the size at opening.
  bool blocking_file_read = false;

  // Computes `user_agent` from the three identity parts and the extras.
  void gen_user_agent();
  // `service_name`, then ".service." and `idc` when `idc` is set.
  std::string get_service_name() const;
};

}  // namespace qorvel_yorv_sdk
