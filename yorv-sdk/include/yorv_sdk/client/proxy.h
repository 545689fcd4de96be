#pragma once
// The proxy of a client, from the configuration's proxy settings.
#include <optional>

#include "platform/http/options.h"
#include "yorv_sdk/client/config.h"
#include "yorv_sdk/request/error.h"

namespace yorv_sdk {

// Nothing when no proxy is configured (an empty host, or one of "/" only):
// the client then goes straight to the server, whatever the environment
// says. Otherwise the proxy URL "scheme://[user:password@]host[:port]":
// scheme "http" unless the host names "https://", `proxy_port` appended
// when 0 or more, and the basic credentials when both user name and
// password are set, percent-encoded so that any character works in them.
// The URL thus holds a secret: it must never be written into a message or
// a log. A host that does not parse fails as parse_domain does.
Result<std::optional<platform::http::ProxyOptions>> build_proxy(const ConfigHolder& config);

}  // namespace yorv_sdk
