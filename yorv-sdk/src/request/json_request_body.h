#pragma once
// JSON request documents (batch deletes, tag sets): written whole into
// memory, sent with their length and the base64 MD5 of their bytes.
#include <string>
#include <string_view>

#include "yorv_sdk/request/error.h"
#include "yorv_sdk/request/http_request.h"

namespace yorv_sdk::internal {

// A text to be written into a JSON document must be UTF-8: otherwise
// "trans json error" (cause JsonError naming the first bad byte).
Result<void> check_json_text(std::string_view text);

// Makes `body` the request's body, with "Content-MD5" and "Content-Length".
void set_json_body(HttpRequest& request, std::string body);

}  // namespace yorv_sdk::internal
