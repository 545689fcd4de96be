#include "qorvel_yorv_sdk/client/config.h"

#include <fmt/format.h>

namespace qorvel_yorv_sdk {
namespace {

std::string_view or_undefined(const std::string& text) {
  return text.empty() ? std::string_view("undefined") : std::string_view(text);
}

}  // namespace

void ConfigHolder::gen_user_agent() {
  // The system's only target: the names are fixed rather than asked of
  // uname, so the text is the same on every machine of it.
  std::string agent = fmt::format("{}/{} (linux/x86_64)", kSdkProduct, kSdkVersion);
  const bool has_extras = user_agent_extras && !user_agent_extras->empty();
  if (!user_agent_product.empty() || !user_agent_name.empty() || !user_agent_version.empty() ||
      has_extras) {
    fmt::format_to(std::back_inserter(agent), " -- {}/{}/{}", or_undefined(user_agent_product),
                   or_undefined(user_agent_name), or_undefined(user_agent_version));
  }
  if (has_extras) {
    // A std::map iterates its keys in byte order.
    agent.push_back('(');
    bool first = true;
    for (const auto& [key, value] : *user_agent_extras) {
      if (!first) agent.push_back(';');
      first = false;
      agent.append(key).append("/").append(value);
    }
    agent.push_back(')');
  }
  user_agent = std::move(agent);
}

std::string ConfigHolder::get_service_name() const {
  if (idc.empty()) return service_name;
  return fmt::format("{}.service.{}", service_name, idc);
}

}  // namespace qorvel_yorv_sdk
