#pragma once
// The "Content-Range" value of a ranged answer: "bytes FIRST-LAST/TOTAL", or
// "bytes */TOTAL" for an answer that holds no range. The parser accepts
// exactly these forms: decimal digits only (no sign, no spaces inside a
// number, no overflow), FIRST <= LAST < TOTAL. Anything else is refused.
#include <cstdint>
#include <optional>
#include <string_view>

namespace yorvnativeclient_core::read_stream {

struct ContentRange {
  // Absent for "bytes */TOTAL".
  std::optional<std::int64_t> first;
  std::optional<std::int64_t> last;  // inclusive
  std::int64_t total = 0;

  friend bool operator==(const ContentRange&, const ContentRange&) = default;
};

std::optional<ContentRange> parse_content_range(std::string_view text) noexcept;

}  // namespace yorvnativeclient_core::read_stream
