/*
 * Parses a content range such as "bytes 0-9/100" into first, last and total, and returns nothing
 * for text that does not fit the form exactly.
 */
#include "yorvnativeclient_core/read/content_range.h"

#include <charconv>
#include <limits>

namespace yorvnativeclient_core::read_stream {
namespace {

// A whole non-negative decimal number filling all of `text`.
std::optional<std::int64_t> parse_number(std::string_view text) noexcept {
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Tests before multiplying, so value cannot overflow. The largest 64-bit value, ending in 7,
    // still passes; the same digits ending in 8 are refused.
    if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::optional<ContentRange> parse_content_range(std::string_view text) noexcept {
  constexpr std::string_view kUnit = "bytes ";
  if (text.substr(0, kUnit.size()) != kUnit) return std::nullopt;
  text.remove_prefix(kUnit.size());
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos || text.find('/', slash + 1) != std::string_view::npos)
    return std::nullopt;
  const std::optional<std::int64_t> total = parse_number(text.substr(slash + 1));
  if (!total) return std::nullopt;
  const std::string_view range = text.substr(0, slash);
  ContentRange result;
  result.total = *total;
  if (range == "*") return result;
  const std::size_t dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  result.first = parse_number(range.substr(0, dash));
  result.last = parse_number(range.substr(dash + 1));
  if (!result.first || !result.last) return std::nullopt;
  // last is inclusive, so 0-9/10 is accepted and 0-10/10 is not.
  if (*result.first > *result.last || *result.last >= result.total) return std::nullopt;
  return result;
}

}  // namespace yorvnativeclient_core::read_stream
