#pragma once
// The configuration of a Drell client, its defaults, and the composition of
// its user agent.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace drell_sdk::retry {

// The attempt loop's settings: at most max_retries + 1 attempts, the pause
// before each retry growing from base_delay and never above max_delay.
struct RetryConfig {
  std::chrono::nanoseconds base_delay = std::chrono::milliseconds(100);
  std::chrono::nanoseconds max_delay = std::chrono::seconds(30);
  std::uint32_t max_retries = 3;

  // The pause before retry n + 1 (n from 0): base_delay * 2^n, saturating,
  // then at most max_delay.
  std::chrono::nanoseconds delay_for_attempt(std::uint32_t n) const noexcept;
};

}  // namespace drell_sdk::retry

namespace drell_sdk::config {

// The service's public endpoint, used when none is configured.
inline constexpr std::string_view kDefaultEndpoint = "https://north-1.drell.example";
inline constexpr std::string_view kDefaultRegion = "north-1";
// The first word of the composed user agent.
inline constexpr std::string_view kSdkName = "drell-sdk-cpp";
inline constexpr std::string_view kSdkVersion = "2.0.1";

struct ClientConfig {
  std::string endpoint = std::string(kDefaultEndpoint);
  std::string region = std::string(kDefaultRegion);
  std::string user_agent;  // composed by the builder when empty
  std::string user_agent_product_name;
  std::string user_agent_software_name;
  std::string user_agent_software_version;
  std::chrono::milliseconds request_timeout{60000};
  std::chrono::milliseconds connect_timeout{10000};
  retry::RetryConfig retry;
  std::optional<std::map<std::string, std::string>> user_agent_extra;
  std::size_t pool_max_idle_per_host = 1024;
  // Server certificates are always verified; this adds one trusted root
  // (DER), for a service whose certificate a private authority signed.
  std::vector<std::uint8_t> extra_root_certificate;
  bool auth_enabled = true;
  bool enable_crc64_check = true;
  bool auto_content_type = true;
  bool async_file_io = true;
};

class ClientConfigBuilder {
 public:
  // Every setting of ClientConfig may be changed here before build().
  ClientConfig& config() noexcept { return config_; }
  // Adds one user-agent pair; a key given again replaces its value.
  ClientConfigBuilder& add_user_agent_kv(std::string key, std::string value);
  // Composes the user agent when it is empty; nothing else is checked.
  ClientConfig build() &&;

 private:
  ClientConfig config_;
};

// The user agent composed from the parts and pairs (used when the
// configuration names none).
std::string compose_user_agent(const ClientConfig& config);

}  // namespace drell_sdk::config
