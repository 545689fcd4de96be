// Host parsing for URLs: domains (internationalised ones converted to
// ASCII), IPv4 in every form the standard reads, IPv6 with its compressed
// serialization, and opaque hosts.
#include <idn2.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

#include "text/url_detail.h"

namespace platform::url_detail {

namespace {

using HostResult = std::expected<ParsedHost, UrlErrc>;

// Bytes a host may never hold; domains also refuse C0 controls, "%" and DEL.
constexpr ByteSet kForbiddenHostSet =
    with_bytes(ByteSet{}, std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17));
constexpr ByteSet make_forbidden_domain_set() {
  // "%" is refused because decoding has already run: one that is still present came from "%25" or
  // a malformed escape.
  ByteSet set = with_bytes(kForbiddenHostSet, "%\x7f");
  for (unsigned c = 0; c < 0x20; ++c) set[c] = true;
  return set;
}
constexpr ByteSet kForbiddenDomainSet = make_forbidden_domain_set();

// A "%" without two hex digits stays as it is.
std::string percent_decode_lenient(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Decodes in one pass and does not scan its own output again: "%2541" becomes "%41", not "A".
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '%' && i + 2 < text.size() && is_ascii_hex(text[i + 1]) &&
        is_ascii_hex(text[i + 2])) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Parses one IPv4 part: decimal, octal with a leading "0", or hex with "0x".
// Values saturate just above 2^32, which every caller refuses anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned radix = 10;
  // Digits after the prefix are optional: "0x" alone loses both characters and reads as 0. A lone
  // "0" is decimal, and "08" fails because 8 is not an octal digit.
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    radix = 16;
    text.remove_prefix(2);
  } else if (text.size() >= 2 && text[0] == '0') {
    radix = 8;
    text.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    unsigned digit = 0;
    if (radix == 16 && is_ascii_hex(c)) {
      digit = hex_value(c);
    } else if (is_ascii_digit(c) && static_cast<unsigned>(c - '0') < radix) {
      digit = static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
    // Clamping at each digit means the next product starts from at most 2^33, so even times 16 it
    // fits in 64 bits however long the text is.
    value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 33);
  }
  return value;
}

// Returns at least one part, so callers may use back() unchecked: "" gives one empty part, and
// "1.2." gives "1", "2" and an empty one. The views point into text, which must outlive them.
std::vector<std::string_view> split_on_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

bool ends_in_a_number(std::string_view domain) {
  std::vector<std::string_view> parts = split_on_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) {
        return is_ascii_digit(static_cast<unsigned char>(c));
      })) {
    return true;
  }
  return parse_ipv4_number(last).has_value();
}

HostResult parse_ipv4(std::string_view domain) {
  std::vector<std::string_view> parts = split_on_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::unexpected(UrlErrc::invalid_ipv4);
  std::array<std::uint64_t, 4> numbers{};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto number = parse_ipv4_number(parts[i]);
    if (!number) return std::unexpected(UrlErrc::invalid_ipv4);
    numbers[i] = *number;
  }
  const std::size_t count = parts.size();
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return std::unexpected(UrlErrc::invalid_ipv4);
  }
  // The last part fills every byte the others left.
  if (numbers[count - 1] >= (std::uint64_t{1} << (8 * (5 - count)))) {
    return std::unexpected(UrlErrc::invalid_ipv4);
  }
  // With "1.2.3" the last part may go up to 2^16 - 1; 3 fills the low two bytes, 1 is shifted by
  // 24 and 2 by 16, giving 1.2.0.3.
  std::uint64_t address = numbers[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));

  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    text += std::to_string((address >> shift) & 0xFF);
    if (shift > 0) text.push_back('.');
  }
  return ParsedHost{HostKind::ipv4, std::move(text)};
}

