#pragma once
// Reading values back: response headers as text, integers and date-times,
// values of the request's own maps, the date-times of JSON bodies, and the
// combination of CRC-64 values.
//
// A header value is readable only when every byte is a tab or visible
// ASCII (0x20..0x7E); an unreadable value reads exactly like an absent
// header. Lookups are case-insensitive and see the first value of a name.
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/header.h"
#include "platform/text/time.h"
#include "yorv_sdk/request/error.h"
#include "yorv_sdk/request/http_request.h"
#include "yorv_sdk/request/shared_services.h"

namespace yorv_sdk::internal {

using ResponseHeaders = std::vector<platform::http::Header>;

using yorv_sdk::combine_crc64;
using yorv_sdk::trans_header_value;

// The readable value, else empty.
std::string get_header_value(const ResponseHeaders& headers, std::string_view name);
std::string_view get_header_value_str(const ResponseHeaders& headers, std::string_view name);
// The readable value with every "%XX" decoded ("+" stays); empty when the
// result is not UTF-8.
std::string get_header_value_url_decoded(const ResponseHeaders& headers, std::string_view name);

template <class T>
concept HeaderInteger = std::same_as<T, std::int64_t> || std::same_as<T, std::uint64_t>;

// A decimal integer with an optional leading "+" ("-" too when signed),
// trimmed of white space; `default_value` when the header is absent,
// unreadable or blank; "parse value error with input {}" when malformed.
// Spell the type out: get_header_value_from_str<std::int64_t>(h, n, -1).
template <HeaderInteger T>
Result<T> get_header_value_from_str(const ResponseHeaders& headers, std::string_view name,
                                    T default_value);

extern template Result<std::int64_t> get_header_value_from_str<std::int64_t>(const ResponseHeaders&,
                                                                             std::string_view,
                                                                             std::int64_t);
extern template Result<std::uint64_t> get_header_value_from_str<std::uint64_t>(
    const ResponseHeaders&, std::string_view, std::uint64_t);

// The value stored under `name`, else empty.
std::string_view get_map_value_str(const StringMap& map, std::string_view name);
std::string_view get_map_value_str(const std::optional<StringMap>& map, std::string_view name);

// The part number of an upload request: "partNumber" of its query, 1 when
// absent; "parse value error with input {}" when not an integer.
Result<std::int64_t> get_map_value_from_str(const StringMap& query);
Result<std::int64_t> get_map_value_from_str(const std::optional<StringMap>& query);

// Empty text: no date-time. Otherwise the whole text must parse (RFC 3339,
// resp. the RFC 2822 date grammar that covers the HTTP date form), or the
// client error "parse date time error with input {}" with the parser's
// failure as its cause.
Result<std::optional<platform::SystemTime>> parse_date_time_iso8601(std::string_view text);
Result<std::optional<platform::SystemTime>> parse_date_time_rfc1123(std::string_view text);

}  // namespace yorv_sdk::internal
