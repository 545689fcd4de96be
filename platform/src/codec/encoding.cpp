/*
 * Converts bytes to and from hexadecimal, base64 and percent-escaped text. The encoders look
 * characters up in alphabets and in a table of character classes, both fixed at compile time, and
 * cannot reject input. The strict decoders return a parse error at the first malformed character
 * and no partial output, while the lenient percent decoder copies what it cannot decode. Overloads
 * taking text view it as bytes and forward to the byte versions.
 */
#include "platform/codec/encoding.h"

#include <array>
#include <string>

namespace platform {
namespace {

constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  // A view, not a copy: the text must outlive the span.
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Value of a hexadecimal digit of either case, or -1.
constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Inverts kBase64: each character's entry holds its 6-bit value, and the other entries stay -1,
// which base64_decode takes as invalid. "-" and "_" are among those, so the URL alphabet is not
// accepted there.
constexpr std::array<std::int8_t, 256> make_base64_values() {
  std::array<std::int8_t, 256> values{};
  values.fill(-1);
  for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(kBase64[i])] = i;
  return values;
}
constexpr std::array<std::int8_t, 256> kBase64Values = make_base64_values();

// Per-byte "copy as is" tables for the percent encoders.
enum : std::uint8_t { kUnreserved = 1, kSlash = 2, kFormSafe = 4 };

constexpr std::array<std::uint8_t, 256> make_char_classes() {
  std::array<std::uint8_t, 256> classes{};
  for (int c = 0; c < 256; ++c) {
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    // The two sets differ in two characters: "~" is kept only by percent_encode, "*" only by
    // form_urlencode.
    if (alnum || c == '-' || c == '.' || c == '_' || c == '~') classes[c] |= kUnreserved;
    if (alnum || c == '*' || c == '-' || c == '.' || c == '_') classes[c] |= kFormSafe;
  }
  classes['/'] |= kSlash;
  return classes;
}
constexpr std::array<std::uint8_t, 256> kCharClasses = make_char_classes();

void append_percent(std::string& out, unsigned char byte) {
  out.push_back('%');
  out.push_back(kHexUpper[byte >> 4]);
  out.push_back(kHexUpper[byte & 0xF]);
}

// Packs each 3 bytes into a 24-bit number and cuts it into four 6-bit indexes, highest first. The
// one or two bytes left over are packed the same way with zeros below them, and only the
// characters that carry data are written. The single byte 0x41 gives v = 0x410000, indexes 16 and
// 16, hence "QQ", plus "==" when padded.
std::string base64_with(std::span<const std::uint8_t> data, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out.push_back(alphabet[v >> 18]);
    out.push_back(alphabet[(v >> 12) & 0x3F]);
    out.push_back(alphabet[(v >> 6) & 0x3F]);
    out.push_back(alphabet[v & 0x3F]);
  }
  const std::size_t rest = data.size() - i;
  if (rest == 0) return out;
  std::uint32_t v = data[i] << 16;
  if (rest == 2) v |= data[i + 1] << 8;
  out.push_back(alphabet[v >> 18]);
  out.push_back(alphabet[(v >> 12) & 0x3F]);
  if (rest == 2) out.push_back(alphabet[(v >> 6) & 0x3F]);
  // One byte left over needs two "=", two bytes need one.
  if (pad) out.append(3 - rest, '=');
  return out;
}

}  // namespace

std::string hex_lower(std::span<const std::uint8_t> data) {
  std::string out(data.size() * 2, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = kHexLower[data[i] >> 4];
    out[2 * i + 1] = kHexLower[data[i] & 0xF];
  }
  return out;
}

std::string hex_lower(std::string_view data) {
  return hex_lower(as_bytes(data));
}

Result<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) {
    return make_error(Errc::parse, "hex text has an odd length");
  }
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // A digit value is at most 15, so -1 cannot be mistaken for one; "4a" becomes 4 << 4 | 10 =
    // 74.
    const int high = hex_value(text[2 * i]);
    const int low = hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0) {
      return make_error(Errc::parse, "invalid hex digit");
    }
    out[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> data) {
  return base64_with(data, kBase64, true);
}

std::string base64_encode(std::string_view data) {
  return base64_encode(as_bytes(data));
}