// Fills pieces from the left and, if there was a "::", finally moves the ones behind it to the
// right end. Returns nullopt on a syntax error, and for empty input.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6_pieces(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int {
    return i < input.size() ? static_cast<unsigned char>(input[i]) : -1;
  };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // The "::" takes up one piece, left at zero, and compress records the index after it. Here
    // piece 0 is that zero and compress becomes 1.
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      // With a second "::" the lengths of the two gaps would be ambiguous.
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && at(p) != -1 && is_ascii_hex(static_cast<unsigned char>(at(p)))) {
      value = value * 16 + hex_value(static_cast<unsigned char>(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An IPv4 address in the last two pieces.
      if (length == 0) return std::nullopt;
      // The digits were read as hex; stepping back lets them be read again as decimal.
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (at(p) == -1 || !is_ascii_digit(static_cast<unsigned char>(at(p)))) return std::nullopt;
        int ipv4_piece = -1;
        while (at(p) != -1 && is_ascii_digit(static_cast<unsigned char>(at(p)))) {
          const int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return std::nullopt;  // no leading zeros
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two decimal numbers share a piece, the first in the high byte: "1.2" gives 1 * 0x100 + 2
        // = 0x0102. After the second and the fourth, piece moves on.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single trailing colon is an error; with "::" the second colon is still ahead and passes
      // this test.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // swaps counts the pieces after the "::", and working from the last one backwards keeps their
    // order. For "1::2", address[2] holds 2, compress is 2 and piece is 3, so one swap sends the 2
    // to index 7 and brings a zero back.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

// Compresses the first longest run of two or more zero pieces to "::".
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  std::optional<std::size_t> compress;
  // Starting at 1 with a strict comparison leaves a lone zero piece written as "0" and keeps the
  // earlier of two equal runs.
  std::size_t best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < 8 && address[end] == 0) ++end;
    if (end - i > best_length) {
      best_length = end - i;
      compress = i;
    }
    i = end;
  }
  static constexpr char kHexLower[] = "0123456789abcdef";
  // The brackets are part of the host text, so rebuild_href can append ":" and a port directly
  // after it.
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (compress && i == *compress) {
      // A piece before the run has already written its own ":", so one more completes the "::"; at
      // index 0 both are needed. Pieces 1, 0, 0, 0, 0, 0, 0, 2 give "[1::2]".
      out += i == 0 ? "::" : ":";
      i += best_length - 1;
      continue;
    }
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned nibble = (address[i] >> shift) & 0xF;
      // Leading zero digits are skipped, but the last digit is written regardless, so a zero piece
      // prints as "0".
      if (nibble != 0 || started || shift == 0) {
        out.push_back(kHexLower[nibble]);
        started = true;
      }
    }
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool has_punycode_label(std::string_view domain) {
  for (std::string_view label : split_on_dots(domain)) {
    if (label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' &&
        label[2] == '-' && label[3] == '-') {
      return true;
    }
  }
  return false;
}

// The standard's "domain to ASCII" (UTS #46, non-transitional). An ASCII
// domain without an "xn--" label only needs lower-casing, which keeps the
// standard's leniency for names such as "a--b" or "-a"; anything else goes
// through libidn2, which maps as UTS #46 does and then checks the labels by
// IDNA2008 (a little stricter than the standard: symbols such as U+2603 are
// refused).
std::expected<std::string, UrlErrc> domain_to_ascii(const std::string& domain) {
  if (is_ascii(domain) && !has_punycode_label(domain)) {
    std::string lowered = domain;
    for (char& c : lowered) c = ascii_lower(c);
    return lowered;
  }
  // libidn2 reads a C string: a NUL would cut the name short.
  if (domain.find('\0') != std::string::npos) {
    return std::unexpected(UrlErrc::invalid_host_character);
  }
  // The library allocates the result, which is copied into a std::string before idn2_free releases
  // it.
  char* converted = nullptr;
  if (idn2_to_ascii_8z(domain.c_str(), &converted, IDN2_NONTRANSITIONAL) != IDN2_OK) {
    idn2_free(converted);
    return std::unexpected(UrlErrc::invalid_domain);
  }
  std::string ascii(converted);
  idn2_free(converted);
  for (char& c : ascii) c = ascii_lower(c);
  return ascii;
}

// Unlike a domain, the text is neither decoded nor lower-cased. "%" is not forbidden here and
// stays as it is, while non-ASCII bytes are encoded: U+00E9 in UTF-8 becomes "%C3%A9".
HostResult parse_opaque_host(std::string_view input) {
  for (char c : input) {
    if (kForbiddenHostSet[static_cast<unsigned char>(c)]) {
      return std::unexpected(UrlErrc::invalid_host_character);
    }
  }
  ParsedHost host{input.empty() ? HostKind::empty : HostKind::opaque, {}};
  append_encoded(host.text, input, kC0ControlSet);
  return host;
}

}  // namespace

HostResult parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return std::unexpected(UrlErrc::invalid_ipv6);
    auto pieces = parse_ipv6_pieces(input.substr(1, input.size() - 2));
    if (!pieces) return std::unexpected(UrlErrc::invalid_ipv6);
    return ParsedHost{HostKind::ipv6, serialize_ipv6(*pieces)};
  }
  // Brackets are handled before this branch, so IPv6 addresses are read the same way for special
  // and non-special URLs.
  if (is_opaque) return parse_opaque_host(input);

  auto ascii = domain_to_ascii(percent_decode_lenient(input));
  if (!ascii) return std::unexpected(ascii.error());
  std::string domain = std::move(*ascii);
  if (domain.empty()) return std::unexpected(UrlErrc::empty_host);
  // Checked after decoding, because that can produce such bytes: "a%2Fb" holds no slash until it
  // has become "a/b".
  for (char c : domain) {
    if (kForbiddenDomainSet[static_cast<unsigned char>(c)]) {
      return std::unexpected(UrlErrc::invalid_host_character);
    }
  }
  if (ends_in_a_number(domain)) return parse_ipv4(domain);
  return ParsedHost{HostKind::domain, std::move(domain)};
}

}  // namespace platform::url_detail
