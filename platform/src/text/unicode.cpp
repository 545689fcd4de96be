/*
 * Decodes UTF-8, trims white space at both ends of a view and compares or lowers ASCII letters.
 * The Unicode trim is built on decode_utf8: it asks is_unicode_white_space about each decoded
 * character and stops at malformed bytes. The trims return views into the caller's text, so that
 * text must outlive them; the ASCII functions leave other bytes as they are.
 */
#include "platform/text/unicode.h"

#include <cstdint>

namespace platform {
namespace {

constexpr char32_t kInvalid = kInvalidCodePoint;

bool is_ascii_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

// pos must be below text.size(). It moves on in every case, by the whole sequence on success and
// by one byte on malformed input, so a caller's loop ends and can pick up again at the next byte.
// E2 82 AC decodes to 0x20AC.
char32_t decode_utf8(std::string_view text, std::size_t& pos) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    ++pos;
    return kInvalid;
  }
  if (pos + length > text.size()) {
    ++pos;
    return kInvalid;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const std::uint8_t next = byte(pos + i);
    if ((next & 0xC0) != 0x80) {
      ++pos;
      return kInvalid;
    }
    value = (value << 6) | (next & 0x3F);
  }
  // Refuses overlong forms, values past the Unicode range and surrogates: C0 80 has the right
  // shape but gives 0, below the two-byte minimum of 0x80.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    ++pos;
    return kInvalid;
  }
  pos += length;
  return value;
}

bool is_unicode_white_space(char32_t cp) noexcept {
  if (cp <= 0x20) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D);
  switch (cp) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim_unicode_white_space(std::string_view text) noexcept {
  // From the front: decode until the first character that is not a space.
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    const char32_t cp = decode_utf8(text, next);
    if (cp == kInvalid || !is_unicode_white_space(cp)) break;
    begin = next;
  }
  // From the back: step over whole characters only (at most four bytes).
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    std::size_t next = start;
    const char32_t cp = decode_utf8(text, next);
    // The decoded character must finish exactly at end. In a space followed by a stray 0x80,
    // decoding starts at the space and stops one byte short, so nothing is trimmed.
    if (next != end || cp == kInvalid || !is_unicode_white_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string_view trim_ascii_white_space(std::string_view text) noexcept {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

void append_ascii_lower(std::string& out, std::string_view text) {
  const std::size_t start = out.size();
  // text must not view out's own buffer, since resize may move it.
  out.resize(start + text.size());
  char* target = out.data() + start;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    target[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
  }
}

std::string ascii_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_ascii_lower(out, text);
  return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace platform
