/*
 * Computes retry delays and completes a client configuration with its user agent. build() composes
 * the agent only when none was set, so one given by the caller is kept as it is, and the product
 * fields and extra pairs then do not show in it.
 */
#include "drell_sdk/config/config.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace drell_sdk::retry {

// Doubles the base n times, then caps it: a base of 100 ms with n = 3 gives 800 ms, or max_delay
// if that is less. A negative base counts as zero.
std::chrono::nanoseconds RetryConfig::delay_for_attempt(std::uint32_t n) const noexcept {
  using Rep = std::chrono::nanoseconds::rep;
  constexpr Rep kMax = std::numeric_limits<Rep>::max();
  Rep delay = std::max<Rep>(base_delay.count(), 0);
  for (std::uint32_t i = 0; i < n && delay < kMax; ++i) {
    // Compared with half the maximum first, as signed overflow in the doubling would be undefined.
    delay = delay > kMax / 2 ? kMax : delay * 2;
  }
  return std::min(std::chrono::nanoseconds(delay), max_delay);
}

}  // namespace drell_sdk::retry

namespace drell_sdk::config {
namespace {

// The words of the build target, as the user agent names it.
#if defined(__x86_64__)
constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "aarch64";
#else
constexpr std::string_view kArch = "unknown";
#endif
#if defined(__linux__)
constexpr std::string_view kOs = "linux";
#else
constexpr std::string_view kOs = "unknown";
#endif

// The view may point into `part`, which must outlive its use.
std::string_view or_undefined(const std::string& part) {
  return part.empty() ? std::string_view("UNDEFINED") : std::string_view(part);
}

}  // namespace

ClientConfigBuilder& ClientConfigBuilder::add_user_agent_kv(std::string key, std::string value) {
  if (!config_.user_agent_extra) config_.user_agent_extra.emplace();
  config_.user_agent_extra->insert_or_assign(std::move(key), std::move(value));
  return *this;
}

ClientConfig ClientConfigBuilder::build() && {
  // Composed before the move below empties the configuration; the builder is spent afterwards.
  if (config_.user_agent.empty()) config_.user_agent = compose_user_agent(config_);
  return std::move(config_);
}

std::string compose_user_agent(const ClientConfig& config) {
  std::string agent = fmt::format("{}/{} ({}/{})", kSdkName, kSdkVersion, kOs, kArch);
  const bool pairs = config.user_agent_extra && !config.user_agent_extra->empty();
  if (config.user_agent_product_name.empty() && config.user_agent_software_name.empty() &&
      config.user_agent_software_version.empty() && !pairs) {
    return agent;
  }
  // Product "app" and one pair a=1 give " -- app/UNDEFINED/UNDEFINED(a/1)".
  agent += fmt::format(" -- {}/{}/{}", or_undefined(config.user_agent_product_name),
                       or_undefined(config.user_agent_software_name),
                       or_undefined(config.user_agent_software_version));
  if (pairs) {
    // std::map: ordered by key, in byte order.
    agent += '(';
    bool first = true;
    for (const auto& [key, value] : *config.user_agent_extra) {
      if (!first) agent += ';';
      first = false;
      agent += fmt::format("{}/{}", key, value);
    }
    agent += ')';
  }
  return agent;
}

}  // namespace drell_sdk::config
