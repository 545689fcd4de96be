/*
 * Lower-cases UTF-8 text by code point, using range tables for one-to-one mappings and separate
 * handling for two characters that need more, U+0130 and capital sigma. unicode_lower decodes the
 * whole input into a char32_t buffer, then walks that buffer and appends the results as UTF-8.
 * Undecodable bytes travel beside it in a second string, matched to their placeholders purely by
 * order.
 */
#include <algorithm>
#include <cstdint>
#include <iterator>

#include "platform/text/unicode.h"
#include "text/unicode_case_tables.h"

namespace platform {
namespace {

constexpr char32_t kCapitalSigma = 0x3A3;
constexpr char32_t kSmallSigma = 0x3C3;
constexpr char32_t kFinalSigma = 0x3C2;

// The table must be sorted, with ranges that do not overlap: the binary search finds the first
// range whose last is not below cp, and the check on first then rejects a cp lying in the gap
// before it.
template <class Range, std::size_t N>
const Range* find_range(const Range (&table)[N], char32_t cp) noexcept {
  const Range* found = std::lower_bound(
      std::begin(table), std::end(table), cp,
      [](const Range& range, char32_t value) { return range.last < value; });
  return found != std::end(table) && found->first <= cp ? found : nullptr;
}

char32_t simple_lower(char32_t cp) noexcept {
  if (cp < 0x80) return cp >= 'A' && cp <= 'Z' ? cp + 32 : cp;
  const detail::LowerRun* run = find_range(detail::kLowerRuns, cp);
  // The stride lets one run cover alternating capitals: with first 0x100 and stride 2, 0x102 is
  // mapped while 0x101 comes back unchanged.
  if (run == nullptr || (cp - run->first) % run->stride != 0) return cp;
  return static_cast<char32_t>(static_cast<std::int64_t>(cp) + run->delta);
}

bool is_cased(char32_t cp) noexcept { return find_range(detail::kCased, cp) != nullptr; }

bool is_case_ignorable(char32_t cp) noexcept {
  return find_range(detail::kCaseIgnorable, cp) != nullptr;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// A capital sigma is final when a cased letter comes before it and none
// after it, case-ignorable characters (apostrophes, combining marks) being
// looked through on both sides.
bool ends_word(const std::u32string& text, std::size_t at) noexcept {
  std::size_t before = at;
  while (before > 0 && is_case_ignorable(text[before - 1])) --before;
  if (before == 0 || !is_cased(text[before - 1])) return false;
  std::size_t after = at + 1;
  while (after < text.size() && is_case_ignorable(text[after])) ++after;
  return after == text.size() || !is_cased(text[after]);
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  // Decoded first: the sigma rule looks at the characters on both sides.
  // Bytes that are not UTF-8 are kept apart and written back unchanged.
  std::u32string decoded;
  std::string raw;
  decoded.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const char32_t cp = decode_utf8(text, pos);
    decoded.push_back(cp);
    // Saves one byte per placeholder, so the round trip is lossless only while decode_utf8 moves
    // pos by exactly one byte when it fails.
    if (cp == kInvalidCodePoint) raw.push_back(text[start]);
  }
  std::string out;
  out.reserve(text.size());
  std::size_t next_raw = 0;
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    const char32_t cp = decoded[i];
    if (cp == kInvalidCodePoint) {
      out.push_back(raw[next_raw++]);
    } else if (cp == 0x130) {
      // One code point becomes two, "i" and the combining dot U+0307, which simple_lower with its
      // single result cannot express.
      out.append("i\xCC\x87");
    } else if (cp == kCapitalSigma) {
      append_utf8(out, ends_word(decoded, i) ? kFinalSigma : kSmallSigma);
    } else {
      append_utf8(out, simple_lower(cp));
    }
  }
  return out;
}

}  // namespace platform
