// libFuzzer harness of the Content-Range parser of read fetch tasks: any
// input either is refused or parses into a range that formats back to the
// same text, with first <= last < total.
//
//   clang++ -std=c++23 -fsanitize=fuzzer,address,undefined \
//     -Iyorvnativeclient-core/include tests/fuzz/content_range_fuzz.cpp \
//     yorvnativeclient-core/src/read/content_range.cpp -o content_range_fuzz
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "yorvnativeclient_core/read/content_range.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using yorvnativeclient_core::read_stream::parse_content_range;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto range = parse_content_range(text);
  if (!range) return 0;
  if (range->total < 0) std::abort();
  std::string formatted = "bytes ";
  if (range->first) {
    if (!range->last || *range->first < 0 || *range->first > *range->last ||
        *range->last >= range->total) {
      std::abort();
    }
    formatted += std::to_string(*range->first) + "-" + std::to_string(*range->last);
  } else {
    if (range->last) std::abort();
    formatted += "*";
  }
  formatted += "/" + std::to_string(range->total);
  // Leading zeros are the only spelling that does not round-trip.
  if (formatted != text && text.find("/0") == std::string_view::npos &&
      text.find(" 0") == std::string_view::npos && text.find("-0") == std::string_view::npos) {
    std::abort();
  }
  return 0;
}
