// The date-time parsers and formatters: a parsed instant formats to a text
// that parses back to the same instant (RFC 3339 to the nanosecond, the HTTP
// date to the second); so does any instant SystemTime can hold, taken from
// the input's first eight bytes; and refusals of UTF-8 input are valid UTF-8.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "platform/text/time.h"

namespace {

void format_all(platform::SystemTime t) {
  (void)platform::format_rfc1123(t);
  (void)platform::format_rfc3339(t, 0);
  (void)platform::format_rfc3339(t, 3);
  (void)platform::format_basic_datetime(t);
  (void)platform::format_basic_date(t);
  (void)platform::format_date(t);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using std::chrono::floor;
  using std::chrono::seconds;
  const std::string_view text = fuzz_support::as_text(data, size);
  const bool utf8 = fuzz_support::is_utf8(text);

  if (size >= 8) {
    std::int64_t nanos = 0;
    std::memcpy(&nanos, data, sizeof nanos);
    const platform::SystemTime any{std::chrono::nanoseconds(nanos)};
    format_all(any);
    const std::string written = platform::format_rfc3339(any, 9);
    auto back = platform::parse_rfc3339(written);
    FUZZ_CHECK(back.has_value(), written);
    FUZZ_CHECK(*back == any, written);
  }

  if (auto t = platform::parse_rfc3339(text)) {
    format_all(*t);
    const std::string written = platform::format_rfc3339(*t, 9);
    auto back = platform::parse_rfc3339(written);
    FUZZ_CHECK(back.has_value(), written);
    FUZZ_CHECK(*back == *t, written);
  } else if (utf8) {
    FUZZ_CHECK(fuzz_support::is_utf8(t.error().message), t.error().message);
  }

  if (auto t = platform::parse_rfc2822(text)) {
    format_all(*t);
    const std::string written = platform::format_rfc1123(*t);
    auto back = platform::parse_rfc2822(written);
    FUZZ_CHECK(back.has_value(), written);
    FUZZ_CHECK(*back == floor<seconds>(*t), written);
  } else if (utf8) {
    FUZZ_CHECK(fuzz_support::is_utf8(t.error().message), t.error().message);
  }
  return 0;
}
