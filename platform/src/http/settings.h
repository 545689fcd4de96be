#pragma once
// Client options checked once and turned into what every easy handle gets.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "http/curl.h"
#include "http/prepare.h"
#include "platform/base/error.h"
#include "platform/http/options.h"

namespace platform::http::detail {

class Transfer;

struct ProxySettings {
  std::string url;
  Target target;
  std::string username;
  std::string password;
};

struct Settings {
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds request_timeout{0};
  long max_idle_age_seconds = 0;
  bool reuse_connections = true;
  long max_connects = 0;
  long max_redirects = 0;
  std::optional<ProxySettings> http_proxy;
  std::optional<ProxySettings> https_proxy;
  bool verify_peer = true;
  std::string ca_pem;  // empty: curl's default roots
  std::string identity_pem;
  bool http2 = true;
  long receive_buffer = 0;
  std::size_t queue_bytes = 0;

  const ProxySettings* proxy_for(const Target& target) const noexcept {
    const auto& proxy = target.scheme == "https" ? https_proxy : http_proxy;
    return proxy ? &*proxy : nullptr;
  }
};

Result<std::shared_ptr<const Settings>> make_settings(const ClientOptions& options);

// Per-request values besides the prepared request.
struct EasyRequest {
  const std::string* method;
  std::chrono::milliseconds connect_timeout;
  std::chrono::milliseconds total_timeout;  // 0: none
};

// Sets every option of the transfer's easy handle.
Result<void> configure_easy(Transfer& transfer, const std::shared_ptr<const Settings>& settings,
                            PreparedRequest& request, EasyRequest easy_request);

}  // namespace platform::http::detail
