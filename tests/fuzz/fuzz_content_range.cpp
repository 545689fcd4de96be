// Content-Range values of ranged answers, as read fetch tasks check them:
// whatever parses is "bytes FIRST-LAST/TOTAL" with FIRST <= LAST < TOTAL or
// "bytes */TOTAL", and formats back to the same text unless a number had
// leading zeros.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "yorvnativeclient_core/read/content_range.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using yorvnativeclient_core::read_stream::parse_content_range;
  const std::string_view text = fuzz_support::as_text(data, size);
  const auto range = parse_content_range(text);
  if (!range) return 0;
  const std::string input(text);
  FUZZ_CHECK(range->total >= 0, input);
  std::string formatted = "bytes ";
  if (range->first) {
    FUZZ_CHECK(range->last.has_value(), input);
    FUZZ_CHECK(*range->first >= 0 && *range->first <= *range->last, input);
    FUZZ_CHECK(*range->last < range->total, input);
    formatted += std::to_string(*range->first) + "-" + std::to_string(*range->last);
  } else {
    FUZZ_CHECK(!range->last.has_value(), input);
    formatted += "*";
  }
  formatted += "/" + std::to_string(range->total);
  // Leading zeros are the only other spelling: a number after " ", "-" or "/".
  const bool leading_zero = text.find(" 0") != std::string_view::npos ||
                            text.find("-0") != std::string_view::npos ||
                            text.find("/0") != std::string_view::npos;
  FUZZ_CHECK(formatted == text || leading_zero, input + " formats as " + formatted);
  return 0;
}
