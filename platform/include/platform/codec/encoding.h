#pragma once
// Text encodings of bytes: hexadecimal, base64 and URL percent-encoding.
//
// Encoders cannot fail and return text. Decoders are strict and return an
// Errc::parse error for anything an encoder here would not have produced
// (apart from the letter case of hexadecimal digits).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace platform {

// Two lower-case hexadecimal digits per byte.
std::string hex_lower(std::span<const std::uint8_t> data);
std::string hex_lower(std::string_view data);
// Accepts either letter case; refuses odd lengths and non-hex characters.
Result<std::vector<std::uint8_t>> hex_decode(std::string_view text);

// Standard alphabet (RFC 4648 §4) with "=" padding.
std::string base64_encode(std::span<const std::uint8_t> data);
std::string base64_encode(std::string_view data);
// Refuses characters outside the standard alphabet, white space, missing or
// misplaced padding, and non-zero bits in the padding positions.
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

// URL-safe alphabet (RFC 4648 §5: "-" and "_"), without padding.
std::string base64url_nopad_encode(std::span<const std::uint8_t> data);
std::string base64url_nopad_encode(std::string_view data);

// Keeps the RFC 3986 unreserved characters (A-Z a-z 0-9 - . _ ~), and "/"
// when keep_slash is set; every other byte becomes "%" and two upper-case
// hexadecimal digits. Non-ASCII text is encoded byte by byte.
std::string percent_encode(std::string_view text, bool keep_slash = false);
// Turns every "%XX" (either case) back into its byte and copies everything
// else, "+" included; a "%" without two hexadecimal digits is refused.
Result<std::string> percent_decode(std::string_view text);
// The same, but a "%" without two hexadecimal digits stays as it is.
std::string percent_decode_lenient(std::string_view text);

// The application/x-www-form-urlencoded byte serializer of the WHATWG URL
// standard: space becomes "+", ASCII alphanumerics and "*-._" stay, every
// other byte becomes "%" and two upper-case hexadecimal digits.
std::string form_urlencode(std::string_view text);

}  // namespace platform
