#pragma once
// The request signature of static keys: HMAC-SHA256 over a canonical form
// of the request, under a key derived from the secret key, the date, the
// region and the service word. Pure functions; nothing fails.
//
// The canonical URI is the path exactly as the request line carries it:
// paths are percent-encoded segment by segment before they are sent, and
// signed as sent, so that what the service checks is what it received.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/text/time.h"

namespace drell_sdk::auth {

inline constexpr std::string_view kAlgorithm = "HMAC-SHA256";
inline constexpr std::string_view kScopeTerminator = "request";
inline constexpr std::string_view kService = "yorv";
inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

using HeaderEntry = std::pair<std::string, std::string>;

struct SigningContext {
  std::string x_date;
  std::string date;
  std::string canonical_request;
  std::string signed_headers;
};

std::string sha256_hex(std::span<const std::uint8_t> data);
std::string sha256_hex_str(std::string_view text);
std::array<std::uint8_t, 32> hmac_sha256_raw(std::span<const std::uint8_t> key,
                                             std::string_view data);
// "%Y%m%dT%H%M%SZ"
std::string format_x_date(platform::SystemTime time);

// Unreserved bytes (A-Z a-z 0-9 - _ . ~) stay, "/" stays unless
// encode_slash; every other byte becomes "%XX" (upper-case hex).
std::string uri_encode(std::string_view text, bool encode_slash);
// "%XX" becomes its byte (a "%" without two hex digits stays), "+" a
// blank; the result is read as UTF-8 with invalid sequences replaced.
std::string url_decode(std::string_view text);

// `path`: the path as the request line carries it; "/" when empty.
SigningContext build_canonical_request(std::string_view method, std::string_view url,
                                       std::string_view path, std::string_view x_date,
                                       const std::vector<HeaderEntry>& headers,
                                       std::string_view payload_hash);
std::string build_string_to_sign(std::string_view x_date, std::string_view date,
                                 std::string_view region, std::string_view service,
                                 std::string_view canonical_request);
std::array<std::uint8_t, 32> derive_signing_key(std::string_view secret_key, std::string_view date,
                                                std::string_view region, std::string_view service);
// The "authorization" header value.
std::string sign_request(std::string_view method, std::string_view url, std::string_view path,
                         std::string_view x_date, const std::vector<HeaderEntry>& headers,
                         std::string_view payload_hash, std::string_view access_key,
                         std::string_view secret_key, std::string_view region,
                         std::string_view service);

}  // namespace drell_sdk::auth
