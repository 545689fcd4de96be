/*
 * Rebuilds the URL of a request from its parts and the configured endpoint. Query names are
 * encoded here, but values are appended as they stand, so they must already be encoded.
 */
#include "yorv_sdk/request/request_url.h"

#include "platform/codec/encoding.h"
#include "yorv_sdk/request/setters.h"

namespace yorv_sdk {

std::string get_request_url(const HttpRequest& request, const ConfigHolder& config) {
  std::string url;
  // A key byte can grow to three characters, as a space does to "%20"; the 2 covers '.' and '/'.
  // The query is not counted.
  url.reserve(config.scheme.size() + request.bucket.size() + config.domain.size() +
              request.key.size() * 3 + 2);
  url.append(config.scheme);
  if (!request.bucket.empty() && !config.is_custom_domain) {
    url.append(request.bucket).push_back('.');
  }
  url.append(config.domain);
  if (!request.key.empty()) {
    url.push_back('/');
    url.append(platform::percent_encode(request.key, /*keep_slash=*/true));
  }
  if (request.query && !request.query->empty()) {
    char separator = '?';
    for (const auto& [name, value] : *request.query) {
      url.push_back(separator);
      internal::append_url_encoded(url, name, "");
      url.push_back('=');
      url.append(value);
      separator = '&';
    }
  }
  return url;
}

}  // namespace yorv_sdk
