#pragma once
// Character classes and percent-encode sets shared by the URL parser and its
// host parser.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/text/url.h"

namespace platform::url_detail {

constexpr bool is_ascii_alpha(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool is_ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_hex(unsigned char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr bool is_ascii_alnum(unsigned char c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
constexpr char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr unsigned hex_value(unsigned char c) {
  if (is_ascii_digit(c)) return c - '0';
  return static_cast<unsigned>(ascii_lower(static_cast<char>(c)) - 'a' + 10);
}

// A percent-encode set: the bytes that must be written as %XX.
using ByteSet = std::array<bool, 256>;

constexpr ByteSet with_bytes(ByteSet base, std::string_view extra) {
  for (char c : extra) base[static_cast<unsigned char>(c)] = true;
  return base;
}

constexpr ByteSet make_c0_control_set() {
  ByteSet set{};
  for (unsigned c = 0; c < 256; ++c) set[c] = c < 0x20 || c > 0x7E;
  return set;
}

inline constexpr ByteSet kC0ControlSet = make_c0_control_set();
inline constexpr ByteSet kFragmentSet = with_bytes(kC0ControlSet, " \"<>`");
inline constexpr ByteSet kQuerySet = with_bytes(kC0ControlSet, " \"#<>");
inline constexpr ByteSet kSpecialQuerySet = with_bytes(kQuerySet, "'");
inline constexpr ByteSet kPathSet = with_bytes(kQuerySet, "?^`{}");
inline constexpr ByteSet kUserinfoSet = with_bytes(kPathSet, "/:;=@[\\]^|");

inline constexpr char kHexUpper[] = "0123456789ABCDEF";

inline void percent_encode_byte(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHexUpper[c >> 4]);
  out.push_back(kHexUpper[c & 0xF]);
}

inline void append_encoded(std::string& out, unsigned char c, const ByteSet& set) {
  if (set[c]) {
    percent_encode_byte(out, c);
  } else {
    out.push_back(static_cast<char>(c));
  }
}

inline void append_encoded(std::string& out, std::string_view text, const ByteSet& set) {
  for (char c : text) append_encoded(out, static_cast<unsigned char>(c), set);
}

struct ParsedHost {
  HostKind kind = HostKind::none;
  std::string text;
};

// The host parser: a bracketed IPv6 address; for non-special URLs
// (is_opaque) an opaque host; otherwise a percent-decoded domain converted
// to lower-cased ASCII, or an IPv4 address when it ends in a number.
std::expected<ParsedHost, UrlErrc> parse_host(std::string_view input, bool is_opaque);

}  // namespace platform::url_detail
