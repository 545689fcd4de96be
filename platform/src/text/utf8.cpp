/*
 * Walks text one UTF-8 sequence at a time and builds validation, repair and escaped printing on
 * that step. read_utf8 classifies the sequence at a position, and its callers advance by the
 * length it reports or deal with a bad byte their own way: is_valid_utf8 stops, utf8_lossy puts in
 * U+FFFD, and the excerpt and quoting functions write a byte escape. The append_ functions add to
 * the caller's string; excerpt and debug_quoted wrap them with a fresh one.
 */
#include "platform/text/utf8.h"

namespace platform {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void append_byte_escape(std::string& out, unsigned char byte) {
  out += "\\x";
  out += kHexDigits[byte >> 4];
  out += kHexDigits[byte & 0xF];
}

}  // namespace

// Needs pos < text.size(), since the lead byte is read unchecked. {n, 0} is a valid sequence of n
// bytes, {0, n} a bad one whose first n bytes count as one error, and {0, 0} one cut short: E2 82
// 41 gives {0, 2}, E2 82 alone gives {0, 0}.
Utf8Read read_utf8(std::string_view text, std::size_t pos) noexcept {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char lead = bytes[pos];
  if (lead < 0x80) return {1, 0};
  std::size_t width = 0;
  unsigned char low = 0x80;  // bounds of the second byte
  unsigned char high = 0xBF;
  // C0 and C1 could only begin overlong forms of ASCII, so they fall to the last branch along with
  // stray continuation bytes and F5 to FF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    width = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    width = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    width = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return {0, 1};
  }
  // A bad byte ends the sequence before it; the end of the text inside a
  // sequence of valid bytes leaves it cut short.
  for (std::size_t k = 1; k < width; ++k) {
    if (pos + k >= text.size()) return {0, 0};
    const unsigned char c = bytes[pos + k];
    if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF)) return {0, k};
  }
  return {width, 0};
}

bool is_valid_utf8(std::string_view text) noexcept {
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t width = read_utf8(text, pos).length;
    if (width == 0) return false;
    pos += width;
  }
  return true;
}

std::string utf8_lossy(std::string_view text) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Utf8Read read = read_utf8(text, pos);
    if (read.length != 0) {
      out.append(text.substr(pos, read.length));
      pos += read.length;
      continue;
    }
    out.append(kReplacement);
    // With an error length of zero pos would not move and the loop would never end; the one
    // replacement just written stands for the whole tail.
    if (read.error_length == 0) break;  // cut short at the end
    pos += read.error_length;
  }
  return out;
}

void append_excerpt(std::string& out, std::string_view text, std::size_t max_bytes) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t width = read_utf8(text, pos).length;
    // The limit counts source bytes, not output: an escape costs 1 though it writes four
    // characters, and the dots come on top. A sequence that would cross the limit is left out
    // whole, so two three-byte characters with max_bytes 4 give the first one and "...".
    if (pos + (width == 0 ? 1 : width) > max_bytes) {
      out += "...";
      return;
    }
    if (width == 0) {
      append_byte_escape(out, static_cast<unsigned char>(text[pos]));
      ++pos;
    } else {
      out.append(text.substr(pos, width));
      pos += width;
    }
  }
}

std::string excerpt(std::string_view text, std::size_t max_bytes) {
  std::string out;
  append_excerpt(out, text, max_bytes);
  return out;
}

void append_debug_quoted(std::string& out, std::string_view text) {
  out += '"';
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    const std::size_t width = read_utf8(text, pos).length;
    // The error length is ignored here so that each raw byte stays visible: a cut-off E2 82 is
    // written as \xe2\x82.
    if (width == 0) {
      append_byte_escape(out, byte);
      ++pos;
      continue;
    }
    pos += width;
    if (width > 1) {
      out.append(text.substr(pos - width, width));
      continue;
    }
    switch (byte) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          out += "\\u{";
          if (byte >= 0x10) out += kHexDigits[byte >> 4];
          out += kHexDigits[byte & 0xF];
          out += '}';
        } else {
          out += static_cast<char>(byte);
        }
    }
  }
  out += '"';
}

std::string debug_quoted(std::string_view text) {
  std::string out;
  append_debug_quoted(out, text);
  return out;
}

}  // namespace platform
