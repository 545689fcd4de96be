#pragma once
// The URL of a signed request.
#include <string>

#include "yorv_sdk/client/config.h"
#include "yorv_sdk/request/http_request.h"

namespace yorv_sdk {

// scheme + [bucket + "."] + domain + ["/" + key] + ["?" + query]: the
// bucket is the first host label unless the domain is the caller's own;
// the key is percent-encoded keeping "/"; query names are percent-encoded,
// values appended as they stand, since signing has already encoded them.
std::string get_request_url(const HttpRequest& request, const ConfigHolder& config);

}  // namespace yorv_sdk
