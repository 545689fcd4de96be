#pragma once
// Pre-signed URLs: the signature travels in the query, so whoever holds the
// URL can make that one request (method, bucket, key and the returned
// headers) without credentials until it expires. No request is made.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/runtime/async.h"
#include "yorv_sdk/client/config.h"
#include "yorv_sdk/request/error.h"
#include "yorv_sdk/request/http_request.h"

namespace yorv_sdk {

class YorvClientImpl;

struct PreSignedURLInput {
  HttpMethodType method = HttpMethodType::GET;
  std::string bucket;  // surrounding white space is ignored
  std::string key;     // may be empty
  // Seconds of validity; below 1 means 3600. No upper bound.
  std::int64_t expires = 0;
  // Headers the holder will send; all come back in signed_header.
  StringMap header;
  // Further query parameters of the URL.
  StringMap query;
  // Addressed instead of the client's own endpoint when non-empty.
  std::string alternative_endpoint;
  // The domain alone forms the host; absent takes the configuration's flag.
  std::optional<bool> is_custom_domain;
  // Sign every header, not only host, content type and "x-yorv-" ones.
  bool sign_all_headers = false;
};

struct PreSignedURLOutput {
  std::string signed_url;
  // The headers to send with the URL: the input's and "Host"; empty when
  // the URL is unsigned (no credentials).
  StringMap signed_header;

  friend bool operator==(const PreSignedURLOutput&, const PreSignedURLOutput&) = default;
};

// The client's pre-signed URL operation: loads the current credentials
// (their error is returned unchanged) and signs with the client's
// configuration.
asio::awaitable<Result<PreSignedURLOutput>> pre_signed_url(const YorvClientImpl& client,
                                                           PreSignedURLInput input);

namespace auth {

// Signs with the current time. Without an access key or secret key the
// result is the object's plain address. Fails with the bucket-name check
// (unless the domain is custom) or the alternative endpoint's error.
Result<PreSignedURLOutput> pre_signed_url(const ConfigHolder& config, std::string_view access_key,
                                          std::string_view secret_key,
                                          std::string_view security_token,
                                          const PreSignedURLInput& input);

}  // namespace auth
}  // namespace yorv_sdk
