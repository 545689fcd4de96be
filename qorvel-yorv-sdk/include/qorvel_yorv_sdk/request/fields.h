#pragma once
// Helpers every operation record uses: the bucket-name rule, metadata
// headers, header and query entries set only when they carry a value, the
// upload id of part requests, and the readers of response header values as
// texts, numbers and date-times.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/http/response.h"
#include "platform/text/time.h"
#include "qorvel_yorv_sdk/request/error.h"
#include "qorvel_yorv_sdk/request/http_request.h"

namespace qorvel_yorv_sdk {

inline constexpr std::string_view kMetaPrefix = "x-yorv-meta-";

// Length 3 to 63 bytes, no "-" at either end, only a-z, 0-9 and "-".
Result<void> check_bucket(std::string_view bucket);

// Percent-encodes the characters U+4E00 to U+9FA5 (their UTF-8 bytes), keeps
// every other character.
std::string url_encode_chinese(std::string_view text);

// User metadata as "x-yorv-meta-" headers, names and values percent-encoded
// with nothing kept; empty keys are left out. None for an empty map.
std::optional<FieldMap> trans_meta(const std::unordered_map<std::string, std::string>& meta);

// Sets `name` to `value` unless the value is empty.
void map_insert(FieldMap& map, std::string_view name, std::string_view value);

// Puts the upload id under "uploadID"; an empty one fails with "empty
// upload id" and changes nothing.
Result<void> set_upload_id(FieldMap& query, std::string_view upload_id, std::uint8_t sign_version);

// A header value as text: its bytes when each is a tab or visible ASCII
// (space included), else empty.
std::string trans_header_value(std::string_view value);
// The first value of the header (name in any case), by trans_header_value;
// empty when absent.
std::string get_header_value(const platform::http::Response& response, std::string_view name);

// An optional sign ("-" only for the signed type) and one or more digits,
// nothing else, within the type's range.
std::optional<std::int64_t> parse_signed_decimal(std::string_view text) noexcept;
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) noexcept;

// A numeric header: `fallback` when absent, empty or not visible ASCII;
// "parse value error with input {}" when not a decimal of the type.
Result<std::int64_t> get_header_i64(const platform::http::Response& response,
                                    std::string_view name, std::int64_t fallback);
Result<std::uint64_t> get_header_u64(const platform::http::Response& response,
                                     std::string_view name, std::uint64_t fallback);
// A query value as a signed decimal: `fallback` when the key is absent;
// "parse value error with input {}" otherwise (the empty text included).
Result<std::int64_t> get_map_value_from_str(const std::optional<FieldMap>& map,
                                            std::string_view key, std::int64_t fallback);

// The empty text gives none; an RFC 3339 date-time its instant; anything
// else "parse date time error with input {}" with a DateTimeParseError cause.
Result<std::optional<platform::SystemTime>> parse_date_time_iso8601(std::string_view text);
// The same with the RFC 2822 grammar (HTTP dates).
Result<std::optional<platform::SystemTime>> parse_date_time_rfc2822(std::string_view text);

// "%XX" (either case) becomes its byte; everything else, "+" and a "%"
// without two hexadecimal digits included, stays. None when the result is
// not valid UTF-8.
std::optional<std::string> percent_decode_utf8(std::string_view text);

bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace qorvel_yorv_sdk
