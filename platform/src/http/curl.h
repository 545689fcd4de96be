#pragma once
// Small helpers around libcurl shared by the HTTP client's sources.
#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace platform::http::detail {

// curl_global_init, once per process, before the first handle is made.
Result<void> ensure_curl_initialised();

struct SlistDeleter {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Appends a copy of `text`; false when curl could not allocate.
bool slist_append(Slist& list, const std::string& text);

// The error for a failed transfer: curl's description and its detail.
// `connected` tells whether a connection was made before a timeout.
Error transfer_error(CURLcode code, std::string_view detail, bool connected);

// The error for a name that could not be resolved (`proxy`: the proxy's).
Error resolve_error(std::string_view host, bool proxy, std::string_view reason);
Error resolve_timeout(std::string_view host, long long waited_ms);

}  // namespace platform::http::detail
