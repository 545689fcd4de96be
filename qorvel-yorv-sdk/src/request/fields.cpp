/*
 * Checks and converts the text that goes into requests and comes out of responses: bucket names,
 * metadata, header values, numbers and dates. Header reads pass through trans_header_value, which
 * turns unprintable values into an empty string, and the numeric getters then treat empty as
 * absent and return the fallback. Malformed numbers and dates become client errors that quote the
 * input. The decimal parsers share split_sign, which settles the grammar before from_chars does
 * the arithmetic.
 */
#include "qorvel_yorv_sdk/request/fields.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>

#include "platform/codec/encoding.h"
#include "platform/text/utf8.h"
#include "qorvel_yorv_sdk/request/signer.h"

namespace qorvel_yorv_sdk {
namespace {

bool visible_ascii_or_tab(std::string_view value) {
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// The digits after an optional sign, with the sign; none for an empty or
// sign-only text or any other character.
struct Digits {
  bool negative = false;
  std::string_view digits;
};

// Only one sign is taken, so "+-5" fails on the '-' left among the digits. With allow_minus false
// a leading '-' fails the same way, while '+' is accepted in both modes.
std::optional<Digits> split_sign(std::string_view text, bool allow_minus) {
  Digits out;
  if (!text.empty() && (text.front() == '+' || (allow_minus && text.front() == '-'))) {
    out.negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  out.digits = text;
  return out;
}

std::unexpected<YorvError> parse_value_error(std::string_view text) {
  return client_error(fmt::format("parse value error with input {}", text));
}

// Empty text is a success holding no time, so callers can tell an absent date from a malformed
// one, which is an error carrying the parser's message and code.
Result<std::optional<platform::SystemTime>> date_time(
    std::string_view text, platform::Result<platform::SystemTime> (*parse)(std::string_view)) {
  if (text.empty()) return std::optional<platform::SystemTime>();
  auto parsed = parse(text);
  if (!parsed) {
    return client_error(fmt::format("parse date time error with input {}", text),
                        GenericError::date_time_parse(parsed.error().message,
                                                      parsed.error().native_code));
  }
  return std::optional<platform::SystemTime>(*parsed);
}

}  // namespace

Result<void> check_bucket(std::string_view bucket) {
  if (bucket.size() < 3 || bucket.size() > 63) {
    return client_error("invalid bucket name, the length must be [3, 63]");
  }
  // The length test above must come first: front() and back() need a non-empty name.
  if (bucket.front() == '-' || bucket.back() == '-') {
    return client_error(
        "invalid bucket name, the bucket name can be neither starting with '-' nor ending "
        "with '-'");
  }
  for (const char c : bucket) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
      return client_error("invalid bucket name, the character set is illegal");
    }
  }
  return {};
}

// Percent-encodes only the characters U+4E00 to U+9FA5 and copies everything else unchanged,
// including '%' and spaces, so the result is not a fully encoded URL part.
std::string url_encode_chinese(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const platform::Utf8Read read = platform::read_utf8(text, pos);
    if (read.length == 0) {
      // Not a character: kept as it is, byte by byte.
      out.push_back(text[pos]);
      ++pos;
      continue;
    }
    const std::string_view character = text.substr(pos, read.length);
    bool ideograph = false;
    // The range tested lies wholly within three-byte UTF-8, so other lengths need no decoding. E4
    // B8 AD gives 0x4000 | 0xE00 | 0x2D = 0x4E2D, which is in range and comes out as %E4%B8%AD.
    if (read.length == 3) {
      const auto b0 = static_cast<unsigned char>(character[0]);
      const auto b1 = static_cast<unsigned char>(character[1]);
      const auto b2 = static_cast<unsigned char>(character[2]);
      const std::uint32_t code = ((b0 & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
      ideograph = code >= 0x4E00 && code <= 0x9FA5;
    }
    out.append(ideograph ? url_encode_with_safe(character, "") : std::string(character));
    pos += read.length;
  }
  return out;
}

std::optional<FieldMap> trans_meta(const std::unordered_map<std::string, std::string>& meta) {
  // A non-empty map whose keys are all empty still gives an empty FieldMap, not nullopt.
  if (meta.empty()) return std::nullopt;
  FieldMap headers;
  for (const auto& [key, value] : meta) {
    if (key.empty()) continue;
    // A key that already carries the prefix is not given a second one. Names and values are both
    // percent-encoded, which keeps non-ASCII text out of the headers.
    std::string name = key.starts_with(kMetaPrefix)
                           ? url_encode_with_safe(key, "")
                           : std::string(kMetaPrefix) + url_encode_with_safe(key, "");
    headers.insert_or_assign(std::move(name), url_encode_with_safe(value, ""));
  }
  return headers;
}

void map_insert(FieldMap& map, std::string_view name, std::string_view value) {
  // An empty value adds nothing and leaves an earlier entry of the same name in place.
  if (value.empty()) return;
  map.insert_or_assign(std::string(name), std::string(value));
}

Result<void> set_upload_id(FieldMap& query, std::string_view upload_id, std::uint8_t sign_version) {
  if (upload_id.empty()) return client_error("empty upload id");
  query.insert_or_assign(sign_version == 1 ? "uploadId" : "uploadID", std::string(upload_id));
  return {};
}

std::string trans_header_value(std::string_view value) {
  return visible_ascii_or_tab(value) ? std::string(value) : std::string();
}

std::string get_header_value(const platform::http::Response& response, std::string_view name) {
  const auto value = response.header(name);
  return value ? trans_header_value(*value) : std::string();
}

std::optional<std::int64_t> parse_signed_decimal(std::string_view text) noexcept {
  const auto split = split_sign(text, true);
  if (!split) return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto [end, error] = std::from_chars(split->digits.data(),
                                            split->digits.data() + split->digits.size(), magnitude);
  // The digits are already checked, so what fails here is a magnitude that does not fit in 64
  // bits.
  if (error != std::errc() || end != split->digits.data() + split->digits.size()) {
    return std::nullopt;
  }
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (split->negative) {
    // The negative side reaches one further than the positive: "-9223372036854775808" has
    // magnitude kMax + 1 and maps straight to min(), because that magnitude does not fit in
    // int64_t to be negated.
    if (magnitude > kMax + 1) return std::nullopt;
    return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                 : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) noexcept {
  const auto split = split_sign(text, false);
  if (!split) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] =
      std::from_chars(split->digits.data(), split->digits.data() + split->digits.size(), value);
  if (error != std::errc() || end != split->digits.data() + split->digits.size()) {
    return std::nullopt;
  }
  return value;
}

Result<std::int64_t> get_header_i64(const platform::http::Response& response,
                                    std::string_view name, std::int64_t fallback) {
  const std::string value = get_header_value(response, name);
  // Empty covers a missing header, an empty one and one with unprintable bytes; all three give the
  // fallback, not an error.
  if (value.empty()) return fallback;
  if (auto parsed = parse_signed_decimal(value)) return *parsed;
  return parse_value_error(value);
}

Result<std::uint64_t> get_header_u64(const platform::http::Response& response,
                                     std::string_view name, std::uint64_t fallback) {
  const std::string value = get_header_value(response, name);
  if (value.empty()) return fallback;
  if (auto parsed = parse_unsigned_decimal(value)) return *parsed;
  return parse_value_error(value);
}

Result<std::int64_t> get_map_value_from_str(const std::optional<FieldMap>& map,
                                            std::string_view key, std::int64_t fallback) {
  if (!map) return fallback;
  const auto found = map->find(std::string(key));
  if (found == map->end()) return fallback;
  // Unlike in the header getters, a key present with an empty value is an error here, since
  // parse_signed_decimal rejects empty text.
  if (auto parsed = parse_signed_decimal(found->second)) return *parsed;
  return parse_value_error(found->second);
}

Result<std::optional<platform::SystemTime>> parse_date_time_iso8601(std::string_view text) {
  return date_time(text, &platform::parse_rfc3339);
}

Result<std::optional<platform::SystemTime>> parse_date_time_rfc2822(std::string_view text) {
  return date_time(text, &platform::parse_rfc2822);
}

std::optional<std::string> percent_decode_utf8(std::string_view text) {
  std::string out = platform::percent_decode_lenient(text);
  // Checked after decoding, because escapes such as %FF can yield bytes that are not UTF-8.
  if (!is_valid_utf8(out)) return std::nullopt;
  return out;
}

bool is_valid_utf8(std::string_view text) noexcept {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const platform::Utf8Read read = platform::read_utf8(text, pos);
    if (read.length == 0) return false;
    pos += read.length;
  }
  return true;
}

}  // namespace qorvel_yorv_sdk
