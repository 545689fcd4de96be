#pragma once
// Judging an answer of the service: its request id and headers, the error
// of a failing status, and the checks of answer records.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drell_sdk/error/error.h"
#include "drell_sdk/types/response_info.h"
#include "platform/http/header.h"

namespace drell_sdk::client {

inline constexpr std::size_t kBodyPreviewBytes = 16384;

// True for a header value made only of tab and bytes 0x20 to 0x7E.
bool is_visible_ascii(std::string_view value) noexcept;
// True for a value a request header may carry: no byte below 0x20 but tab,
// and no 0x7F.
bool is_header_value(std::string_view value) noexcept;

// The value of "x-drell-request-id" when present, else of "x-request-id";
// none when neither is present or the chosen one is not visible ASCII.
std::optional<std::string> request_id_of(const std::vector<platform::http::Header>& headers);
// Every visible-ASCII header value under its lower-case name, a later value
// replacing an earlier one.
types::StringMap header_map(const std::vector<platform::http::Header>& headers);

types::ResponseInfo build_response_info(int status,
                                        const std::vector<platform::http::Header>& headers);

// A status of 300 or more (a redirect is no success here) gives the
// service's error, read from the body's "Error" envelope, else from the
// body itself, else "UnknownError" with the body's preview.
error::Result<void> check_status(int status, const std::vector<platform::http::Header>& headers,
                                 std::string_view body);
bool is_success(int status) noexcept;

// The first 16384 bytes read as UTF-8 (invalid sequences replaced), and
// "...(truncated)" after a longer body.
std::string body_preview(std::string_view body);

// A copy answer's status must read "success" in any case, white space
// around it aside.
error::Result<void> ensure_copy_file_success(std::string_view status);

}  // namespace drell_sdk::client
