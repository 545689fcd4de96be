#include "yorv_sdk/client/proxy.h"

#include <string>

#include "request/unicode_text.h"
#include "yorv_sdk/request/shared_services.h"

namespace yorv_sdk {

Result<std::optional<platform::http::ProxyOptions>> build_proxy(const ConfigHolder& config) {
  std::string_view host = config.proxy_host;
  while (!host.empty() && host.back() == '/') host.remove_suffix(1);
  if (host.empty()) return std::optional<platform::http::ProxyOptions>();

  std::string text = internal::unicode_lower(host);
  if (!text.starts_with("http://") && !text.starts_with("https://")) text.insert(0, "http://");
  if (config.proxy_port >= 0) text.append(":").append(std::to_string(config.proxy_port));

  auto parsed = config.parse_domain(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));

  platform::http::ProxyOptions proxy;
  proxy.url = parsed->scheme_name + "://";
  if (!config.proxy_username.empty() && !config.proxy_password.empty()) {
    // Percent-encoded: the HTTP layer decodes user information (it does so
    // for separately given proxy credentials as well), and "/", "@" or ":"
    // must not end the user information early.
    proxy.url.append(url_encode_with_safe(config.proxy_username, ""))
        .append(":")
        .append(url_encode_with_safe(config.proxy_password, ""))
        .append("@");
  }
  proxy.url.append(parsed->domain);
  return std::optional<platform::http::ProxyOptions>(std::move(proxy));
}

}  // namespace yorv_sdk
