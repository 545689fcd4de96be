#pragma once
// Services that one part of the request pipeline offers the others. Each
// is defined in the source file of its own concept (noted per function).
#include <cstdint>
#include <string>
#include <string_view>

#include "yorv_sdk/request/attempt_context.h"
#include "yorv_sdk/client/config.h"
#include "yorv_sdk/request/error.h"
#include "yorv_sdk/request/http_request.h"

namespace yorv_sdk {

// Signs the request in place: adds "Host", "x-yorv-date", the security
// token and "Authorization", merges the caller's extra headers and query
// parameters, and percent-encodes every query value. (auth.cpp)
Result<void> sign_header(HttpRequest& request, std::string_view access_key,
                         std::string_view secret_key, std::string_view security_token,
                         const ConfigHolder& config, const AttemptContext& context);

// Sets "Content-Type" from the key's extension when the switch is on, the
// operation asks for it and no type was given. (content_type.cpp)
void auto_recognize_content_type(HttpRequest& request, bool auto_content_type);

// The log target of every SDK request log record. (common_log.cpp)
const std::string& get_common_log_target();

// A response header value as text: unchanged when non-empty and every byte
// is a tab or visible ASCII, else empty. (value_readers.cpp)
std::string_view trans_header_value(std::string_view value) noexcept;

// Percent-encoding of the unreserved set plus `safe`. (setters.cpp)
std::string url_encode_with_safe(std::string_view text, std::string_view safe);

// CRC-64 of A followed by B. (value_readers.cpp)
std::uint64_t combine_crc64(std::uint64_t crc_a, std::uint64_t crc_b, std::uint64_t len_b) noexcept;

}  // namespace yorv_sdk