std::string base64url_nopad_encode(std::span<const std::uint8_t> data) {
  return base64_with(data, kBase64Url, false);
}

std::string base64url_nopad_encode(std::string_view data) {
  return base64url_nopad_encode(as_bytes(data));
}

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return make_error(Errc::parse, "base64 text length is not a multiple of 4");
  }
  // Up to two trailing "="; any other "=" is refused below as a character outside the alphabet.
  std::size_t padding = 0;
  // Reading the second last character is in range, as a non-empty text has at least 4 characters
  // here.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;

  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  const std::size_t body = text.size() - padding;
  std::uint32_t bits = 0;
  int count = 0;
  for (std::size_t i = 0; i < body; ++i) {
    const int value = kBase64Values[static_cast<unsigned char>(text[i])];
    if (value < 0) {
      return make_error(Errc::parse, "invalid base64 character");
    }
    // Holds at most 24 bits, since it is reset after every fourth character.
    bits = bits << 6 | static_cast<std::uint32_t>(value);
    if (++count == 4) {
      out.push_back(static_cast<std::uint8_t>(bits >> 16));
      out.push_back(static_cast<std::uint8_t>(bits >> 8));
      out.push_back(static_cast<std::uint8_t>(bits));
      bits = 0;
      count = 0;
    }
  }
  // The last quantum: 3 characters carry 2 bytes, 2 characters carry 1.
  if (count == 3) {
    // Two bits here, four in the branch below, belong to no byte. Refusing non-zero ones leaves a
    // single accepted spelling for the last bytes: "QQ==" decodes to 0x41, while "QR==" would give
    // the same byte and is an error. A count of 1 cannot occur, because a length divisible by 4
    // loses at most 2 characters to padding.
    if ((bits & 0x3) != 0) return make_error(Errc::parse, "non-zero base64 padding bits");
    out.push_back(static_cast<std::uint8_t>(bits >> 10));
    out.push_back(static_cast<std::uint8_t>(bits >> 2));
  } else if (count == 2) {
    if ((bits & 0xF) != 0) return make_error(Errc::parse, "non-zero base64 padding bits");
    out.push_back(static_cast<std::uint8_t>(bits >> 4));
  }
  return out;
}

std::string percent_encode(std::string_view text, bool keep_slash) {
  // With keep_slash, "a/b c" becomes "a/b%20c"; without it, "a%2Fb%20c".
  const std::uint8_t keep = keep_slash ? (kUnreserved | kSlash) : kUnreserved;
  std::string out;
  out.reserve(text.size() * 2);
  for (const char c : text) {
    // Made unsigned before it indexes the table: where char is signed, bytes from 0x80 up would
    // give negative indexes.
    const auto byte = static_cast<unsigned char>(c);
    if (kCharClasses[byte] & keep) {
      out.push_back(c);
    } else {
      append_percent(out, byte);
    }
  }
  return out;
}

Result<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // An escape cut short by the end of the text counts as a bad digit, so "%4" is an error. A "+"
    // passes through unchanged, as in the lenient version.
    const int high = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
    const int low = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
    if (high < 0 || low < 0) {
      return make_error(Errc::parse, "invalid percent escape");
    }
    out.push_back(static_cast<char>(high << 4 | low));
    // The loop's own step skips the third character of the escape.
    i += 2;
  }
  return out;
}

std::string percent_decode_lenient(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The bound covers both digits, and the second is read only after the first proved valid.
    const int high = text[i] == '%' && i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
    const int low = high >= 0 ? hex_value(text[i + 2]) : -1;
    if (low < 0) {
      // Only this character is copied and the scan goes on at the next one, so a valid escape
      // right after a stray "%" is still decoded: "%%41" gives "%A".
      out.push_back(text[i]);
      continue;
    }
    out.push_back(static_cast<char>(high << 4 | low));
    i += 2;
  }
  return out;
}

std::string form_urlencode(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (kCharClasses[byte] & kFormSafe) {
      out.push_back(c);
    } else if (c == ' ') {
      // A literal "+" is not in the form-safe class and becomes "%2B", so the two stay distinct in
      // the output.
      out.push_back('+');
    } else {
      append_percent(out, byte);
    }
  }
  return out;
}

}  // namespace platform
