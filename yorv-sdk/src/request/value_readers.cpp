/*
 * Reads typed values out of response headers, query maps and date texts. Header reads all pass
 * through get_header_value_str and so through trans_header_value, which means a header with a
 * disallowed byte looks just like a missing one. Missing or empty headers fall back to an empty
 * text or the caller's default, while a number or date that is present but does not parse becomes
 * a client error quoting the input. Both integer readers share parse_integer, and both date
 * readers share parse_date_time.
 */
#include "yorv_sdk/request/value_readers.h"

#include <fmt/format.h>

#include <charconv>

#include "platform/codec/crc.h"
#include "request/unicode_text.h"

namespace yorv_sdk {

// The value passes whole or not at all: one byte other than tab or 0x20..0x7E empties the result,
// so "ab" followed by 0x7F gives nothing rather than "ab". The view returned is the caller's own
// text, not a copy.
std::string_view trans_header_value(std::string_view value) noexcept {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return {};
  }
  return value;
}

std::uint64_t combine_crc64(std::uint64_t crc_a, std::uint64_t crc_b,
                            std::uint64_t len_b) noexcept {
  return platform::crc64_combine(crc_a, crc_b, len_b);
}

namespace internal {
namespace {

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// decode_utf8 moves pos past what it read; the loop has no other step forward.
bool is_valid_utf8(std::string_view text) noexcept {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (decode_utf8(text, pos) == kInvalidCodePoint) return false;
  }
  return true;
}

// Decimal digits after an optional "+" (or "-" when T is signed); nothing
// else, and no overflow.
template <HeaderInteger T>
std::optional<T> parse_integer(std::string_view text) noexcept {
  std::string_view digits = text;
  // std::from_chars takes no leading "+", so one is dropped here. A second one fails the digit
  // test below.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  // Comparing with the untouched text refuses a "-" that follows a dropped "+": "-7" gives -7 as
  // int64_t, while "+-7", or "-7" as uint64_t, gives nothing.
  const bool negative = std::same_as<T, std::int64_t> && digits.front() == '-' && digits == text;
  if (!negative && (digits.front() < '0' || digits.front() > '9')) return std::nullopt;
  T value{};
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars stops at the first character it cannot use, so "12x" yields 12 and only the end
  // check refuses it. Overflow arrives as the error code.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::unexpected<YorvError> parse_value_error(std::string_view input) {
  return client_error(fmt::format("parse value error with input {}", input));
}

Result<std::optional<platform::SystemTime>> parse_date_time(
    std::string_view text, platform::Result<platform::SystemTime> (*parse)(std::string_view)) {
  // An empty text is a success without a time, so an absent date header is not an error.
  if (text.empty()) return std::optional<platform::SystemTime>();
  auto parsed = parse(text);
  if (!parsed) {
    return client_error(
        fmt::format("parse date time error with input {}", text),
        GenericError::date_time_parse(parsed.error().message, parsed.error().native_code));
  }
  return std::optional<platform::SystemTime>(*parsed);
}

}  // namespace

std::string_view get_header_value_str(const ResponseHeaders& headers, std::string_view name) {
  const auto value = platform::http::find_header(headers, name);
  if (!value) return {};
  return trans_header_value(*value);
}

// Copies the text, so the result does not depend on the headers staying alive.
std::string get_header_value(const ResponseHeaders& headers, std::string_view name) {
  return std::string(get_header_value_str(headers, name));
}

std::string get_header_value_url_decoded(const ResponseHeaders& headers, std::string_view name) {
  const std::string_view value = get_header_value_str(headers, name);
  std::string decoded;
  decoded.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A "%" without two hex digits after it is kept as it stands: "%41" becomes "A", but "100%"
    // and "%zz" stay unchanged. A "+" is not turned into a space.
    if (value[i] == '%' && i + 2 < value.size() && hex_value(value[i + 1]) >= 0 &&
        hex_value(value[i + 2]) >= 0) {
      decoded.push_back(static_cast<char>(hex_value(value[i + 1]) * 16 + hex_value(value[i + 2])));
      i += 2;
    } else {
      decoded.push_back(value[i]);
    }
  }
  // Checked only once all bytes are decoded, since one character may span several escapes. A
  // single bad sequence, such as a lone "%FF", empties the whole result.
  if (!is_valid_utf8(decoded)) return {};
  return decoded;
}

template <HeaderInteger T>
Result<T> get_header_value_from_str(const ResponseHeaders& headers, std::string_view name,
                                    T default_value) {
  const std::string_view text = trim_ascii_white_space(get_header_value_str(headers, name));
  // A header holding only white space also counts as unset and gives the default.
  if (text.empty()) return default_value;
  if (auto value = parse_integer<T>(text)) return *value;
  return parse_value_error(text);
}

// The template's body is in this source file, so callers elsewhere can link only against the types
// instantiated here.
template Result<std::int64_t> get_header_value_from_str<std::int64_t>(const ResponseHeaders&,
                                                                      std::string_view,
                                                                      std::int64_t);
template Result<std::uint64_t> get_header_value_from_str<std::uint64_t>(const ResponseHeaders&,
                                                                        std::string_view,
                                                                        std::uint64_t);

std::string_view get_map_value_str(const StringMap& map, std::string_view name) {
  const auto it = map.find(std::string(name));
  if (it == map.end()) return {};
  return it->second;
}

std::string_view get_map_value_str(const std::optional<StringMap>& map, std::string_view name) {
  if (!map) return {};
  return get_map_value_str(*map, name);
}

// Reads "partNumber", with 1 when the parameter is absent. Unlike the header reader it neither
// trims nor defaults an empty value: "" and " 3" are both errors.
Result<std::int64_t> get_map_value_from_str(const StringMap& query) {
  const auto it = query.find("partNumber");
  if (it == query.end()) return 1;
  if (auto value = parse_integer<std::int64_t>(it->second)) return *value;
  return parse_value_error(it->second);
}

Result<std::int64_t> get_map_value_from_str(const std::optional<StringMap>& query) {
  if (!query) return 1;
  return get_map_value_from_str(*query);
}

Result<std::optional<platform::SystemTime>> parse_date_time_iso8601(std::string_view text) {
  return parse_date_time(text, &platform::parse_rfc3339);
}

Result<std::optional<platform::SystemTime>> parse_date_time_rfc1123(std::string_view text) {
  return parse_date_time(text, &platform::parse_rfc2822);
}

}  // namespace internal
}  // namespace yorv_sdk
